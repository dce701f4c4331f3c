#include "api/AudioApiHandler.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "Poco/Exception.h"
#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/String.h"
#include "Poco/UTF8String.h"
#include "common/ErrorText.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "live/SettingRules.h"
#include "web/RequestUtils.h"
#include "web/RouteTable.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;
using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

constexpr const char* kEngineUnavailable = R"({"ok":false,"error":"engine unavailable"})";
constexpr const char* kMethodNotAllowed = R"({"ok":false})";
constexpr const char* kAdminRequired = R"({"ok":false,"error":"admin role required"})";
constexpr const char* kInvalidBody = R"({"ok":false,"error":"invalid JSON body"})";
constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kCountRange = R"({"ok":false,"error":"count must be 1..8"})";
constexpr const char* kFramesNumber = R"({"ok":false,"error":"frames must be a number"})";
constexpr const char* kMissingApi = R"({"ok":false,"error":"missing api"})";
constexpr const char* kInstanceRange = R"({"ok":false,"error":"instance out of range"})";
constexpr const char* kSideWord = R"({"ok":false,"error":"side must be input|output"})";
constexpr const char* kUnknownModel = R"({"ok":false,"error":"unknown model"})";

// The largest whole number a request may carry before it is narrowed to 32 bits.
constexpr double kWholeLimit = 2147483647.0;

Poco::Logger& httpLog() {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
    return log;
}

// `text` as a JSON string literal, quotes included.
std::string quoted(const std::string& text) {
    return "\"" + Poco::UTF8::escape(text, true) + "\"";
}

std::string storableRefusal(const char* field) {
    return std::string(R"({"ok":false,"error":")") + field +
           R"( must not contain ${ or line breaks"})";
}

// A whole-number request field. Missing or null: `fallback`. A number, a numeric text or a
// boolean: its value truncated toward zero, as long as it is finite and within the 32-bit
// range. Anything else (a non-numeric text, NaN, 1e300, an array): nothing.
std::optional<std::int64_t> wholeField(const Object& body, const std::string& key,
                                       std::int64_t fallback) {
    if (!body.has(key) || body.isNull(key)) return fallback;
    const Poco::Dynamic::Var value = body.get(key);
    double number = 0.0;
    if (value.isBoolean()) {
        number = value.extract<bool>() ? 1.0 : 0.0;
    } else if (value.isNumeric()) {
        number = value.convert<double>();
    } else if (value.isString()) {
        // The whole text must be a decimal number; no locale, no thousands separators.
        const std::string text = Poco::trim(value.extract<std::string>());
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, number);
        if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number) || std::fabs(number) > kWholeLimit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
}

