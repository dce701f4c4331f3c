/*
 * Turns an HTTP request into a live WebSocket session. The upgrade header, the Origin and the free
 * room are checked first, while a refusal can still be an ordinary HTTP reply. After the handshake
 * the client is registered, welcomed and given a LiveSession, which the registry starts. Requests
 * without the admin role get a wrapped dispatch that passes on reading messages and drops changes.
 */
#include "live/WsHandler.h"

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/DatagramSocket.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/Net/IPAddress.h"
#include "Poco/Net/NetException.h"
#include "Poco/Net/SocketAddress.h"
#include "Poco/Net/WebSocket.h"
#include "Poco/String.h"
#include "Poco/URI.h"
#include "live/ClientConnection.h"
#include "live/ClientRegistry.h"
#include "web/HostCheck.h"
#include "web/RequestUtils.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.ws");
}

constexpr const char* kWelcome = R"({"type":"session.welcome","pluginId":"hushwarden"})";
constexpr int kCloseTryAgainLater = 1013;

// The token of the login session that lets this request in; empty for this machine's own
// callers, who need none, and when there is no valid session.
std::string loginSessionOf(const LiveChannelOptions& options,
                           const Poco::Net::HTTPServerRequest& request) {
    const UiAuth* auth = options.auth;
    // A local caller gets an empty token even when it carries a valid session. The empty token
    // makes handleRequest also check the host name when an Origin is sent, and leaves the
    // connection tied to no login.
    if (auth == nullptr || auth->isLocal(request) || !auth->hasValidSession(request)) return {};
    return UiAuth::sessionToken(request);
}

// The "type" of a message; empty when it is no JSON object with a text type.
std::string messageType(const std::string& text) {
    // The parser throws on bad syntax and extract throws on an array or a bare value; both end as
    // the empty type, so no exception reaches the session from here.
    try {
        const auto object = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        const Poco::Dynamic::Var type = object ? object->get("type") : Poco::Dynamic::Var();
        return type.isString() ? type.extract<std::string>() : std::string();
    } catch (...) {
        return {};
    }
}

// The dispatch of a viewer's connection: reading messages pass, changes are dropped.
LiveDispatch viewerDispatch(LiveDispatch inner, std::string peer) {
    // The closure owns its dispatch and peer text, because the session may call it after the
    // function that built it has returned.
    return [inner = std::move(inner), peer = std::move(peer)](
               const std::string& text, const std::string& user,
               const std::function<void(const std::string&)>& reply) {
        const std::string type = messageType(text);
        // Unreadable messages change nothing; the dispatch logs them as for anyone.
        if (type.empty() || WsHandler::onlyReads(type)) {
            // The original text is passed on, not the parsed object. An empty std::function would
            // throw when called, hence the test.
            if (inner) inner(text, user, reply);
            return;
        }
        if (log().debug()) log().debug("viewer role: %s from %s refused", type, peer);
    };
}

}  // namespace

WsHandler::WsHandler(ClientRegistry& registry, std::shared_ptr<const LiveChannelOptions> options,
                     LiveDispatch dispatch)
    : registry_(registry), options_(std::move(options)), dispatch_(std::move(dispatch)) {
    // With defaults in place of a null pointer, the rest of the class can dereference options_
    // without a check.
    if (!options_) options_ = std::make_shared<const LiveChannelOptions>();
}

bool WsHandler::isUpgradeRequest(const Poco::Net::HTTPServerRequest& request) {
    return request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0;
}

// Rebuilds from the origin the text a browser would send as Host, then compares the two without
// regard to case. An http origin for host "box" on port 8080 gives "box:8080", and on port 80 just
// "box". An origin that cannot be parsed, such as "null", does not match.
bool WsHandler::originMatchesHost(const std::string& origin, const std::string& hostHeader) {
    try {
        const Poco::URI uri(origin);
        const std::string& scheme = uri.getScheme();
        if (scheme != "http" && scheme != "https") return false;
        const std::string host = uri.getHost();
        if (host.empty()) return false;
        std::string authority;
        // User information is kept so that it takes part in the comparison instead of being
        // silently dropped.
        if (!uri.getUserInfo().empty()) authority = uri.getUserInfo() + "@";
        // A colon inside the host marks an IPv6 literal, which a Host header writes in brackets.
        authority += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        // The specified port is 0 when the origin names none. The default depends on the scheme:
        // 443 is left out under https but kept under http.
        const unsigned short port = uri.getSpecifiedPort();
        const unsigned short defaultPort = scheme == "https" ? 443 : 80;
        if (port != 0 && port != defaultPort) authority += ":" + std::to_string(port);
        return Poco::icompare(authority, hostHeader) == 0;
    } catch (...) {
        return false;
    }
}

// A dual-stack listener reports IPv4 peers as mapped IPv6 addresses. Unwrapping them gives such a
// peer one form for the log and for the local check.
Poco::Net::IPAddress WsHandler::peerAddress(const Poco::Net::SocketAddress& client) {
    Poco::Net::IPAddress host = client.host();
    if (host.family() == Poco::Net::IPAddress::IPv6 && host.isIPv4Mapped()) {
        const auto* bytes = static_cast<const unsigned char*>(host.addr());
        // The IPv4 address is the last 4 of the 16 bytes. The new object is complete before the
        // assignment replaces the storage that `bytes` points into.
        host = Poco::Net::IPAddress(bytes + 12, 4);
    }
    return host;
}

