// Decides for every request whether it may pass and which handler serves it.
//
// Protected paths (the API except "/api/me" and "/api/login", "/ws", "/admin") pass only for
// callers UiAuth authorises; refused requests get 401, or 403 with "needsPassword" while no
// password is set. Requests from other machines that carry a valid session have their
// session cookie refreshed on every API and live-channel request except logout.
//
// Called by the HTTP server once per request on that request's worker thread. It keeps no
// per-request state and never changes after construction, so it needs no lock.
#pragma once

#include "Poco/Net/HTTPRequestHandlerFactory.h"
#include "web/WebServices.h"

namespace vantorell::hushwarden {

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    // REQUIRES: services.auth is set.
    explicit HandlerFactory(WebServices services);

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

    // Shuts down the sockets of every request still being served (the server has stopped).
    void abortConnections() { serverStopped.notify(this, true); }

  private:
    Poco::Net::HTTPRequestHandler* chooseHandler(const Poco::Net::HTTPServerRequest& request);

    WebServices services_;
};

}  // namespace vantorell::hushwarden
