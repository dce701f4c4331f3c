// The REST view of the live channel's clients: GET /api/clients lists them, POST
// /api/clients/<id>/disconnect ends one that is not this machine's own, together with the
// login session it was let in with (the admin role is required).
//
// The returned handler is owned by the HTTP server for one request; any request thread.
#pragma once

#include <string>

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class ClientRegistry;
class UiAuth;

// `clientId` empty: the list; otherwise the disconnect of that client. A null registry (no
// live channel) answers 503. `auth` (may be null) ends the disconnected client's login.
Poco::Net::HTTPRequestHandler* makeClientsHandler(ClientRegistry* registry, std::string clientId,
                                                  UiAuth* auth);

}  // namespace vantorell::hushwarden
