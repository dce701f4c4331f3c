/*
 * Exercises the client registry end to end, mostly over real WebSocket connections to a server
 * started inside each test. Messages go in through the registry's broadcast, and the tests judge
 * the result by what clients receive, by the client count and by the JSON client list. Delivery
 * happens on other threads, so conditions are polled until they hold instead of being checked
 * once. The last case uses a registry alone, with no server or clients.
 */
#include "live/ClientRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "support/Eventually.h"
#include "support/LiveChannelServer.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using test::connectClient;
using test::eventually;
using test::LiveChannelServer;
using test::LogCapture;
using test::RawClient;

constexpr int kText = 0x1;

// Reads text frames on its own thread and counts ticks and state documents.
class CountingReader {
  public:
    explicit CountingReader(Poco::UInt16 port) : socket_(connectClient(port)) {
        thread_ = std::thread([this] {
            Poco::Buffer<char> buffer(0);
            for (;;) {
                // Poco appends the payload to the buffer, so without this reset the text built
                // from begin() would show the first frame again.
                buffer.resize(0);
                int flags = 0;
                int n = 0;
                try {
                    n = socket_->receiveFrame(buffer, flags);
                } catch (...) {
                    return;
                }
                // Zero bytes with zero flags means the peer closed the connection; an empty frame
                // still has flags set and is passed over.
                if (n <= 0 && flags == 0) return;
                const std::string text(buffer.begin(), static_cast<std::size_t>(n));
                if (text.find(R"("type":"tick")") != std::string::npos) ticks_.fetch_add(1);
                if (text.find(R"("type":"state")") != std::string::npos) states_.fetch_add(1);
                if (text.find(R"("type":"end")") != std::string::npos) return;
            }
        });
    }
    ~CountingReader() {
        // An exception must not leave the destructor or skip the join, because destroying a
        // joinable std::thread terminates the process.
        try {
            socket_->shutdown();
        } catch (...) {
        }
        thread_.join();
    }
    int ticks() const { return ticks_.load(); }
    int states() const { return states_.load(); }

  private:
    std::unique_ptr<Poco::Net::WebSocket> socket_;
    // Written by the reader thread while the test thread polls it, hence atomic.
    std::atomic<int> ticks_{0};
    std::atomic<int> states_{0};
    std::thread thread_;
};

TEST(ClientRegistryFanout, AClientThatNeverReadsLosesOnlyTicksAndHoldsUpNoOne) {
    LiveChannelServer::Options options;
    options.limits.queueLimit = 16;
    options.limits.sendTimeout = std::chrono::seconds(120);  // slow, not yet given up
    LiveChannelServer server(options);
    // A small receive window so that its socket fills quickly.
    RawClient slow(server.port(), RawClient::upgradeHeaders(), 4096);
    ASSERT_EQ(slow.status(), 101);
    std::vector<std::unique_ptr<CountingReader>> readers;
    for (int i = 0; i < 15; ++i) readers.push_back(std::make_unique<CountingReader>(server.port()));
    // 15 readers and the slow client make 16; broadcasting earlier could miss a client that is not
    // yet registered.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 16; }));

    const std::string padding(32 * 1024, 'p');
    // 300 ticks of 32 KiB come to over 9 MiB, far beyond the slow client's 4096-byte window and a
    // queue of 16.
    constexpr int kTicks = 300;
    int states = 0;
    for (int i = 1; i <= kTicks; ++i) {
        server.registry().broadcast(R"({"type":"tick","pad":")" + padding + "\"}", true);
        // Fires at 50, 100 and so on up to 300, so 6 state documents go out, which is below the
        // queue limit of 16.
        if (i % 50 == 0) {
            server.registry().broadcast(R"({"type":"state","n":)" + std::to_string(i) + "}");
            ++states;
        }
        // Every reading client takes each tick before the next goes out.
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : readers) {
                if (r->ticks() < i) return false;
            }
            return true;
        })) << "tick "
            << i;
    }
    for (const auto& r : readers) {
        EXPECT_EQ(r->ticks(), kTicks);
        // The pacing above waits for ticks only, and the last state document follows the last
        // tick, so it needs its own wait.
        ASSERT_TRUE(eventually([&] { return r->states() == states; }));
    }

    // Now the slow client reads what reached it: every state document, in order, and only
    // some of the ticks.
    server.registry().broadcast(R"({"type":"end"})");
    int ticks = 0;
    std::vector<std::string> seen;
    while (auto frame = slow.receive()) {
        if (frame->opcode() != kText) continue;
        if (frame->payload.find(R"("type":"tick")") != std::string::npos) ++ticks;
        if (frame->payload.find(R"("type":"state")") != std::string::npos) {
            seen.push_back(frame->payload);
        }
        if (frame->payload.find(R"("type":"end")") != std::string::npos) break;
    }
    EXPECT_LT(ticks, kTicks);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(states));
    for (int k = 0; k < states; ++k) {
        // For k = 0 this looks for 50 and for k = 5 it looks for 300, which checks order as well
        // as presence.
        EXPECT_NE(seen[k].find(R"("n":)" + std::to_string((k + 1) * 50)), std::string::npos);
    }
}

