#include "api/StreamingHandler.h"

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
#include "store/Storage.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;
using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

constexpr const char* kEnabledKey = "hushwarden.enabled";

class StreamingHandler : public HTTPRequestHandler {
  public:
    explicit StreamingHandler(const WebServices& services)
        : engine_(services.engine),
          storage_(services.storage),
          persist_(services.persist),
          broadcast_(services.broadcast) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (engine_ == nullptr) {
            sendJson(response, 503, R"({"ok":false,"error":"engine unavailable"})");
            return;
        }
        const std::string& method = request.getMethod();
        try {
            if (method == "GET") {
                sendJson(response, 200, text(document()));
            } else if (method == "POST") {
                post(request, response);
            } else {
                sendJson(response, 405, R"({"ok":false})");
            }
        } catch (...) {
            const std::string why = currentExceptionText();
            static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
            log.error("%s %s failed: %s", method, request.getURI(), why);
            if (!response.sent()) {
                sendJson(response, 500,
                         R"({"ok":false,"error":")" + Poco::UTF8::escape(why, true) + "\"}");
            }
        }
    }

  private:
    static std::string text(const Object& object) {
        std::ostringstream out;
        object.stringify(out);
        return out.str();
    }

    // Whether the engine streams, and each instance's state.
    Object document() const {
        Object document;
        document.set("type", "hushwarden.streaming");
        document.set("enabled", engine_->started());
        Poco::JSON::Array instances;
        const std::uint32_t count = engine_->instanceCount();
        for (std::uint32_t i = 0; i < count; ++i) {
            const HushwardenEngine::InstanceStatus status = engine_->instanceStatus(i);
            Object instance;
            instance.set("instance", static_cast<int>(i + 1));
            instance.set("running", status.running);
            instance.set("error", status.lastError);
            instances.add(instance);
        }
        document.set("instances", instances);
        return document;
    }

    void post(HTTPServerRequest& request, HTTPServerResponse& response) {
        if (!isAdminRole(request)) {
            sendJson(response, 403, R"({"ok":false,"error":"admin role required"})");
            return;
        }
        std::string body;
        if (rejectBody(readJsonBody(request, body), response)) return;
        Object::Ptr object;
        try {
            object = Poco::JSON::Parser().parse(body).extract<Object::Ptr>();
        } catch (const Poco::Exception&) {
            object = nullptr;
        }
        if (!object) {
            sendJson(response, 400, R"({"ok":false,"error":"invalid JSON body"})");
            return;
        }
        if (!object->has("enabled") || !object->get("enabled").isBoolean()) {
            sendJson(response, 400, R"({"ok":false,"error":"enabled must be true or false"})");
            return;
        }
        const bool enable = object->get("enabled").extract<bool>();

        const std::string oldValue = engine_->started() ? "true" : "false";
        const std::string newValue = enable ? "true" : "false";
        if (enable) {
            engine_->start();
        } else {
            engine_->stop();
        }
        // A switch the configuration file did not take holds for this run only: the reply
        // says so with "saved":false (setKey logs the cause).
        const bool saved = !persist_ || persist_(kEnabledKey, newValue);
        if (storage_ != nullptr) {
            const std::string user = request.get("X-Vantorell-User", "<anon>");
            storage_->logChange(user, "streaming", kEnabledKey, oldValue, newValue,
                                "streaming switched");
        }
        // Every tab learns the new state: the switch and each instance's state, then the devices
        // list, whose lanes carry the running flags, errors and dropout counts the Audio view
        // shows.
        Object state = document();
        if (broadcast_) {
            broadcast_(text(state));
            broadcast_(toJson(engine_->devicesList()));
        }
        state.set("ok", true);
        if (!saved) state.set("saved", false);
        sendJson(response, 200, text(state));
    }

    HushwardenEngine* engine_;
    Storage* storage_;
    PersistSetting persist_;
    BroadcastText broadcast_;
};

}  // namespace

HTTPRequestHandler* makeStreamingHandler(const WebServices& services) {
    return new StreamingHandler(services);
}

}  // namespace vantorell::hushwarden