bool WsHandler::isLocalAddress(const Poco::Net::IPAddress& address) {
    try {
        if (address.isLoopback()) return true;
        // Connecting a datagram socket sends nothing; the kernel picks the local address it
        // would use towards the peer, which is the peer itself only for this machine.
        Poco::Net::DatagramSocket probe(address.family());
        probe.connect(Poco::Net::SocketAddress(address, 9));
        return probe.address().host() == address;
    } catch (...) {
        // A peer that cannot be probed, for example for want of a route, counts as another
        // machine.
        return false;
    }
}

// Decides by the name alone, and viewers depend on it: a message type that changes something must
// not end in ".request", or viewers could send it. The bare text ".request" is not longer than the
// suffix and so counts as a change.
bool WsHandler::onlyReads(const std::string& type) {
    static const std::string kRequest = ".request";
    return type == "ping" ||
           (type.size() > kRequest.size() &&
            type.compare(type.size() - kRequest.size(), kRequest.size(), kRequest) == 0);
}

void WsHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                              Poco::Net::HTTPServerResponse& response) {
    if (!isUpgradeRequest(request)) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                 R"({"ok":false,"error":"WS upgrade required at /ws"})");
        return;
    }
    // Read before the Origin check, which depends on it; it is used again to register the client
    // and to recheck the login at the end.
    const std::string loginSession = loginSessionOf(*options_, request);
    // Browsers send Origin with a WebSocket handshake; a client that sends none skips this block.
    if (request.has("Origin")) {
        const std::string origin = request.get("Origin");
        // Only the trust given to this machine's own callers depends on the name used.
        if (!originMatchesHost(origin, request.getHost()) ||
            (loginSession.empty() && !hostNamesThisService(request, options_->hostNames))) {
            log().warning("WS refused: Origin '" + origin + "' is not this service (peer=" +
                          request.clientAddress().toString() + ")");
            sendJson(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                     R"({"ok":false,"error":"cross-origin WebSocket refused"})");
            return;
        }
    }
    // An early test, so that a full server can answer with a plain 503. Other clients may register
    // before this one does, so addClient below has the final say.
    if (!registry_.hasRoom()) {
        log().warning("WS refused: %z live clients open, the limit is %d (peer=%s)",
                      registry_.clientCount(), registry_.sessionLimit(),
                      request.clientAddress().toString());
        sendJson(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                 R"({"ok":false,"error":"too many live-channel clients"})");
        return;
    }

    std::unique_ptr<Poco::Net::WebSocket> socket;
    try {
        socket = std::make_unique<Poco::Net::WebSocket>(request, response);
    } catch (const Poco::Exception& e) {
        log().error("WS upgrade failed: " + e.displayText());
        // The library refused before answering; without a reply the client would wait for
        // one until its own timeout.
        if (!response.sent()) {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                     R"({"ok":false,"error":"WebSocket handshake refused"})");
        }
        return;
    }

    const auto connectedAt = options_->now ? options_->now() : std::chrono::steady_clock::now();
    const std::string user = requestUser(request);
    // These values stand when the peer's address cannot be read: the client still connects, logged
    // as "?" and treated as not local.
    std::string peer = "?";
    bool local = false;
    try {
        const Poco::Net::IPAddress address = peerAddress(request.clientAddress());
        peer = address.toString();
        local = isLocalAddress(address);
    } catch (...) {
    }

    try {
        const auto client = registry_.addClient(*socket, peer, local, loginSession);
        if (!client) {
            log().warning("WS refused: the live-client limit was reached (peer=%s)", peer);
            // The handshake is done, so the refusal has to be a WebSocket close code. A peer that
            // has already gone may make shutdown throw, which changes nothing here.
            try {
                socket->shutdown(kCloseTryAgainLater, "");
            } catch (...) {
            }
            return;
        }
        const std::size_t open = registry_.clientCount();
        const int threads = registry_.threadCount();
        // With 16 threads the warning starts at 12 open clients. The 4 is added to the open count
        // because subtracting it from an unsigned thread count below 4 would wrap around.
        if (threads >= 1 && open + 4 >= static_cast<std::size_t>(threads)) {
            log().warning(
                "client connected: %s (#%s, %z open of %d server threads) -- the next browsers "
                "may get no answer (http.threads)",
                peer, client->id(), open, threads);
        } else {
            log().information("client connected: %s (#%s, %z open of %d server threads)", peer,
                              client->id(), open, threads);
        }
        // Handed over before the session starts, hence ahead of any reply to a message that the
        // session reads.
        client->sendText(std::make_shared<const std::string>(kWelcome), false);

        // The role is read once, from the handshake request; a later change of role does not
        // affect a connection that is already open.
        LiveDispatch dispatch = isAdminRole(request) ? dispatch_ : viewerDispatch(dispatch_, peer);
        auto session = std::make_shared<LiveSession>(registry_, client, user, std::move(dispatch),
                                                     options_->timings, options_->now, connectedAt);
        // The lambda holds a shared pointer, so the session lives as long as the registry keeps
        // the function.
        registry_.startSession(client, [session] { session->run(); });
        // A login that ended while this client was being registered found it not yet there.
        if (!loginSession.empty() && !options_->auth->hasValidSession(request)) {
            registry_.endLoginSession(loginSession);
        }
    } catch (const Poco::Exception& e) {
        // The connection is already upgraded at this point, so a failure can only be logged, not
        // answered over HTTP.
        log().warning("WS poco: " + e.displayText());
    } catch (...) {
        log().warning("WS unknown exception");
    }
}

}  // namespace vantorell::hushwarden
