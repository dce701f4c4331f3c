/*
 * Drives the WebSocket endpoint mostly from the client's side: a test starts its own server,
 * connects real sockets to it and compares what comes back with what the server recorded. Three
 * views are set against each other: the frames a client receives, the registry of open clients,
 * and the list of messages that reached the dispatch, which answers with an echo. Sessions run on
 * the server's own threads, so a test first waits for a frame, a log line or a registry count and
 * only then reads shared state. Tests that need a caller from another machine run inside a network
 * namespace and are skipped where none can be made.
 */
#include "live/WsHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/IPAddress.h"
#include "Poco/Net/SocketAddress.h"
#include "support/Eventually.h"
#include "support/HttpCall.h"
#include "support/LiveChannelServer.h"
#include "support/LogCapture.h"
#include "support/NetNamespace.h"
#include "support/RawHttpClient.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {
namespace {

using test::connectClient;
using test::eventually;
using test::LiveChannelServer;
using test::LogCapture;
using test::RawClient;
using test::receiveUntil;

// The top bit of a frame's first byte marks the last frame of a message. Or it with an opcode for
// a complete frame: kFin | kText is 0x81. An opcode sent alone leaves the message open for kCont
// frames.
constexpr int kFin = 0x80;
constexpr int kText = 0x1, kCont = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// Text that is not JSON, or whose top level is not an object, throws here and fails the calling
// test.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Covers the answers given before a session exists: 400 for a request that is no valid handshake,
// 403 for a refused origin, 101 for an accepted one.
TEST(WsHandlerRequest, RefusesPlainRequestsAndForeignOrigins) {
    // Captures are set up before the server: its session threads log at any time.
    LogCapture log("hushwarden.ws");
    LiveChannelServer server;
    const std::string port = std::to_string(server.port());
    {
        // A plain GET without any upgrade headers has to get a readable JSON error, not a broken
        // handshake.
        Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
        const auto reply = test::httpCall(session, "GET", "/ws");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"ok":false,"error":"WS upgrade required at /ws"})");
    }
    // The headers of a case are laid over a valid default handshake, so each row shows only what
    // differs from it. An empty list is the default itself.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        bool refusedByGate = false;  // a foreign Host is a remote caller: the access gate answers
    } cases[] = {
        {"no Origin (not a browser)", {}, 101},
        {"Upgrade written WebSocket", {{"Upgrade", "WebSocket"}}, 101},
        {"page of this service", {{"Origin", "http://127.0.0.1:" + port}}, 101},
        {"this service under localhost, other letter case",
         {{"Host", "localhost:" + port}, {"Origin", "http://LocalHost:" + port}},
         101},
        {"secure scheme of this service", {{"Origin", "https://127.0.0.1:" + port}}, 101},
        {"a local development server on another port", {{"Origin", "http://localhost:5173"}}, 403},
        {"a foreign site", {{"Origin", "https://evil.example"}}, 403},
        {"another scheme", {{"Origin", "ftp://127.0.0.1:" + port}}, 403},
        {"a rebinding name matching its own Host",
         {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
         403,
         true},
        {"an opaque origin", {{"Origin", "null"}}, 403},
        {"handshake without a key", {{"Sec-WebSocket-Key", ""}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = RawClient::upgradeHeaders();
        for (const auto& [name, value] : c.headers) {
            // A header that the default handshake already has is overwritten, not sent twice. The
            // row with an empty Sec-WebSocket-Key depends on this: a second header next to the
            // valid key would test something else. Names are compared exactly, so a row must spell
            // them as the defaults do.
            bool replaced = false;
            for (auto& h : headers) {
                if (h.first == name) {
                    h.second = value;
                    replaced = true;
                }
            }
            if (!replaced) headers.emplace_back(name, value);
        }
        // The capture collects lines over all cases, so each case is judged by the growth of the
        // count and not by its total.
        const int refusedBefore = log.count("WS refused: Origin '");
        RawClient client(server.port(), headers);
        EXPECT_EQ(client.status(), c.status);
        // Both refusals carry status 403, and only the body and the log tell them apart. The
        // access gate answers before the origin is looked at, so its refusal must leave the count
        // of origin refusals unchanged.
        if (c.refusedByGate) {
            EXPECT_NE(client.body().find(R"("needsPassword":true)"), std::string::npos);
            EXPECT_EQ(log.count("WS refused: Origin '"), refusedBefore);
        } else if (c.status == 403) {
            EXPECT_EQ(client.body(), R"({"ok":false,"error":"cross-origin WebSocket refused"})");
            EXPECT_EQ(log.count("WS refused: Origin '"), refusedBefore + 1);
        }
        // The status alone shows only that the handshake was accepted; the welcome shows that a
        // session really started behind it.
        if (c.status == 101) {
            EXPECT_TRUE(client.receiveUntil(kText, "session.welcome"));
        }
    }
}

TEST(WsHandlerRequest, OriginAuthorityTable) {
    const struct {
        const char* origin;
        const char* host;
        bool matches;
    } cases[] = {
        {"http://example.org", "example.org", true},
        {"http://example.org:80", "example.org", true},
        {"https://example.org:443", "example.org", true},
        {"https://example.org:80", "example.org", false},
        {"http://example.org:8080", "example.org", false},
        {"http://Example.ORG:9027", "example.org:9027", true},
        {"http://[::1]:9027", "[::1]:9027", true},
        {"ws://example.org", "example.org", false},
        {"http://", "", false},
        {"%%%", "example.org", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WsHandler::originMatchesHost(c.origin, c.host), c.matches) << c.origin;
    }
}

// A socket that listens on IPv6 can report an IPv4 peer in mapped form, ::ffff:a.b.c.d.
// peerAddress takes that back to plain IPv4, so one machine has one spelling; a real IPv6 address
// such as ::1 stays as it is.
TEST(WsHandlerRequest, PeerAddressAndLocality) {
    const Poco::Net::SocketAddress mapped("[::ffff:192.0.2.7]:5000");
    EXPECT_EQ(WsHandler::peerAddress(mapped).toString(), "192.0.2.7");
    EXPECT_EQ(WsHandler::peerAddress(Poco::Net::SocketAddress("[::1]:1")).toString(), "::1");
    EXPECT_TRUE(WsHandler::isLocalAddress(Poco::Net::IPAddress("127.0.0.1")));
    EXPECT_TRUE(WsHandler::isLocalAddress(Poco::Net::IPAddress("::1")));
    EXPECT_FALSE(WsHandler::isLocalAddress(Poco::Net::IPAddress("192.0.2.7")));
}

TEST(WsHandlerSession, WelcomeClientsListAndIdsThatAreNeverReused) {
    LogCapture log("hushwarden.ws");
    LiveChannelServer server;
    auto first = connectClient(server.port());
    const auto list1 = parse(receiveUntil(*first, R"("type":"clients")"));
    EXPECT_EQ(list1->getValue<int>("count"), 1);
    EXPECT_EQ(list1->getArray("clients")->getObject(0)->getValue<std::string>("id"), "1");
    EXPECT_TRUE(list1->getArray("clients")->getObject(0)->getValue<bool>("local"));
    EXPECT_EQ(list1->getArray("clients")->getObject(0)->getValue<std::string>("ip"), "127.0.0.1");
    EXPECT_FALSE(receiveUntil(*first, "session.welcome").empty());

    auto second = connectClient(server.port());
    // The first client hears of the second.
    const auto list2 = parse(receiveUntil(*first, R"("count":2)"));
    EXPECT_EQ(list2->getArray("clients")->getObject(1)->getValue<std::string>("id"), "2");

    first->shutdown();
    second->shutdown();
    // Both clients must be gone before the third connects. With an empty registry, an id derived
    // from the number of open clients would be 1 again; the expected 3 shows that the numbering
    // goes on.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 0; }));
    EXPECT_TRUE(log.waitFor("client left: 127.0.0.1 (#", 2));

    auto third = connectClient(server.port());
    const auto list3 = parse(receiveUntil(*third, R"("type":"clients")"));
    EXPECT_EQ(list3->getArray("clients")->getObject(0)->getValue<std::string>("id"), "3");
}

TEST(WsHandlerSession, BroadcastReachesEveryClientAndRepliesOnlyTheSender) {
    LiveChannelServer server;
    std::vector<std::unique_ptr<Poco::Net::WebSocket>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectClient(server.port()));
    // A client is registered only after its handshake has been answered, so a broadcast sent
    // straight after connecting could miss one. Waiting for all three rules that out.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 3; }));
    server.registry().broadcast(R"({"type":"hushwarden.params","n":7})");
    for (auto& c : clients) EXPECT_FALSE(receiveUntil(*c, R"("n":7)").empty());

    const std::string hello = R"({"type":"hello"})";
    clients[0]->sendFrame(hello.data(), static_cast<int>(hello.size()));
    EXPECT_FALSE(receiveUntil(*clients[0], R"("type":"echo")").empty());
    // The echo has arrived by now, so the dispatch has run and the list can be read without
    // waiting.
    ASSERT_EQ(server.dispatched().size(), 1u);
    EXPECT_EQ(server.dispatched()[0].text, hello);
    // The name recorded for a connection that brought no X-Vantorell-User header.
    EXPECT_EQ(server.dispatched()[0].user, "<anon>");
    // The others get no reply: the next thing they see is the next broadcast.
    server.registry().broadcast(R"({"type":"marker"})");
    // The pattern fits any message, so this takes the very next one. The earlier broadcast has
    // been read already, and an echo sent here by mistake would be queued ahead of the marker and
    // be found.
    EXPECT_EQ(receiveUntil(*clients[1], R"("type")").find("echo"), std::string::npos);
}

// One message is split over three frames with a ping between the first two, which the protocol
// allows for control frames. The ping must be answered at once and must not end up in the joined
// text or break off the message.
TEST(WsHandlerSession, FragmentsReachTheDispatchWholeAndPingsAreAnswered) {
    LiveChannelServer server;
    RawClient client(server.port(), RawClient::upgradeHeaders({{"X-Vantorell-User", "ann"}}));
    ASSERT_EQ(client.status(), 101);
    client.send(kText, R"({"type":"hush)");
    client.send(kFin | kPing, "are you there");
    client.send(kCont, "warden.params");
    client.send(kFin | kCont, R"(.get"})");
    const auto pong = client.receiveUntil(kPong);
    ASSERT_TRUE(pong);
    // A pong has to carry the payload of its ping unchanged.
    EXPECT_EQ(pong->payload, "are you there");
    ASSERT_TRUE(client.receiveUntil(kText, R"("type":"echo")"));
    ASSERT_EQ(server.dispatched().size(), 1u);
    EXPECT_EQ(server.dispatched()[0].text, R"({"type":"hushwarden.params.get"})");
    EXPECT_EQ(server.dispatched()[0].user, "ann");
}

