// The live channel's HTTP side: turns a request on "/ws" into a live session.
//
// handleRequest checks the upgrade, the Origin and the session limit, performs the WebSocket
// handshake, registers the client, greets it, and hands the socket to a session thread of the
// registry (LiveSession); then it returns, so the HTTP worker thread is free again for the
// next request however long the browser stays.
//
// Origin rule: a request without an Origin header (not a browser) passes. A browser's Origin
// must name exactly the Host it connected to (scheme http or https, default port optional): a
// page from any other site is refused. A browser let in by its login session may call this
// machine whatever it likes (a host name, a port forward, a reverse proxy). One let in as this
// machine itself, with no session, must also use one of this service's own names in that Host
// (web/HostCheck.h), so that a rebinding name pointing at this machine is refused.
//
// Sessions: a connection let in by a login session is registered with its token, and the
// registry closes it when that login ends. A connection with the viewer role (isAdminRole
// false) has only its reading messages dispatched: "ping" and the requests.
//
// One handler per request, on the request's worker thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Poco/Net/HTTPRequestHandler.h"
#include "live/LiveSession.h"

namespace Poco::Net {
class IPAddress;
class SocketAddress;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class ClientRegistry;
class UiAuth;

// What every live-channel request shares, set once by the host.
struct LiveChannelOptions {
    // Sessions and the test for this machine's own callers; none: no request has a session.
    const UiAuth* auth = nullptr;
    std::vector<std::string> hostNames;  // extra names of this machine (HostCheck.h)
    SessionTimings timings;
    SteadyNow now;  // empty: the steady clock
};

class WsHandler : public Poco::Net::HTTPRequestHandler {
  public:
    // `dispatch` serves this one connection's messages.
    WsHandler(ClientRegistry& registry, std::shared_ptr<const LiveChannelOptions> options,
              LiveDispatch dispatch);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // An "Upgrade" header whose whole value is "websocket", ignoring ASCII case.
    static bool isUpgradeRequest(const Poco::Net::HTTPServerRequest& request);
    // Whether an Origin header value names the same scheme-less authority as the Host header
    // (ignoring ASCII case; a scheme's default port may be written or left out). Only http and
    // https origins can match; anything unparsable is refused.
    static bool originMatchesHost(const std::string& origin, const std::string& hostHeader);
    // The peer's address as text without port; an IPv4 address mapped into IPv6 is written
    // as the IPv4 address.
    static Poco::Net::IPAddress peerAddress(const Poco::Net::SocketAddress& client);
    // Loopback, or an address of one of this machine's interfaces. Any error gives false.
    static bool isLocalAddress(const Poco::Net::IPAddress& address);
    // Whether a message of this type only reads, so that a viewer may send it: "ping" and
    // every type ending in ".request".
    static bool onlyReads(const std::string& type);

  private:
    ClientRegistry& registry_;
    std::shared_ptr<const LiveChannelOptions> options_;
    LiveDispatch dispatch_;
};

}  // namespace vantorell::hushwarden