// A text request field: the value's text form; missing, null or not convertible: `fallback`.
std::string textField(const Object& body, const std::string& key, const std::string& fallback) {
    if (!body.has(key) || body.isNull(key)) return fallback;
    try {
        const Poco::Dynamic::Var value = body.get(key);
        if (value.isArray() || value.type() == typeid(Object::Ptr)) return fallback;
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

class AudioApiHandler : public HTTPRequestHandler {
  public:
    AudioApiHandler(int kind, const WebServices& services)
        : kind_(kind),
          engine_(services.engine),
          persist_(services.persist),
          broadcast_(services.broadcast) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (engine_ == nullptr) {
            sendJson(response, 503, kEngineUnavailable);
            return;
        }
        const std::string& method = request.getMethod();
        const bool reading = kind_ == kAudioDevices || kind_ == kAudioModels;
        if (reading ? method != "GET" : method != "POST" && method != "PUT") {
            sendJson(response, 405, kMethodNotAllowed);
            return;
        }
        try {
            if (kind_ == kAudioDevices) {
                sendJson(response, 200, toJson(engine_->devicesList()));
                return;
            }
            if (kind_ == kAudioModels) {
                sendJson(response, 200, modelsDocument());
                return;
            }
            if (!isAdminRole(request)) {
                sendJson(response, 403, kAdminRequired);
                return;
            }
            std::string text;
            if (rejectBody(readJsonBody(request, text), response)) return;
            Object::Ptr body;
            try {
                body = Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
            } catch (const Poco::Exception&) {
                body = nullptr;
            }
            if (!body) {
                sendJson(response, 400, kInvalidBody);
                return;
            }
            change(*body, response);
        } catch (...) {
            const std::string why = currentExceptionText();
            httpLog().error("%s %s failed: %s", method, request.getURI(), why);
            if (!response.sent())
                sendJson(response, 500, R"({"ok":false,"error":)" + quoted(why) + "}");
        }
    }

  private:
    // The models document: the model folder, each instance's model and the listed archives.
    std::string modelsDocument() const {
        const EngineConfig config = engine_->currentConfig();
        Object document;
        document.set("type", "hushwarden.models.list");
        document.set("model_dir", config.modelDir);
        Poco::JSON::Array lanes;
        for (std::size_t i = 0; i < config.instances.size(); ++i) {
            Object lane;
            lane.set("instance", static_cast<int>(i + 1));
            lane.set("model", config.instances[i].model);
            lanes.add(lane);
        }
        document.set("lanes", lanes);
        Poco::JSON::Array models;
        for (const std::string& name : listModels(config.modelDir)) models.add(name);
        document.set("models", models);
        std::ostringstream out;
        document.stringify(out);
        return out.str();
    }

    // The instance number of the request, checked against the count in force; nullopt when
    // it is out of range (or not a whole number).
    std::optional<std::uint32_t> instanceField(const Object& body) const {
        const std::uint32_t count = engine_->instanceCount();
        const std::optional<std::int64_t> n = wholeField(body, "instance", 1);
        if (!n || *n < 1 || *n > static_cast<std::int64_t>(count)) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    }

    // Writes the setting into the configuration file. A write that fails (a full disk, a
    // read-only folder) leaves the change in force for this run only; the reply says so with
    // "saved":false, so that the user is not told a setting was kept that the next start will
    // not have. setKey logs the cause.
    void persist(const std::string& key, const std::string& value) {
        if (persist_ && !persist_(key, value)) unsaved_ = true;
    }
    // The 200 reply of a change: body, with "saved":false added when persisting failed.
    void sendChanged(HTTPServerResponse& response, std::string body) const {
        if (unsaved_) body.insert(body.size() - 1, R"(,"saved":false)");
        sendJson(response, 200, body);
    }
    void broadcast(const std::string& document) const {
        if (broadcast_) broadcast_(document);
    }

    // Validate, engine operation, persist, broadcast, reply.
    void change(const Object& body, HTTPServerResponse& response) {
        switch (kind_) {
            case kAudioInstances: {
                const std::optional<std::int64_t> count = wholeField(body, "count", 1);
                if (!count || *count < 1 || *count > 8) {
                    sendJson(response, 400, kCountRange);
                    return;
                }
                const std::uint32_t r =
                    engine_->setInstanceCount(static_cast<std::uint32_t>(*count));
                persist("hushwarden.instances", std::to_string(r));
                broadcast(toJson(engine_->paramsSnapshot()));
                broadcast(toJson(engine_->devicesList()));
                sendChanged(response, R"({"ok":true,"count":)" + std::to_string(r) + "}");
                return;
            }
            case kAudioBuffer: {
                const std::optional<std::int64_t> frames = wholeField(body, "frames", 256);
                if (!frames) {
                    sendJson(response, 400, kFramesNumber);
                    return;
                }
                const auto asked = static_cast<std::uint32_t>(*frames > 0 ? *frames : 0);
                const std::uint32_t f = engine_->setBufferFrames(asked);
                persist("hushwarden.bufferFrames", std::to_string(f));
                broadcast(toJson(engine_->devicesList()));
                sendChanged(response, R"({"ok":true,"frames":)" + std::to_string(f) + "}");
                return;
            }
            case kAudioAsrc: {
                const std::string mode = textField(body, "mode", "auto");
                if (!isStorableSettingText(mode)) {
                    sendJson(response, 400, storableRefusal("mode"));
                    return;
                }
                const std::string m = engine_->setAsrcMode(mode);
                persist("hushwarden.asrc", m);
                broadcast(toJson(engine_->devicesList()));
                sendChanged(response, R"({"ok":true,"mode":)" + quoted(m) + "}");
                return;
            }
            case kAudioHostApi: {
                const std::string api = textField(body, "api", "");
                if (api.empty()) {
                    sendJson(response, 400, kMissingApi);
                    return;
                }
                if (!isStorableSettingText(api)) {
                    sendJson(response, 400, storableRefusal("api"));
                    return;
                }
                engine_->setAudioApi(api);
                persist("hushwarden.api", api);
                broadcast(toJson(engine_->devicesList()));
                broadcast(toJson(engine_->paramsSnapshot()));
                sendChanged(response, kOk);
                return;
            }
            case kAudioLoudnessReset: {
                const std::optional<std::uint32_t> n = instanceField(body);
                if (!n) {
                    sendJson(response, 400, kInstanceRange);
                    return;
                }
                engine_->resetLoudness(*n - 1);
                sendJson(response, 200, kOk);
                return;
            }
            case kAudioSetDevice: {
                const std::string side = textField(body, "side", "");
                const std::string name = textField(body, "name", "");
                if (side != "input" && side != "output") {
                    sendJson(response, 400, kSideWord);
                    return;
                }
                const std::optional<std::uint32_t> n = instanceField(body);
                if (!n) {
                    sendJson(response, 400, kInstanceRange);
                    return;
                }
                if (!isStorableSettingText(name)) {
                    sendJson(response, 400, storableRefusal("name"));
                    return;
                }
                const bool output = side == "output";
                engine_->setDevice(*n - 1, output, name);
                persist("hushwarden." + std::to_string(*n) + (output ? ".deviceOut" : ".deviceIn"),
                        name);
                broadcast(toJson(engine_->paramsSnapshot()));
                sendChanged(response, kOk);
                return;
            }
            case kAudioSetModel: {
                const std::string name = textField(body, "name", "");
                const std::optional<std::uint32_t> n = instanceField(body);
                if (!n) {
                    sendJson(response, 400, kInstanceRange);
                    return;
                }
                // Only a bare name the model folder lists (or none): a path would load a file
                // from anywhere and be written into the configuration file.
                if (!isKnownModelName(engine_->currentConfig().modelDir, name)) {
                    sendJson(response, 400, kUnknownModel);
                    return;
                }
                engine_->setModel(*n - 1, name);
                persist("hushwarden." + std::to_string(*n) + ".model", name);
                broadcast(toJson(engine_->paramsSnapshot()));
                sendChanged(response, kOk);
                return;
            }
            default:
                sendJson(response, 404, R"({"ok":false,"error":"not found"})");
                return;
        }
    }

    int kind_;
    HushwardenEngine* engine_;
    PersistSetting persist_;
    bool unsaved_ = false;  // a persist of this request failed
    BroadcastText broadcast_;
};

}  // namespace

HTTPRequestHandler* makeAudioApiHandler(int audioKind, const WebServices& services) {
    return new AudioApiHandler(audioKind, services);
}

}  // namespace vantorell::hushwarden