// The limit is 1 MiB for a whole message, however it is framed. Close status 1009 means "message
// too big".
TEST(WsHandlerSession, OversizedMessagesCloseWith1009AndAreNeverDispatched) {
    LiveChannelServer server;
    // Each half is 600 KiB and passes on its own; only the sum of 1200 KiB exceeds the limit of
    // 1024 KiB, so the size must be added up across fragments.
    const std::string half(600 * 1024, 'x');
    // The first two cases send a header that announces a length and no payload after it. The
    // server has to refuse on the announced length alone, since waiting for the data would never
    // end. The 2 GiB, 1 << 31, is also one more than a signed 32-bit integer can hold.
    const struct {
        const char* name;
        std::function<void(RawClient&)> send;
    } cases[] = {
        {"a header announcing 2 GiB",
         [](RawClient& c) { c.sendAll(RawClient::frame(kFin | kText, "", 1ull << 31)); }},
        {"a frame one byte over 1 MiB",
         [](RawClient& c) { c.sendAll(RawClient::frame(kFin | kText, "", (1u << 20) + 1)); }},
        {"fragments adding up to more than 1 MiB",
         [&half](RawClient& c) {
             c.send(kText, half);
             c.send(kFin | kCont, half);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port(), RawClient::upgradeHeaders());
        ASSERT_EQ(client.status(), 101);
        c.send(client);
        const auto close = client.receiveUntil(kClose);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->closeStatus(), 1009);
    }
    // Exactly 1 MiB in fragments still passes.
    RawClient client(server.port(), RawClient::upgradeHeaders());
    // Twice 512 KiB is 1048576 bytes, exactly the limit, which pins the comparison to "more than"
    // and not "at least".
    const std::string part(512 * 1024, 'y');
    client.send(kText, part);
    client.send(kFin | kCont, part);
    ASSERT_TRUE(client.receiveUntil(kText, R"("size":1048576)"));
    // The same server handled the oversized cases, so a count of one also shows that none of them
    // was dispatched.
    EXPECT_EQ(server.dispatched().size(), 1u);
}

