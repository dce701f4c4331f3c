#include "hushwarden-process/ParamDocument.h"

#include <string>

#include "Poco/Exception.h"
#include "common/ErrorText.h"
#include "hushwarden-process/ProcessOptions.h"
#include "live/StageDocument.h"

namespace vantorell::hushwarden {

namespace {

// The message printed for a refused document stays on one line: control characters quoted
// from the document (a line feed inside a member name, a stray byte the JSON parser names)
// are written as \xNN.
UsageError usageError(const std::string& text) {
    return UsageError(oneLineText(text));
}

}  // namespace

void applyParamDocument(InstanceConfig& config, const std::string& json,
                        const std::string& origin) {
    bool isObject = false;
    try {
        isObject = readStageObjects(json, [&](const StageEntry& e) {
            if (!applyStageEntry(config, e)) {
                throw usageError(origin + ": \"" + e.member + "\".\"" + e.key + "\" " + e.why);
            }
        });
    } catch (const Poco::InvalidArgumentException& e) {
        throw usageError(origin + ": " + e.message());
    } catch (const Poco::Exception& e) {
        throw usageError(origin + " is not valid JSON: " + e.displayText());
    }
    if (!isObject) throw usageError(origin + " is not a JSON object of stage objects");
}

}  // namespace vantorell::hushwarden
