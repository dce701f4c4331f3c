/*
 * Answers a GET with a small JSON object made of compile-time product constants and the results of
 * two injected callbacks, one for the hardware readings and one for whether feedback works. The
 * document is finished as text before anything is sent, so a callback that throws still leads to
 * an error reply instead of half a document.
 */
#include "api/ManifestHandler.h"

#include <sstream>

#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "api/ApiFailure.h"
#include "api/MachineSerial.h"
#include "api/ProductInfo.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

class ManifestHandler : public Poco::Net::HTTPRequestHandler {
  public:
    ManifestHandler(MachineReader reader, FeedbackCheck feedbackReady)
        : reader_(std::move(reader)), feedbackReady_(std::move(feedbackReady)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        try {
            if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
                sendJson(response, 405, R"({"ok":false,"error":"GET only"})");
                return;
            }
            Poco::JSON::Object manifest;  // members in ascending key order
            // Calling an empty std::function would throw, so a missing check is caught here and
            // counts as not ready.
            manifest.set("feedbackReady", feedbackReady_ ? feedbackReady_() : false);
            manifest.set("label", kProductLabel);
            manifest.set("ok", true);
            manifest.set("product", kProductName);
            const std::string serial = machineSerial(reader_());
            if (!serial.empty()) manifest.set("serial", serial);
            manifest.set("target", kBuildTarget);
            manifest.set("version", kProductVersion);
            std::ostringstream out;
            manifest.stringify(out);
            sendJson(response, 200, out.str());
        } catch (const Poco::Exception& e) {
            // Poco::Exception derives from std::exception and so has to be caught first; its
            // displayText includes the message, while what() gives just the class name.
            replyInternalError(response, "GET /api/manifest", e.displayText());
        } catch (const std::exception& e) {
            replyInternalError(response, "GET /api/manifest", e.what());
        }
    }

  private:
    MachineReader reader_;
    FeedbackCheck feedbackReady_;
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeManifestHandler(MachineReader reader,
                                                   FeedbackCheck feedbackReady) {
    // The raw pointer hands ownership to the caller; Poco's HTTP server deletes a handler from its
    // factory once the request is done.
    return new ManifestHandler(std::move(reader), std::move(feedbackReady));
}

}  // namespace vantorell::hushwarden