// Of a complete frame only nine bytes are sent: two of header, four of masking key and three of
// the ten payload bytes. The session then waits inside a frame, where the shortened frameTimeout
// of 300 ms applies and not the longer limit for a silent client.
TEST(WsHandlerSession, AStallInsideAFrameEndsTheSession) {
    LiveChannelServer::Options options;
    options.live.timings.poll = std::chrono::milliseconds(50);
    options.live.timings.frameTimeout = std::chrono::milliseconds(300);
    LiveChannelServer server(options);
    RawClient client(server.port(), RawClient::upgradeHeaders());
    ASSERT_EQ(client.status(), 101);
    // Without this wait the later check for zero clients could succeed before the session was ever
    // counted.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 1; }));
    // A header for ten bytes, then three of them, then nothing.
    client.sendAll(RawClient::frame(kFin | kText, "abcdefghij").substr(0, 2 + 4 + 3));
    // The client keeps its socket open, so the count can fall to zero only because the server
    // ended the session.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 0; }));
    EXPECT_TRUE(server.dispatched().empty());
    // The connection is cut: whatever is still queued, it ends without a close frame.
    while (auto frame = client.receive()) EXPECT_NE(frame->opcode(), kClose);
}

// The idle times follow a clock moved by hand, so 84 seconds pass without real waiting. Each round
// adds 21 s, just over the ping interval: the totals are 21, 42, 63 and 84, and the 60 s limit is
// crossed in round 3.
TEST(WsHandlerSession, PingsEveryTwentySecondsAndDropsAfterSixtySilentSeconds) {
    test::ManualSteadyClock clock;
    LiveChannelServer::Options options;
    options.live.timings.poll = std::chrono::milliseconds(20);
    options.live.now = clock.function();
    LogCapture log("hushwarden.ws");
    LiveChannelServer server(options);

    RawClient silent(server.port(), RawClient::upgradeHeaders());
    // Registered after its handshake answer: wait, so that it is #1.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 1; }));
    RawClient answering(server.port(), RawClient::upgradeHeaders());
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 2; }));

    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        clock.advance(std::chrono::seconds(21));
        const auto ping = answering.receiveUntil(kPing);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->payload, "df");
        // The pong counts as a sign of life and restarts this client's 60 s; without it the client
        // would be dropped in round 3 like the silent one.
        answering.send(kFin | kPong, ping->payload);
        if (round < 3) {
            // Not yet 60 s since the silent one's last frame (the handshake).
            ASSERT_TRUE(silent.receiveUntil(kPing));
        }
        // At 63 s the silent client is due to be dropped. Waiting for the log line here, before
        // the clock moves on, ties the drop to this round.
        if (round == 3) {
            ASSERT_TRUE(log.waitFor("dropped: silent"));
        }
    }
    // 84 s later: the silent client was dropped without a close frame, the other stays.
    EXPECT_TRUE(log.has("client 127.0.0.1 (#1) dropped: silent for 60 s (1 open)"));
    while (auto frame = silent.receive()) EXPECT_NE(frame->opcode(), kClose);
    EXPECT_EQ(server.registry().clientCount(), 1u);
    EXPECT_NE(server.registry().clientsJson(false).find(R"("id":"2")"), std::string::npos);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A server listening on every address of a private network namespace: a client on the
