/*
 * Answers a request for the admin page by dropping its body, checking the role, then sending the
 * page in one piece from memory.
 */
#include "web/AdminHandler.h"

#include <string_view>

#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "web/EmbeddedAssets.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

class AdminHandler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        // This runs before the role check, so the body is dropped on the refusal path as well.
        discardBody(request);
        if (!isAdminRole(request)) {
            sendJson(response, 403, R"({"ok":false,"error":"admin role required"})");
            return;
        }
        const std::string_view page = adminPageHtml();
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("text/html; charset=utf-8");
        response.setContentLength64(static_cast<Poco::Int64>(page.size()));
        // The length set above must equal the bytes sent here, which is why both come from the
        // same view.
        response.sendBuffer(page.data(), page.size());
    }
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeAdminHandler() {
    return new AdminHandler;
}

}  // namespace vantorell::hushwarden
