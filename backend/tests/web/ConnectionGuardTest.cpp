#include "web/ConnectionGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/NetNamespace.h"
#include "support/RawHttpClient.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;

// A server inside a private network namespace on every address there, with a short header
// deadline so that the test need not wait long for it.
class GuardedServer {
  public:
    GuardedServer(const test::NetNamespace& ns, ConnectionGuard::Limits limits) {
        auth_.initialise("");
        WebServices services;
        services.auth = &auth_;
        server_ = std::make_unique<WebServer>("0.0.0.0", 0, WebServer::kMinThreads, 0, services);
        server_->setConnectionLimits(limits);
        ns.runInside([&] { server_->start(); });
    }
    ~GuardedServer() { server_->stop(); }
    int port() const { return server_->boundPort(); }
    const ConnectionGuard& guard() const { return *server_->connectionGuard(); }

  private:
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
};

// GET /api/me from `from`: the status, 0 when no reply came.
int askMe(const std::string& from, const std::string& to, int port) {
    RawHttpClient client(from, to, port, 10s);
    if (!client.connected()) return 0;
    client.send(RawHttpClient::request("GET", "/api/me", to + ":" + std::to_string(port)));
    return RawHttpClient::status(client.readReply());
}

TEST(ConnectionGuardServed, HalfSentRequestsFromOnePeerLockOutNoOne) {
    test::NetNamespace ns(23);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    const std::string other = ns.addAddress(2);
    ASSERT_FALSE(other.empty());
    ConnectionGuard::Limits limits;
    limits.headerDeadline = 5s;
    GuardedServer served(ns, limits);
    const int port = served.port();
    const std::string attacker = ns.address();

    ns.runInside([&] {
        // 300 requests from one address, each stopped in the middle of its header.
        std::vector<std::unique_ptr<RawHttpClient>> held;
        for (int i = 0; i < 300; ++i) {
            auto client = std::make_unique<RawHttpClient>(attacker, attacker, port, 10s);
            if (client->connected()) client->send("GET /api/me HTTP/1.1\r\nHost: ");
            held.push_back(std::move(client));
        }
        // Only the peer's share is ever open; the rest were closed on arrival (or, on a slow
        // machine, cut off at their deadline before the last ones arrived).
        const auto accounted = [&] {
            const ConnectionGuard& g = served.guard();
            return g.refusedConnections() + g.cutOffConnections() +
                   static_cast<std::size_t>(g.openConnections(attacker));
        };
        EXPECT_TRUE(test::eventually([&] { return accounted() == 300u; }, 20s));
        EXPECT_LE(served.guard().openConnections(attacker), limits.perPeer);
        EXPECT_GE(served.guard().refusedConnections(), 300u - 2u * limits.perPeer);

        // Another machine and the local user are answered meanwhile.
        EXPECT_EQ(askMe(other, attacker, port), 200);
        EXPECT_EQ(askMe("127.0.0.1", "127.0.0.1", port), 200);

        // Trickling one byte at a time does not keep a header alive past its deadline.
        std::atomic<bool> trickle{true};
        std::thread trickler([&] {
            while (trickle) {
                for (auto& client : held) client->send("x");
                std::this_thread::sleep_for(200ms);  // the pace of the slow client itself
            }
        });
        EXPECT_TRUE(
            test::eventually([&] { return served.guard().openConnections(attacker) == 0; }, 15s));
        trickle = false;
        trickler.join();
        EXPECT_GE(served.guard().cutOffConnections(), static_cast<std::size_t>(limits.perPeer));
        // The peer itself is served again once its slow connections are gone.
        EXPECT_EQ(askMe(attacker, attacker, port), 200);
    });
}

TEST(ConnectionGuardServed, IdleKeptAliveConnectionsAreBoundedAndTheReserveHolds) {
    test::NetNamespace ns(24);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    ConnectionGuard::Limits limits;
    limits.perPeer = 64;  // one peer may now take every thread it is allowed
    GuardedServer served(ns, limits);
    const int port = served.port();
    const std::string peer = ns.address();

    ns.runInside([&] {
        // Connections that finished one request and stay open, each holding a worker thread.
        std::vector<std::unique_ptr<RawHttpClient>> idle;
        int answered = 0;
        for (int i = 0; i < 40; ++i) {
            auto client = std::make_unique<RawHttpClient>(peer, peer, port, 10s);
            client->send("GET /api/me HTTP/1.1\r\nHost: " + peer + ":" + std::to_string(port) +
                         "\r\n\r\n");
            if (RawHttpClient::status(client->readReply()) == 200) ++answered;
            idle.push_back(std::move(client));
        }
        // Remote connections stop short of the threads kept for the local user.
        EXPECT_EQ(answered, WebServer::kMinThreads - limits.loopbackReserve);
        EXPECT_EQ(served.guard().openConnections(peer),
                  WebServer::kMinThreads - limits.loopbackReserve);
        EXPECT_EQ(askMe("127.0.0.1", "127.0.0.1", port), 200);
    });
}

}  // namespace
}  // namespace vantorell::hushwarden
