// Whether the Host header of a request names this service, the guard against DNS rebinding.
//
// A page from another site can make the browser on this machine send requests to
// 127.0.0.1 under the site's own name (its DNS answer changes to a loopback address). Such a
// request comes from a loopback peer but carries the foreign name in its Host header, so a
// loopback peer is trusted as this machine only when the Host header names this service: one
// of "localhost", "127.0.0.1", "[::1]", the address the connection arrived on, or a name the
// operator configured, followed by the port the connection arrived on (no port: 80).
//
// Pure functions of the request; any thread.
#pragma once

#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// True when `hostHeader` (a Host header value: name or address, IPv6 in brackets, optional
// ":port") names this service reached on `serverAddress` ("host" without brackets) at
// `serverPort`. Names compare ignoring ASCII case; `extraNames` are further names or
// addresses the operator gave this machine (bind address, public name). An empty, malformed
// or foreign value gives false.
bool hostNamesThisService(const std::string& hostHeader, const std::string& serverAddress,
                          unsigned serverPort, const std::vector<std::string>& extraNames);

// The same for a request: its Host header against the local address and port of its
// connection. A request without a Host header gives false.
bool hostNamesThisService(const Poco::Net::HTTPServerRequest& request,
                          const std::vector<std::string>& extraNames);

}  // namespace vantorell::hushwarden