// namespace's own address is a browser on another machine, one on 127.0.0.1 is this machine.
LiveChannelServer::Options inNamespace(const test::NetNamespace& ns) {
    LiveChannelServer::Options options;
    options.bindAddress = "0.0.0.0";
    // The options keep only a pointer, so the namespace must outlive them. The tests declare it
    // before the server, which is therefore destroyed first.
    options.netNamespace = &ns;
    return options;
}

// An empty token adds no cookie at all, which makes the request one without a login. The headers
// are taken by value, so the caller's list is not changed.
Headers withCookie(const std::string& token, Headers headers = {}) {
    if (!token.empty()) headers.emplace_back("Cookie", "hushwarden_session=" + token);
    return headers;
}

// One HTTP request from `from` to `to`; the status of the reply.
int httpStatus(const std::string& from, const std::string& to, int port, const std::string& method,
               const std::string& path, const std::string& body, const Headers& headers = {}) {
    test::RawHttpClient client(from, to, port, std::chrono::seconds(60));
    // Zero is no HTTP status, so a failed connection fails the caller's comparison with 200.
    if (!client.connected()) return 0;
    // The request is written by hand, with Host naming the address and port actually connected to.
    // "Connection: close" asks the server to end the connection after this one reply.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + to + ":" +
                          std::to_string(port) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    client.send(request);
    return test::RawHttpClient::status(client.readReply());
}