TEST(ClientRegistryFanout, AClientStuckPastTheSendTimeoutIsDisconnected) {
    LiveChannelServer::Options options;
    options.limits.queueLimit = 16;
    options.limits.sendTimeout = std::chrono::milliseconds(300);
    LogCapture log("hushwarden.ws");
    LiveChannelServer server(options);
    RawClient slow(server.port(), RawClient::upgradeHeaders(), 4096);
    ASSERT_EQ(slow.status(), 101);
    auto reader = std::make_unique<CountingReader>(server.port());
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 2; }));
    const std::string padding(64 * 1024, 'p');
    int sent = 0;
    // Each poll sends another 64 KiB tick, so pressure builds until the count falls from 2 to 1.
    // How many it takes depends on socket buffering, so the number sent is only checked to be
    // positive.
    ASSERT_TRUE(eventually([&] {
        server.registry().broadcast(R"({"type":"tick","pad":")" + padding + "\"}", true);
        ++sent;
        return server.registry().clientCount() == 1;
    }));
    EXPECT_TRUE(log.waitFor("client 127.0.0.1 (#1) dropped: not reading"));
    // The slow client connected first and is #1 in the log, so the one still listed must be the
    // reader, with id 2.
    EXPECT_NE(server.registry().clientsJson(false).find(R"("id":"2")"), std::string::npos);
    EXPECT_GT(sent, 0);
}

TEST(ClientRegistryConcurrency, ConnectsDisconnectsAndBroadcastsAtOnce) {
    LiveChannelServer server;
    std::atomic<bool> stop{false};
    std::thread broadcaster([&] {
        for (int round = 0; !stop.load(); ++round) {
            server.registry().broadcast(R"({"type":"hushwarden.meters.tick"})", true);
            // State documents are rarer than ticks: a client that cannot take one is
            // disconnected, and that is not what this test is about.
            if (round % 50 == 0) server.registry().broadcast(R"({"type":"hushwarden.params"})");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread lister([&] {
        while (!stop.load()) {
            const std::string list = server.registry().clientsJson(false);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(list.rfind(R"({"clients":[)", 0), 0u) << list;
            // Local clients are never disconnected from the REST side.
            EXPECT_NE(server.registry().disconnectClient("1").outcome,
                      ClientRegistry::Outcome::Removed);
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                auto socket = connectClient(server.port());
                // Waiting for the welcome makes sure the server has taken up the connection before
                // it is closed again.
                EXPECT_FALSE(test::receiveUntil(*socket, "session.welcome").empty());
                socket->shutdown();
            }
        });
    }
    for (auto& c : clients) c.join();
    // Checked while the broadcaster and lister still run, so the last removals also compete with
    // them.
    ASSERT_TRUE(eventually([&] { return server.registry().clientCount() == 0; }));
    stop.store(true);
    broadcaster.join();
    lister.join();

    // 32 connections had 32 distinct ids; the next one gets 33.
    auto last = connectClient(server.port());
    const std::string list = test::receiveUntil(*last, R"("type":"clients")");
    EXPECT_NE(list.find(R"("id":"33")"), std::string::npos) << list;
}

TEST(ClientRegistryList, FallbackAndOrderOfTheDocument) {
    ClientRegistry registry;
    // Comparing whole strings fixes the member order too: clients, count, type. Passing true adds
    // the type member.
    EXPECT_EQ(registry.clientsJson(true), R"({"clients":[],"count":0,"type":"clients"})");
    EXPECT_EQ(registry.clientsJson(false), R"({"clients":[],"count":0})");
    EXPECT_EQ(registry.disconnectClient("1").outcome, ClientRegistry::Outcome::NotFound);
    registry.broadcast("nobody listens");  // returns with no clients
}

}  // namespace
}  // namespace vantorell::hushwarden
