/*
 * Answers any request with one fixed JSON 404, sent through sendJson so that it has the same form
 * as the other API errors. Each call of makeNotFoundHandler creates a new handler.
 */
#include "web/NotFoundHandler.h"

#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

class NotFoundHandler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest&,
                       Poco::Net::HTTPServerResponse& response) override {
        sendJson(response, 404, R"({"ok":false,"error":"not found"})");
    }
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeNotFoundHandler() {
    return new NotFoundHandler;
}

}  // namespace vantorell::hushwarden
