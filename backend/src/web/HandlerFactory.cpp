#include "web/HandlerFactory.h"

#include "Poco/Logger.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "web/AuthHandlers.h"
#include "web/NotFoundHandler.h"
#include "web/RouteTable.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

HandlerFactory::HandlerFactory(WebServices services) : services_(std::move(services)) {}

Poco::Net::HTTPRequestHandler* HandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
    if (log.debug()) log.debug("incoming %s %s", request.getMethod(), request.getURI());

    UiAuth& auth = *services_.auth;
    const std::string path = requestPath(request.getURI());
    if (isProtectedPath(path) && !auth.isAuthorized(request)) {
        return makeUnauthorizedHandler(auth.needsPassword(request));
    }

    const Route route = resolveRoute(path, request.getMethod());
    Poco::Net::HTTPRequestHandler* handler = nullptr;
    switch (route.kind) {
        case RouteKind::Me:
            handler = makeMeHandler(auth);
            break;
        case RouteKind::Login:
            handler = makeLoginHandler(auth);
            break;
        case RouteKind::Logout:
            handler = makeLogoutHandler(auth);
            break;
        case RouteKind::Password:
            handler = makePasswordHandler(auth);
            break;
        // Served once their handlers exist; until then they answer like unknown paths:
        //   Admin, Index and embedded files: embedded UI assets and the admin page;
        //   AudioApi: engine, services_.configFile, services_.registry;
        //   ConfigApi, PresetExport: services_.config;  ParamAudit: services_.storage;
        //   Clients: services_.registry and route.clientId;  Manifest: machine serial;
        //   LiveChannel: registry, engine, configFile, storage, config;
        //   UpdateCheck, UpdateRun, Feedback: update client and mail sender.
        default:
            handler = makeNotFoundHandler();
            break;
    }

    if (isRenewablePath(path) && !UiAuth::isLoopback(request)) {
        const std::string token = UiAuth::sessionToken(request);
        if (!token.empty() && auth.hasValidSession(request)) {
            handler = makeSessionRenewingHandler(handler, token);
        }
    }
    return handler;
}

}  // namespace vantorell::hushwarden
