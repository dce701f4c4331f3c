/*
 * Serves the audio endpoints with one handler class that is told by a number which of them it is.
 * A request passes the engine check, the method check and, for a change, the admin check and the
 * JSON parsing, and the first that fails sends its reply and ends the request. Reads are answered
 * from the engine; changes go to the matching operation of `settings_`, whose outcome becomes a
 * 200 or a 400. An exception on the way is logged and answered 500 unless a reply is already out.
 */
#include "api/AudioApiHandler.h"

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
#include "Poco/UTF8String.h"
#include "common/ErrorText.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "live/SettingOperations.h"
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
constexpr const char* kInstanceRange = R"({"ok":false,"error":"instance out of range"})";

Poco::Logger& httpLog() {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
    return log;
}

// `text` as a JSON string literal, quotes included.
std::string quoted(const std::string& text) {
    // `escape` handles quotes, backslashes and control characters, so an exception text can stand
    // inside a hand-built reply: a"b becomes "a\"b" with its outer quotes.
    return "\"" + Poco::UTF8::escape(text, true) + "\"";
}

class AudioApiHandler : public HTTPRequestHandler {
  public:
    AudioApiHandler(int kind, const WebServices& services)
        : kind_(kind), engine_(services.engine), settings_(services) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // Comes first because the steps below use the engine without another null check.
        if (engine_ == nullptr) {
            sendJson(response, 503, kEngineUnavailable);
            return;
        }
        const std::string& method = request.getMethod();
        const bool reading = kind_ == kAudioDevices || kind_ == kAudioModels;
        // `&&` binds tighter than `?:`, so this reads as: a reading kind refuses whatever is not
        // GET, the other kinds whatever is neither POST nor PUT. PUT on a changing kind gives true
        // && false, so it passes; POST on the device list is answered 405.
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
            // The two reading kinds have returned by now, so they need no admin role. The check
            // stands before the body is read: a caller without the role gets 403 whatever the body
            // holds.
            if (!isAdminRole(request)) {
                sendJson(response, 403, kAdminRequired);
                return;
            }
            std::string text;
            if (rejectBody(readJsonBody(request, text), response)) return;
            Object::Ptr body;
            // A separate try keeps a malformed body a 400; without it the outer catch would answer
            // 500. Valid JSON that is no object, such as [1], fails in `extract` and ends in the
            // same null `body`.
            try {
                body = Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
            } catch (const Poco::Exception&) {
                body = nullptr;
            }
            if (!body) {
                sendJson(response, 400, kInvalidBody);
                return;
            }
            change(*body, requestUser(request), response);
        } catch (...) {
            const std::string why = currentExceptionText();
            httpLog().error("%s %s failed: %s", method, request.getURI(), why);
            // The exception may come after the reply has started; a second reply on the same
            // response must not be tried then.
            if (!response.sent())
                sendJson(response, 500, R"({"ok":false,"error":)" + quoted(why) + "}");
        }
    }

  private:
    // The models document: the model folder, each instance's model and the listed archives.
    std::string modelsDocument() const {
        // One copy serves the whole document, so the folder, the lanes and the listed archives
        // belong to the same configuration even if a change arrives meanwhile.
        const EngineConfig config = engine_->currentConfig();
        Object document;
        document.set("type", "hushwarden.models.list");
        document.set("model_dir", config.modelDir);
        Poco::JSON::Array lanes;
        for (std::size_t i = 0; i < config.instances.size(); ++i) {
            Object lane;
            // Instances are numbered from 1 in the API, so element 0 of the vector is reported as
            // instance 1.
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

    // The one operation of each setting (live/SettingOperations.h); its refusal is a 400.
    void change(const Object& body, const std::string& user, HTTPServerResponse& response) {
        SettingOutcome outcome;
        // A case that leaves the switch by `break` has filled `outcome`, which is turned into the
        // reply below. A case that replies by itself must return, or a second reply would follow.
        switch (kind_) {
            case kAudioInstances:
                outcome = settings_.setInstanceCount(body, user);
                break;
            case kAudioBuffer:
                outcome = settings_.setBufferFrames(body, user);
                break;
            case kAudioAsrc:
                outcome = settings_.setAsrcMode(body, user);
                break;
            case kAudioHostApi:
                outcome = settings_.setAudioApi(body, user);
                break;
            case kAudioSetDevice:
                outcome = settings_.setDevice(body, user);
                break;
            case kAudioSetModel:
                outcome = settings_.setModel(body, user);
                break;
            case kAudioLoudnessReset:
                resetLoudness(body, response);
                return;
            default:
                sendJson(response, 404, R"({"ok":false,"error":"not found"})");
                return;
        }
        if (outcome.ok) {
            sendJson(response, 200, outcome.reply);
        } else {
            sendJson(response, 400, outcome.errorBody());
        }
    }

    // Not a setting: nothing is written or broadcast.
    void resetLoudness(const Object& body, HTTPServerResponse& response) {
        const std::optional<std::uint32_t> n = settings_.instanceOf(body);
        if (!n) {
            sendJson(response, 400, kInstanceRange);
            return;
        }
        // The API counts instances from 1 and the engine from 0: instance 2 is index 1. The range
        // check above has to come first, since `*n` needs a value.
        engine_->resetLoudness(*n - 1);
        sendJson(response, 200, kOk);
    }

    int kind_;
    HushwardenEngine* engine_;
    SettingOperations settings_;
};

}  // namespace

HTTPRequestHandler* makeAudioApiHandler(int audioKind, const WebServices& services) {
    return new AudioApiHandler(audioKind, services);
}

}  // namespace vantorell::hushwarden
