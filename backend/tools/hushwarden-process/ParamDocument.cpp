#include "hushwarden-process/ParamDocument.h"

#include "Poco/Exception.h"
#include "hushwarden-process/ProcessOptions.h"
#include "live/StageDocument.h"

namespace vantorell::hushwarden {

void applyParamDocument(InstanceConfig& config, const std::string& json,
                        const std::string& origin) {
    bool isObject = false;
    try {
        isObject = readStageObjects(json, [&](const StageEntry& e) {
            if (!applyStageEntry(config, e)) {
                throw UsageError(origin + ": \"" + e.member + "\".\"" + e.key + "\" " + e.why);
            }
        });
    } catch (const Poco::InvalidArgumentException& e) {
        throw UsageError(origin + ": " + e.message());
    } catch (const Poco::Exception& e) {
        throw UsageError(origin + " is not valid JSON: " + e.displayText());
    }
    if (!isObject) throw UsageError(origin + " is not a JSON object of stage objects");
}

}  // namespace vantorell::hushwarden
