// Serves the admin page at "/admin" and "/admin/", for any method.
//
// With the admin role (isAdminRole: no "X-Vantorell-Role" header, or "admin") the reply is 200,
// "text/html; charset=utf-8", the page's exact length and no Cache-Control; otherwise 403
// {"ok":false,"error":"admin role required"}. A request body is read and dropped. The access
// gate (login, session) runs before this handler. The returned handler is owned by the HTTP
// server for one request.
#pragma once

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

Poco::Net::HTTPRequestHandler* makeAdminHandler();

}  // namespace vantorell::hushwarden
