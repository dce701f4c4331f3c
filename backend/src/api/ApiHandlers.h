// The REST handlers: which handler object serves a route of the API.
//
// The router (web/HandlerFactory.h) calls makeApiHandler for every route it does not serve
// itself, after the access gate has let the request pass; each handler object lives for one
// request. Any request thread.
#pragma once

#include "web/RouteTable.h"
#include "web/WebServices.h"

namespace Poco::Net {
class HTTPRequestHandler;
class HTTPServerRequest;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// A new handler for `route`, or null when no REST handler serves it. The handler keeps a copy
// of what it needs from `services`.
Poco::Net::HTTPRequestHandler* makeApiHandler(const Route& route,
                                              const Poco::Net::HTTPServerRequest& request,
                                              const WebServices& services);

}  // namespace vantorell::hushwarden
