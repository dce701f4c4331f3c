/*
 * Serves both client endpoints with one handler: an empty `clientId_` means the list, any other
 * value the disconnect of that client. Each path checks its method first and asks `available`
 * before it touches the registry. A disconnect goes through the registry, whose outcome decides
 * the reply; when the client was removed, its login session is revoked as well and the event is
 * logged.
 */
#include "api/ClientsHandler.h"

#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "live/ClientRegistry.h"
#include "web/RequestUtils.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

namespace {

using Poco::Net::HTTPResponse;

class ClientsHandler : public Poco::Net::HTTPRequestHandler {
  public:
    ClientsHandler(ClientRegistry* registry, std::string clientId, UiAuth* auth)
        : registry_(registry), clientId_(std::move(clientId)), auth_(auth) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        if (clientId_.empty()) {
            list(request, response);
        } else {
            disconnect(request, response);
        }
    }

  private:
    void list(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        if (request.getMethod() != "GET") {
            sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
                     R"({"ok":false,"error":"GET only"})");
            return;
        }
        // `available` has already sent the 503 when it returns false, so the caller only has to
        // return.
        if (!available(response)) return;
        sendJson(response, HTTPResponse::HTTP_OK, registry_->clientsJson(false));
    }

    void disconnect(Poco::Net::HTTPServerRequest& request,
                    Poco::Net::HTTPServerResponse& response) {
        if (request.getMethod() != "POST") {
            sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
                     R"({"ok":false,"error":"POST only"})");
            return;
        }
        // The body carries nothing, but it is read and checked like every JSON body.
        std::string body;
        // The body is read before the role is checked, so a body that is refused gets its own
        // error even when the caller lacks the admin role.
        if (rejectBody(readJsonBody(request, body), response)) return;
        if (!isAdminRole(request)) {
            sendJson(response, HTTPResponse::HTTP_FORBIDDEN,
                     R"({"ok":false,"error":"admin role required"})");
            return;
        }
        if (!available(response)) return;

        // The result carries the client's address and login session along with the outcome, so the
        // steps below need no second lookup of a client that is no longer registered.
        const auto result = registry_->disconnectClient(clientId_);
        switch (result.outcome) {
            case ClientRegistry::Outcome::Removed: {
                // The browser would be back within a second under a new id: its login ends
                // too, and with it its other tabs' live sessions.
                if (auth_ != nullptr) auth_->revokeSession(result.loginSession);
                // The address is wanted for the log line only. If it cannot be had, "?" stands in,
                // because the disconnect is already done and must still be answered 200.
                std::string requester = "?";
                try {
                    requester = request.clientAddress().toString();
                } catch (...) {
                }
                Poco::Logger::get("hushwarden.ws")
                    .information("client %s (#%s) disconnected by %s", result.ip, clientId_,
                                 requester);
                sendJson(response, HTTPResponse::HTTP_OK, R"({"ok":true})");
                return;
            }
            case ClientRegistry::Outcome::Refused:
                sendJson(
                    response, HTTPResponse::HTTP_CONFLICT,
                    R"({"ok":false,"error":"this machine's own connection is not disconnected"})");
                return;
            case ClientRegistry::Outcome::NotFound:
                sendJson(response, HTTPResponse::HTTP_NOT_FOUND,
                         R"({"ok":false,"error":"no such client"})");
                return;
        }
    }

    // True when there is a registry to use; otherwise the 503 is sent here, and the caller must
    // not send another reply.
    bool available(Poco::Net::HTTPServerResponse& response) {
        if (registry_ != nullptr) return true;
        sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                 R"({"ok":false,"error":"live channel not available"})");
        return false;
    }

    // Null when there is no live channel; `auth_` may be null too, and a disconnect then leaves
    // the login alone. Neither is deleted here, so both have to outlive the request.
    ClientRegistry* registry_;
    std::string clientId_;
    UiAuth* auth_;
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeClientsHandler(ClientRegistry* registry, std::string clientId,
                                                  UiAuth* auth) {
    return new ClientsHandler(registry, std::move(clientId), auth);
}

}  // namespace vantorell::hushwarden