// Whether the live session still answers: a message sent now comes back echoed.
bool answers(RawClient& client) {
    // False when no echo arrives, for instance because the session was closed. An unread echo of
    // an earlier message would match as well, so each connection is asked only once.
    client.send(kFin | kText, R"({"type":"ping"})");
    return client.receiveUntil(kText, R"("type":"echo")").has_value();
}

// Checks that a session cookie lets a browser use names the service cannot know, such as a proxy's
// public name, while Origin must still agree with Host. Without a cookie, the same names lead to
// 401.
TEST(WsHandlerAccess, ALoggedInBrowserMayNameTheServiceHoweverItReachesIt) {
    test::NetNamespace ns(25);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    LogCapture log("hushwarden.ws");
    LiveChannelServer server(inNamespace(ns));
    ASSERT_TRUE(server.auth().setPassword("pw"));
    const std::string token = server.auth().newSession();
    const std::string port = std::to_string(server.port());
    const std::string remote = ns.address();
    // "from" is the address the client connects from and decides whether it counts as this
    // machine; "host" and "origin" are what the browser claims. The port forward rows show why
    // both matter: the caller is on loopback, yet port 8080 is not the service's own, so a session
    // is needed.
    const struct {
        const char* name;
        std::string from;
        std::string host;
        std::string origin;
        bool session;
        int status;
    } cases[] = {
        {"a host name of this machine", remote, "studio-pc:" + port, "http://studio-pc:" + port,
         true, 101},
        {"its address", remote, remote + ":" + port, "http://" + remote + ":" + port, true, 101},
        {"a reverse proxy's public name", remote, "hush.example.org", "https://hush.example.org",
         true, 101},
        {"a port forward arriving over loopback", "127.0.0.1", "localhost:8080",
         "http://localhost:8080", true, 101},
        {"this machine's own page", "127.0.0.1", "127.0.0.1:" + port, "http://127.0.0.1:" + port,
         false, 101},
        // Origin equal to Host stays the rule for a logged-in browser.
        {"a page of another site", remote, "studio-pc:" + port, "http://evil.example", true, 403},
        // Without a session only this machine's own names are trusted: the gate asks to log in.
        {"a host name without a session", remote, "studio-pc:" + port, "http://studio-pc:" + port,
         false, 401},
        {"a port forward without a session", "127.0.0.1", "localhost:8080", "http://localhost:8080",
         false, 401},
    };
    // The addresses used here exist only in the namespace, so the sockets have to be opened from
    // inside it.
    ns.runInside([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const int refusedBefore = log.count("WS refused: Origin '");
            RawClient client(
                c.from, server.port(),
                RawClient::upgradeHeaders(
                    withCookie(c.session ? token : "", {{"Host", c.host}, {"Origin", c.origin}})));
            EXPECT_EQ(client.status(), c.status);
            if (c.status == 101) {
                EXPECT_TRUE(client.receiveUntil(kText, "session.welcome"));
            } else if (c.status == 403) {
                EXPECT_EQ(client.body(),
                          R"({"ok":false,"error":"cross-origin WebSocket refused"})");
                EXPECT_EQ(log.count("WS refused: Origin '"), refusedBefore + 1);
            } else {
                // needsPassword is false because a password has been set and only the login is
                // lacking. In the test of foreign origins, where none was set, the gate answers
                // true.
                EXPECT_EQ(client.body(),
                          R"({"error":"login required","needsPassword":false,"ok":false})");
            }
        }
    });
}

