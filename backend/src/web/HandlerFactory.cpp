/*
 * Takes each request through the access gate, then routing, then session renewal, and returns the
 * handler that will answer it. The path without its query drives all three steps, through
 * isProtectedPath, resolveRoute and isRenewablePath, so they judge the same text. A refused
 * request leaves at the gate and reaches neither routing nor renewal.
 */
#include "web/HandlerFactory.h"

#include "Poco/Logger.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "web/AdminHandler.h"
#include "web/AuthHandlers.h"
#include "web/ConnectionGuard.h"
#include "web/EmbeddedAssets.h"
#include "web/EmbeddedFileHandler.h"
#include "web/NotFoundHandler.h"
#include "web/RouteTable.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

HandlerFactory::HandlerFactory(WebServices services) : services_(std::move(services)) {}

Poco::Net::HTTPRequestHandler* HandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
    if (log.debug()) log.debug("incoming %s %s", request.getMethod(), request.getURI());
    // The header is in: its deadline is off until this request has been answered.
    ConnectionGuard::headerRead();
    return ConnectionGuard::armAfterReply(chooseHandler(request));
}

Poco::Net::HTTPRequestHandler* HandlerFactory::chooseHandler(
    const Poco::Net::HTTPServerRequest& request) {
    UiAuth& auth = *services_.auth;
    const std::string path = requestPath(request.getURI());
    // The gate runs before routing, so a caller without access gets the same refusal for an
    // unknown path such as "/api/nothing" as for a real endpoint, not a 404.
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
            handler = makeLoginHandler(auth, services_.auditFailedLogin);
            break;
        case RouteKind::Logout:
            handler = makeLogoutHandler(auth);
            break;
        case RouteKind::Password:
            handler = makePasswordHandler(auth);
            break;
        case RouteKind::Admin:
            handler = makeAdminHandler();
            break;
        case RouteKind::Index:
            if (const EmbeddedAsset* index = findEmbeddedAsset("/index.html")) {
                handler = makeEmbeddedFileHandler(*index);
            } else {
                handler = makeNotFoundHandler();
            }
            break;
        // Unmatched paths arrive here too, so `handlerFor` is offered them before the embedded
        // files are tried.
        default:
            // The REST handlers and the live channel live in the layers above.
            if (services_.handlerFor) handler = services_.handlerFor(route, request, services_);
            // Only an unrouted path such as "/app.js" may name an embedded file. A known route
            // that `handlerFor` declined goes straight to the 404 below.
            if (handler == nullptr && route.kind == RouteKind::NotFound) {
                if (const EmbeddedAsset* asset = findEmbeddedAsset(path)) {
                    handler = makeEmbeddedFileHandler(*asset);
                }
            }
            if (handler == nullptr) handler = makeNotFoundHandler();
            break;
    }

    if (isRenewablePath(path) && !auth.isLocal(request)) {
        const std::string token = UiAuth::sessionToken(request);
        // The session is checked again because "/api/me" and "/api/login" are renewable but open:
        // they get here without having passed the gate.
        if (!token.empty() && auth.hasValidSession(request)) {
            // From here on the wrapper is what the server receives; the handler chosen above is
            // reached through it.
            handler = makeSessionRenewingHandler(handler, token);
        }
    }
    return handler;
}

}  // namespace vantorell::hushwarden
