#include "hushwarden-process/ParamDocument.h"

#include "Poco/Dynamic/Var.h"
#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "chain/ParameterSet.h"
#include "hushwarden-process/ProcessOptions.h"

namespace vantorell::hushwarden {

void applyParamDocument(InstanceConfig& config, const std::string& json,
                        const std::string& origin) {
    Poco::Dynamic::Var parsed;
    try {
        parsed = Poco::JSON::Parser().parse(json);
    } catch (const Poco::Exception& e) {
        throw UsageError(origin + " is not valid JSON: " + e.displayText());
    }
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw UsageError(origin + " is not a JSON object of stage objects");
    }
    const Poco::JSON::Object::Ptr document = parsed.extract<Poco::JSON::Object::Ptr>();
    for (const auto& [member, value] : *document) {
        if (member == "device_in" || member == "device_out" || member == "model" ||
            member == "model_loaded") {
            continue;
        }
        if (value.type() != typeid(Poco::JSON::Object::Ptr)) continue;
        const std::string stage = member == "agc_r128" ? std::string(kStageAgc) : member;
        const Poco::JSON::Object::Ptr stageObject = value.extract<Poco::JSON::Object::Ptr>();
        for (const auto& [key, v] : *stageObject) {
            if (key == "libdf_loaded") continue;
            if (key == "enabled") {
                if (!v.isBoolean()) {
                    throw UsageError(origin + ": \"" + member +
                                     "\".\"enabled\" must be true or false");
                }
                storeStageEnabled(config, stage, v.extract<bool>());
            } else if (v.isBoolean()) {
                storeParam(config, stage, key, v.extract<bool>() ? 1.0 : 0.0);
            } else if (v.isNumeric()) {
                storeParam(config, stage, key, v.convert<double>());
            }
        }
    }
}

}  // namespace vantorell::hushwarden