// Logging out ends one login and must leave the others alone; a new or cleared password ends them
// all. The live connections have to follow at once, not at their next request.
TEST(WsHandlerAccess, EndingALoginClosesTheLiveSessionsThatRelyOnIt) {
    test::NetNamespace ns(26);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    LiveChannelServer server(inNamespace(ns));
    const int port = server.port();
    const std::string remote = ns.address();
    const struct {
        const char* name;
        bool fromThisBrowser;  // the request carries browser A's session (else: from this machine)
        std::string path;
        std::string body;
        bool closesB;  // browser B, logged in with a session of its own
    } cases[] = {
        {"A logs out", true, "/api/logout", "{}", false},
        {"the password is changed", false, "/api/password", R"({"password":"password-2"})", true},
        {"the password is cleared", false, "/api/password", R"({"password":""})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because the case before may have changed or cleared it. The
        // sessions are new for the same reason: earlier ones have been ended.
        ASSERT_TRUE(server.auth().setPassword("pw"));
        const std::string a = server.auth().newSession();
        const std::string b = server.auth().newSession();
        ns.runInside([&] {
            RawClient browserA(remote, port, RawClient::upgradeHeaders(withCookie(a)));
            RawClient browserB(remote, port, RawClient::upgradeHeaders(withCookie(b)));
            RawClient local("127.0.0.1", port, RawClient::upgradeHeaders());
            // All three sessions must be running before the login is ended, or a close could be
            // missed. A failing ASSERT in this lambda leaves only the lambda; the test itself goes
            // on after runInside.
            for (RawClient* client : {&browserA, &browserB, &local}) {
                ASSERT_EQ(client->status(), 101);
                ASSERT_TRUE(client->receiveUntil(kText, "session.welcome"));
            }
            // The logout has to carry A's cookie, as it ends the session it is sent with. The
            // password requests come from this machine over loopback and need no login.
            const int status =
                c.fromThisBrowser
                    ? httpStatus(remote, remote, port, "POST", c.path, c.body, withCookie(a))
                    : httpStatus("127.0.0.1", "127.0.0.1", port, "POST", c.path, c.body);
            EXPECT_EQ(status, 200);

            // A's live session is closed by the service at once, with a normal close.
            const auto closeA = browserA.receiveUntil(kClose);
            ASSERT_TRUE(closeA.has_value());
            // 1000 is the normal close, unlike the stalled or silent client, whose connection is
            // cut without a close frame.
            EXPECT_EQ(closeA->closeStatus(), 1000);
            if (c.closesB) {
                const auto closeB = browserB.receiveUntil(kClose);
                ASSERT_TRUE(closeB.has_value());
                EXPECT_EQ(closeB->closeStatus(), 1000);
            } else {
                EXPECT_TRUE(answers(browserB));
            }
            // This machine's own tab needs no login: it stays.
            EXPECT_TRUE(answers(local));
        });
        // The clients of this case are destroyed with the lambda. Waiting for the empty registry
        // keeps their sessions from running on into the next case.
        ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 0; }));
    }
}

TEST(WsHandlerAccess, AViewerSessionReadsButChangesNothing) {
    LiveChannelServer server;
    // A missing role header leaves full rights. Once the header is there, only admin, in any
    // letter case, may change something; an empty value is treated as a viewer and not as missing.
    const struct {
        const char* name;
        Headers headers;
        bool viewer;
    } cases[] = {
        {"no role header", {}, false},
        {"admin, any letter case", {{"X-Vantorell-Role", "Admin"}}, false},
        {"viewer", {{"X-Vantorell-Role", "viewer"}}, true},
        {"an empty role", {{"X-Vantorell-Role", ""}}, true},
    };
    const std::vector<std::string> reads = {R"({"type":"ping"})",
                                            R"({"type":"hushwarden.params.snapshot.request"})",
                                            R"({"type":"hushwarden.layout.request"})"};
    const std::vector<std::string> changes = {
        R"({"type":"hushwarden.params.set","kind":"comp","key":"ratio","value":4})",
        R"({"type":"hushwarden.bypass.set","bypassed":true})",
        R"({"type":"hushwarden.preset.delete","name":"mine"})",
        R"({"type":"hushwarden.layout.save","json":"{}"})"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of dispatched messages grows over all cases, so this case looks only at the
        // entries from here on.
        const std::size_t before = server.dispatched().size();
        RawClient client(server.port(), RawClient::upgradeHeaders(c.headers));
        ASSERT_EQ(client.status(), 101);
        // The changes go first and the reads last, so that the last read can serve as the end mark
        // for everything sent before it.
        for (const auto& text : changes) client.send(kFin | kText, text);
        for (const auto& text : reads) client.send(kFin | kText, text);
        // Messages are handled in order: once the last read is dispatched, every change before
        // it has been dispatched or refused.
        std::vector<std::string> got;
        ASSERT_TRUE(eventually([&] {
            // The condition is evaluated repeatedly until it holds, so the list is rebuilt on each
            // try; otherwise entries would pile up twice.
            got.clear();
            const auto all = server.dispatched();
            for (std::size_t i = before; i < all.size(); ++i) got.push_back(all[i].text);
            return !got.empty() && got.back() == reads.back();
        }));
        // A viewer's four changes must be missing, which leaves the three reads. Other sessions
        // get all seven messages, in the order they were sent.
        std::vector<std::string> expected = c.viewer ? reads : changes;
        if (!c.viewer) expected.insert(expected.end(), reads.begin(), reads.end());
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
