/*
 * Tests listing the live-channel clients and disconnecting one, over real HTTP and WebSocket
 * connections to a server on loopback. The API route runs the production handler, while two tests
 * replace the live route so that loopback sockets count as remote peers and can be disconnected.
 * WebSocket clients register first, then an HTTP session calls the API, and the effects are read
 * from the reply, the client registry, the frames the sockets receive and the log. Client ids are
 * handed out in connection order, so a test that names an id first waits until that client is
 * registered.
 */
#include "api/ClientsHandler.h"

#include <gtest/gtest.h>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "api/ApiHandlers.h"
#include "live/ClientConnection.h"
#include "live/LiveSession.h"
#include "support/Eventually.h"
#include "support/HttpCall.h"
#include "support/LiveChannelServer.h"
#include "support/LogCapture.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {
namespace {

using test::connectClient;
using test::eventually;
using test::httpCall;
using test::LiveChannelServer;
using test::LogCapture;
using test::RawClient;

// WebSocket frame opcodes: 0x1 is a text frame, 0x8 a close frame.
constexpr int kText = 0x1, kClose = 0x8;

// Throws on malformed JSON or when the top level is not an object, which fails the calling test.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Serves "/ws" like the live channel but registers every client as a peer on another
// machine, let in with the session its cookie names, so that the disconnect of a remote
// client can be tried from loopback.
class RemotePeerHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit RemotePeerHandler(ClientRegistry& registry) : registry_(registry) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        const std::string token = UiAuth::sessionToken(request);
        // The constructor answers the upgrade, so from here on a refusal can no longer be sent as
        // an HTTP status.
        Poco::Net::WebSocket socket(request, response);
        // The false marks the peer as not local; a local one would have its disconnect refused
        // with 409.
        const auto client = registry_.addClient(socket, "198.51.100.7", false, token);
        if (!client) return;
        auto session = std::make_shared<LiveSession>(registry_, client, "<anon>", LiveDispatch{},
                                                     SessionTimings{}, SteadyNow{},
                                                     std::chrono::steady_clock::now());
        // The lambda holds a shared_ptr copy, so the session stays alive after handleRequest has
        // returned.
        registry_.startSession(client, [session] { session->run(); });
    }

  private:
    // Not owned: the registry belongs to the server and has to outlive this handler.
    ClientRegistry& registry_;
};

// Sends the non-live routes to the production API handlers. The live route stays the server's own
// unless a test sets liveRoute as well.
LiveChannelServer::Options withApi() {
    LiveChannelServer::Options options;
    options.otherRoutes = [](const Route& route, const Poco::Net::HTTPServerRequest& request,
                             const WebServices& services) {
        return makeApiHandler(route, request, services);
    };
    return options;
}

