// The answer for a path no handler serves: 404 {"ok":false,"error":"not found"}, any method.
// The returned handler is owned by the HTTP server for one request.
#pragma once

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

Poco::Net::HTTPRequestHandler* makeNotFoundHandler();

}  // namespace vantorell::hushwarden
