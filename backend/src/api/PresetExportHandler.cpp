/*
 * Serves the presets kept in the configuration as one downloadable JSON document. The handler gets
 * the text from presetExportDocument, which walks the dumped settings, picks the preset keys and
 * has storedPreset turn each stored string back into an object. Damage is contained at two levels:
 * an unreadable entry is left out alone, while a failure of the dump or the assembly is logged and
 * gives an empty preset list.
 */
#include "api/PresetExportHandler.h"

#include <sstream>

#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "api/ApiFailure.h"
#include "api/ProductInfo.h"
#include "store/Config.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

const std::string kPresetPrefix = "preset.";
constexpr const char* kExportType = "vantorell-hushwarden-presets";
constexpr int kExportVersion = 1;
constexpr unsigned kIndent = 2;

// A stored preset document, or null when the value is a deleted preset or not a JSON object.
Poco::JSON::Object::Ptr storedPreset(const std::string& value) {
    if (value.empty() || value == "\"\"") return nullptr;
    try {
        const Poco::Dynamic::Var document = Poco::JSON::Parser().parse(value);
        // A text such as "[1,2]" parses without error but yields an array, so the type is checked
        // before the extract.
        if (document.type() != typeid(Poco::JSON::Object::Ptr)) return nullptr;
        return document.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

class PresetExportHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit PresetExportHandler(std::shared_ptr<Config> config) : config_(std::move(config)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        try {
            if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
                sendJson(response, 405, R"({"ok":false,"error":"GET only"})");
                return;
            }
            const std::string body = presetExportDocument(config_.get());
            response.set("Content-Disposition", "attachment; filename=\"hushwarden.json\"");
            response.set("Cache-Control", "no-store");
            sendJson(response, 200, body);
        } catch (const Poco::Exception& e) {
            replyInternalError(response, "GET /api/presets", e.displayText());
        } catch (const std::exception& e) {
            replyInternalError(response, "GET /api/presets", e.what());
        }
    }

  private:
    std::shared_ptr<Config> config_;
};

}  // namespace

Poco::Net::HTTPRequestHandler* makePresetExportHandler(std::shared_ptr<Config> config) {
    return new PresetExportHandler(std::move(config));
}

std::string presetExportDocument(const Config* config) {
    try {
        Poco::JSON::Object::Ptr presets = new Poco::JSON::Object;
        if (config != nullptr) {
            // Presets are JSON texts held as strings inside the dumped JSON, so two levels of
            // parsing are needed: this one for the dump, then one per preset in storedPreset.
            const Poco::JSON::Object::Ptr all =
                Poco::JSON::Parser().parse(config->dumpJson()).extract<Poco::JSON::Object::Ptr>();
            for (const auto& [key, value] : *all) {
                // With start 0, rfind can match only at the very beginning, so a key like
                // "my.preset.x" is not taken.
                if (key.rfind(kPresetPrefix, 0) != 0) {
                    continue;
                }
                // Extracting a string from a number or an object would throw and cost the whole
                // export, so such values are passed over.
                if (!value.isString()) continue;
                if (auto preset = storedPreset(value.extract<std::string>())) {
                    // The 7 characters of the prefix are cut off: "preset.Night" is exported as
                    // "Night".
                    presets->set(key.substr(kPresetPrefix.size()), preset);
                }
            }
        }
        Poco::JSON::Object document;  // members in ascending key order
        document.set("app", kProductLabel);
        document.set("presets", presets);
        document.set("type", kExportType);
        document.set("version", kExportVersion);
        std::ostringstream out;
        document.stringify(out, kIndent);
        return out.str();
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("hushwarden.http").warning("preset export failed: " + e.displayText());
    } catch (const std::exception& e) {
        Poco::Logger::get("hushwarden.http")
            .warning(std::string("preset export failed: ") + e.what());
    }
    // Reached only after a caught failure, since the normal path returns inside the try; this text
    // has no app, type or version member.
    return R"({"presets":{}})";
}

}  // namespace vantorell::hushwarden
