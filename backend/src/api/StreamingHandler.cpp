/*
 * Reads and changes the streaming settings over HTTP: GET returns the current document, POST
 * applies a JSON object. The handler checks the engine, method, role and body, while
 * SettingOperations supplies the document, makes the change and words the outcome. Refusals are
 * answered where they are found; exceptions that escape are logged and become a 500.
 */
#include "api/StreamingHandler.h"

#include <string>

#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/UTF8String.h"
#include "common/ErrorText.h"
#include "live/SettingOperations.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;
using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

class StreamingHandler : public HTTPRequestHandler {
  public:
    explicit StreamingHandler(const WebServices& services)
        : engine_(services.engine), settings_(services) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // Tested before the method, so without an engine even a PUT gets 503 and not 405.
        if (engine_ == nullptr) {
            sendJson(response, 503, R"({"ok":false,"error":"engine unavailable"})");
            return;
        }
        const std::string& method = request.getMethod();
        try {
            if (method == "GET") {
                sendJson(response, 200, settings_.streamingDocument());
            } else if (method == "POST") {
                post(request, response);
            } else {
                sendJson(response, 405, R"({"ok":false})");
            }
        } catch (...) {
            const std::string why = currentExceptionText();
            static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
            log.error("%s %s failed: %s", method, request.getURI(), why);
            // Once the headers are out no second response can be started, so a failure after that
            // point is just logged.
            if (!response.sent()) {
                sendJson(response, 500,
                         R"({"ok":false,"error":")" + Poco::UTF8::escape(why, true) + "\"}");
            }
        }
    }

  private:
    void post(HTTPServerRequest& request, HTTPServerResponse& response) {
        // The role comes before the body, so a refused user's data is neither read nor parsed
        // here.
        if (!isAdminRole(request)) {
            sendJson(response, 403, R"({"ok":false,"error":"admin role required"})");
            return;
        }
        std::string body;
        // A true result means the reply has already been dealt with, so nothing more may be sent.
        if (rejectBody(readJsonBody(request, body), response)) return;
        Object::Ptr object;
        try {
            // For JSON that is not an object, such as "[1]", extract throws a Poco exception, so
            // wrong types and syntax errors share the 400 below. The try ends before setStreaming,
            // whose exceptions go to the 500 path in handleRequest.
            object = Poco::JSON::Parser().parse(body).extract<Object::Ptr>();
        } catch (const Poco::Exception&) {
            object = nullptr;
        }
        if (!object) {
            sendJson(response, 400, R"({"ok":false,"error":"invalid JSON body"})");
            return;
        }
        const SettingOutcome outcome = settings_.setStreaming(*object, requestUser(request));
        if (outcome.ok) {
            sendJson(response, 200, outcome.reply);
        } else {
            sendJson(response, 400, outcome.errorBody());
        }
    }

    HushwardenEngine* engine_;
    SettingOperations settings_;
};

}  // namespace

HTTPRequestHandler* makeStreamingHandler(const WebServices& services) {
    return new StreamingHandler(services);
}

}  // namespace vantorell::hushwarden