TEST(ClientsHandler, ListsClientsWithoutTypeAndChecksMethods) {
    LiveChannelServer server(withApi());
    // Both handles stay in scope to the end of the test, because dropping one would close its
    // socket and change the count.
    auto a = connectClient(server.port());
    auto b = connectClient(server.port());
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 2; }));
    Poco::Net::HTTPClientSession http("127.0.0.1", server.port());
    const auto list = httpCall(http, "GET", "/api/clients");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.contentType, "application/json; charset=utf-8");
    // Comparing the whole body also proves that no "type" member is present.
    EXPECT_EQ(list.body, R"({"clients":[{"id":"1","ip":"127.0.0.1","local":true},)"
                         R"({"id":"2","ip":"127.0.0.1","local":true}],"count":2})");

    // Client 1 exists and is local, hence 409. The id is matched as written: "01" read as a number
    // would find client 1 and give 409, but the answer is 404.
    const struct {
        const char* method;
        const char* uri;
        int status;
        const char* body;
    } cases[] = {
        {"POST", "/api/clients", 405, R"({"ok":false,"error":"GET only"})"},
        {"GET", "/api/clients/1/disconnect", 405, R"({"ok":false,"error":"POST only"})"},
        {"POST", "/api/clients/1/disconnect", 409,
         R"({"ok":false,"error":"this machine's own connection is not disconnected"})"},
        {"POST", "/api/clients/99/disconnect", 404, R"({"ok":false,"error":"no such client"})"},
        {"POST", "/api/clients/01/disconnect", 404, R"({"ok":false,"error":"no such client"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.uri);
        // Comparing with a std::string compares the text; two const char pointers would compare
        // addresses.
        const auto reply =
            httpCall(http, c.method, c.uri, c.method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // The wrong body type is refused before the client is looked up.
    test::HttpCallOptions plain;
    plain.contentType = "text/plain";
    // Id 99 is unknown, so a lookup done first would have given 404 instead of 415.
    const auto refused = httpCall(http, "POST", "/api/clients/99/disconnect", "x", plain);
    EXPECT_EQ(refused.status, 415);
    EXPECT_EQ(server.registry().clientCount(), 2u);  // the loopback one stayed
}

TEST(ClientsHandler, DisconnectingARemoteClientClosesItAndTellsTheOthers) {
    auto options = withApi();
    ClientRegistry* registry = nullptr;
    options.liveRoute = [&registry](const Route&, const Poco::Net::HTTPServerRequest&,
                                    const WebServices& services) {
        registry = services.registry;
        return new RemotePeerHandler(*services.registry);
    };
    // Declared before the server, so it captures from the server's start and is destroyed after
    // it.
    LogCapture log("hushwarden.ws");
    LiveChannelServer server(options);
    RawClient remote(server.port(), RawClient::upgradeHeaders());
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 1; }));  // #1
    RawClient watcher(server.port(), RawClient::upgradeHeaders());
    // Reading up to the list with two clients means that a later list with one can only come from
    // the disconnect.
    ASSERT_TRUE(watcher.receiveUntil(kText, R"("count":2)"));

    Poco::Net::HTTPClientSession http("127.0.0.1", server.port());
    const auto reply = httpCall(http, "POST", "/api/clients/1/disconnect", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_TRUE(log.has("client 198.51.100.7 (#1) disconnected by 127.0.0.1:"));
    // The others hear at once; the client gets a normal close within its poll interval.
    const auto list = watcher.receiveUntil(kText, R"("count":1)");
    ASSERT_TRUE(list);
    EXPECT_NE(list->payload.find(R"("id":"2")"), std::string::npos);
    const auto close = remote.receiveUntil(kClose);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->closeStatus(), 1000);
    // A requested disconnect has its own log line, and the ordinary leaving line must not appear
    // beside it.
    EXPECT_FALSE(log.has("client left"));
    // The id is gone after the first disconnect, so repeating the call finds no client.
    EXPECT_EQ(httpCall(http, "POST", "/api/clients/1/disconnect", "{}").status, 404);
}

