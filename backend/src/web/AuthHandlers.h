// Handlers of the open and authentication endpoints and of refused requests.
//
//   any  /api/me        who the caller is: "authed", "local", "loginRequired", "needsPassword"
//   POST /api/login     {"password": text} -> session cookie; a peer guessing from the
//                       network is slowed down (429 with Retry-After, web/LoginThrottle.h)
//   POST /api/logout    drops the caller's session and clears its cookie
//   POST /api/password  {"password": text} sets the UI password; "" clears it (admin role);
//                       a shorter one than UiAuth::kMinPasswordChars is refused with 400
//                       "password must be at least 8 characters"
//
// Each factory returns a new handler that the HTTP server owns for one request. The handlers
// keep a plain reference to the process's UiAuth, which must outlive the server.
#pragma once

#include <functional>
#include <string>

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class UiAuth;

Poco::Net::HTTPRequestHandler* makeMeHandler(UiAuth& auth);
// `auditFailure` (may be empty) records each wrong password with the peer's address.
Poco::Net::HTTPRequestHandler* makeLoginHandler(
    UiAuth& auth, std::function<void(const std::string& peer)> auditFailure);
Poco::Net::HTTPRequestHandler* makeLogoutHandler(UiAuth& auth);
Poco::Net::HTTPRequestHandler* makePasswordHandler(UiAuth& auth);

// Answers a request the access gate refused: 403 with "needsPassword" true while no password
// is set for a remote caller, 401 "login required" otherwise.
Poco::Net::HTTPRequestHandler* makeUnauthorizedHandler(bool needsPassword);

// Wraps `inner` (taking ownership): refreshes the session cookie for `token` on the response,
// then lets `inner` answer.
Poco::Net::HTTPRequestHandler* makeSessionRenewingHandler(Poco::Net::HTTPRequestHandler* inner,
                                                          const std::string& token);

}  // namespace vantorell::hushwarden