// A disconnected browser must not come straight back under a new id: its login ends with it,
// and with the login every other tab of that browser. Only an administrator may do this.
TEST(ClientsHandler, DisconnectingARemoteClientEndsItsLogin) {
    auto options = withApi();
    options.liveRoute = [](const Route&, const Poco::Net::HTTPServerRequest&,
                           const WebServices& services) {
        return new RemotePeerHandler(*services.registry);
    };
    LiveChannelServer server(options);
    ASSERT_TRUE(server.auth().setPassword("pw"));
    // Sessions are taken straight from the auth object, with no login request. The two tokens
    // stand for two browsers.
    const std::string token = server.auth().newSession();
    const std::string otherToken = server.auth().newSession();
    // Puts the token in the cookie that RemotePeerHandler reads, which ties the live client to
    // that login.
    const auto cookie = [](const std::string& t) {
        return RawClient::upgradeHeaders({{"Cookie", "hushwarden_session=" + t}});
    };
    RawClient tab(server.port(), cookie(token));  // #1
    // Makes the first tab #1. The next two sockets may register in either order, as no request
    // names their ids.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 1; }));
    RawClient secondTab(server.port(), cookie(token));  // #2
    RawClient otherBrowser(server.port(), cookie(otherToken));
    ASSERT_TRUE(otherBrowser.receiveUntil(kText, R"("count":3)"));

    Poco::Net::HTTPClientSession http("127.0.0.1", server.port());
    // The session as the browser on the other machine uses it (a name that is not this
    // service's own makes the request a remote one).
    const auto remoteStatus = [&](const std::string& t) {
        test::HttpCallOptions o;
        o.sessionCookie = t;
        o.headers = {{"Host", "studio-pc:" + std::to_string(server.port())}};
        return httpCall(http, "GET", "/api/clients", "", o).status;
    };
    // Shows that the token works beforehand, so the 401 further down is the effect of the
    // disconnect.
    ASSERT_EQ(remoteStatus(token), 200);

    test::HttpCallOptions viewer;
    viewer.headers = {{"X-Vantorell-Role", "viewer"}};
    // A refused disconnect must leave both the connections and the login as they were, which the
    // next checks confirm.
    const auto refused = httpCall(http, "POST", "/api/clients/1/disconnect", "{}", viewer);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"ok":false,"error":"admin role required"})");
    EXPECT_EQ(server.registry().clientCount(), 3u);
    EXPECT_EQ(remoteStatus(token), 200);

    // Names #1 alone; the second tab is closed too because it shares the token.
    EXPECT_EQ(httpCall(http, "POST", "/api/clients/1/disconnect", "{}").status, 200);
    EXPECT_EQ(remoteStatus(token), 401);
    const auto close = secondTab.receiveUntil(kClose);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->closeStatus(), 1000);
    ASSERT_TRUE(tab.receiveUntil(kClose));
    // The other browser keeps its login and its live session.
    EXPECT_EQ(remoteStatus(otherToken), 200);
    // Three clients were open and two shared the ended login, so one remains.
    EXPECT_TRUE(eventually([&] { return server.registry().clientCount() == 1; }));
    const auto list = parse(httpCall(http, "GET", "/api/clients").body);
    EXPECT_EQ(list->getValue<int>("count"), 1);
}

TEST(ClientsHandler, OpenSessionsLeaveTheRequestThreadsFreeAndTheLimitAnswers503) {
    auto options = withApi();
    options.threads = 32;  // the smallest pool the server runs with
    LiveChannelServer server(options);
    // Owning the sockets here keeps all 32 sessions open until the test ends.
    std::vector<std::unique_ptr<Poco::Net::WebSocket>> browsers;
    for (int i = 0; i < 32; ++i) browsers.push_back(connectClient(server.port()));
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 32; }));

    // Every worker thread would be pinned if sessions kept them; the API still answers.
    Poco::Net::HTTPClientSession http("127.0.0.1", server.port());
    // If the sessions did hold the worker threads, the request would fail after five seconds
    // instead of waiting much longer.
    http.setTimeout(Poco::Timespan(5, 0));
    const auto list = httpCall(http, "GET", "/api/clients");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(parse(list.body)->getValue<int>("count"), 32);

    // Client 33 is turned away during the upgrade, so the refusal arrives as a plain HTTP status
    // and body.
    RawClient oneTooMany(server.port(), RawClient::upgradeHeaders());
    EXPECT_EQ(oneTooMany.status(), 503);
    EXPECT_EQ(oneTooMany.body(), R"({"ok":false,"error":"too many live-channel clients"})");
}

TEST(ClientsHandler, ConnectedLineWarnsNearTheThreadCount) {
    auto options = withApi();
    options.threads = 32;
    LogCapture log("hushwarden.ws");
    LiveChannelServer server(options);
    std::vector<std::unique_ptr<Poco::Net::WebSocket>> browsers;
    for (int i = 0; i < 28; ++i) {
        // Waiting for each line before the next connect keeps id and open count in step. The comma
        // in the pattern matters: "(#2, " does not match "(#27, ".
        browsers.push_back(connectClient(server.port()));
        // The handshake answer reaches the client before the line is written.
        ASSERT_TRUE(log.waitFor("(#" + std::to_string(i + 1) + ", "));
    }
    EXPECT_TRUE(log.has("client connected: 127.0.0.1 (#27, 27 open of 32 server threads)"))
        << log.text();
    EXPECT_FALSE(log.has("(#27, 27 open of 32 server threads) --"));
    EXPECT_TRUE(log.has(
        "client connected: 127.0.0.1 (#28, 28 open of 32 server threads) -- the next browsers "
        "may get no answer (http.threads)"));
}

}  // namespace
}  // namespace vantorell::hushwarden
