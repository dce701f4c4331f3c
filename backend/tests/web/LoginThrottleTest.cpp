#include "web/LoginThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/NetNamespace.h"
#include "support/RawHttpClient.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawHttpClient;

// A throttle on a clock the test moves by hand.
struct SimulatedThrottle {
    LoginThrottle::Clock::time_point now{};
    LoginThrottle throttle;
    explicit SimulatedThrottle(LoginThrottle::Policy policy = {})
        : throttle(policy, [this] { return now; }) {}
};

TEST(LoginThrottle, WaitGrowsAfterTheFreeAttemptsAndIsCapped) {
    SimulatedThrottle s;
    // Attempts at the given time since the start: allowed, or refused with this Retry-After.
    const struct {
        std::chrono::milliseconds at;
        bool allowed;
        int retryAfterS;
    } cases[] = {
        {0ms, true, 0},     {0ms, true, 0},    {0ms, true, 0},
        {0ms, true, 0},     {0ms, true, 0},     // five free attempts, even all at once
        {0ms, true, 0},                         // the sixth starts a wait of 1 s
        {500ms, false, 1},                      // inside the wait: refused, not counted
        {1000ms, true, 0},                      // the seventh starts 2 s
        {2999ms, false, 1}, {3000ms, true, 0},  // then 4 s
        {6500ms, false, 1}, {7000ms, true, 0},  // then 8 s
        {7000ms, false, 8},
    };
    for (const auto& c : cases) {
        s.now = LoginThrottle::Clock::time_point{} + c.at;
        const auto d = s.throttle.begin("10.0.0.9");
        EXPECT_EQ(d.allowed, c.allowed) << "at " << c.at.count() << " ms";
        EXPECT_EQ(d.retryAfter.count(), c.retryAfterS) << "at " << c.at.count() << " ms";
    }
    // The doubling stops at the cap.
    EXPECT_EQ(s.throttle.waitAfter(5), 0ms);
    EXPECT_EQ(s.throttle.waitAfter(6), 1000ms);
    EXPECT_EQ(s.throttle.waitAfter(12), 60000ms);
    EXPECT_EQ(s.throttle.waitAfter(1000), 60000ms);
}

TEST(LoginThrottle, PeersAreIndependentAndSuccessOrQuietForgets) {
    SimulatedThrottle s;
    for (int i = 0; i < 6; ++i) s.throttle.begin("10.0.0.9");
    EXPECT_FALSE(s.throttle.begin("10.0.0.9").allowed);
    EXPECT_TRUE(s.throttle.begin("10.0.0.10").allowed);  // another machine is not slowed

    s.throttle.succeeded("10.0.0.9");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.throttle.begin("10.0.0.9").allowed);

    // A peer quiet for the forget time starts afresh, even in the middle of a long wait.
    for (int i = 0; i < 20; ++i) {
        s.now += 60s;
        s.throttle.begin("10.0.0.11");
    }
    EXPECT_FALSE(s.throttle.begin("10.0.0.11").allowed);
    s.now += 15min;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.throttle.begin("10.0.0.11").allowed);
}

TEST(LoginThrottle, RecordsStayBoundedUnderManyAddresses) {
    LoginThrottle::Policy policy;
    policy.maxPeers = 64;
    SimulatedThrottle s(policy);
    for (int i = 0; i < 6; ++i) s.throttle.begin("10.0.0.1");  // waiting, most recent
    for (int i = 0; i < 1000; ++i) {
        s.throttle.begin("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    }
    EXPECT_LE(s.throttle.peerCount(), 64u);
}

// A server inside a private network namespace, listening on every address there, so that
// clients reach it from the namespace's own address, from a second one, and over loopback.
class ThrottledServer {
  public:
    explicit ThrottledServer(const test::NetNamespace& ns, LoginThrottle::Policy policy = {})
        : auth_(policy) {
        dir_ = fs::temp_directory_path() / ("hw-throttle-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auth_.initialise((dir_ / "ui_password.dat").string());
        auth_.setPassword("s3cret");
        WebServices services;
        services.auth = &auth_;
        services.auditFailedLogin = [this](const std::string& peer) {
            std::lock_guard<std::mutex> lock(mutex_);
            audited_.push_back(peer);
        };
        server_ = std::make_unique<WebServer>("0.0.0.0", 0, 0, 0, services);
        ns.runInside([&] { server_->start(); });
    }
    ~ThrottledServer() {
        server_->stop();
        fs::remove_all(dir_);
    }
    int port() const { return server_->boundPort(); }
    std::vector<std::string> audited() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return audited_;
    }

  private:
    fs::path dir_;
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
    mutable std::mutex mutex_;
    std::vector<std::string> audited_;
};

// One login attempt: the status, and the Retry-After header's value ("" when absent).
struct Attempt {
    int status = 0;
    std::string retryAfter;
};
Attempt login(const std::string& from, const std::string& to, int port, const std::string& password,
              const std::string& host = "") {
    // A password check takes a while on a busy machine; the bound only guards against a hang.
    RawHttpClient client(from, to, port, 60s);
    if (!client.connected()) return {};
    client.send(RawHttpClient::request("POST", "/api/login",
                                       (host.empty() ? to : host) + ":" + std::to_string(port),
                                       R"({"password":")" + password + R"("})"));
    const std::string reply = client.readReply();
    Attempt a{RawHttpClient::status(reply), ""};
    const auto at = reply.find("Retry-After: ");
    if (at != std::string::npos)
        a.retryAfter = reply.substr(at + 13, reply.find('\r', at) - at - 13);
    return a;
}

TEST(LoginThrottleServed, AGuessingPeerWaitsWhileOthersAndTheLocalUserDoNot) {
    test::NetNamespace ns(21);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    const std::string other = ns.addAddress(2);
    ASSERT_FALSE(other.empty());
    test::LogCapture log("hushwarden.auth");
    // A first wait that no run of the checks below can outlast: each is a full password hash,
    // and fourteen of them under AddressSanitizer on a busy machine took over 90 s, so a wait
    // of 30 s ran out before the last check that it still held.
    LoginThrottle::Policy policy;
    policy.firstWait = 1h;
    policy.maxWait = 1h;
    policy.forgetAfter = 2h;
    ThrottledServer served(ns, policy);
    const int port = served.port();

    ns.runInside([&] {
        const std::string guesser = ns.address();
        for (int i = 1; i <= 6; ++i) {
            EXPECT_EQ(login(guesser, guesser, port, "guess" + std::to_string(i)).status, 401) << i;
        }
        // The seventh comes inside the wait the sixth started: refused unchecked (even the
        // right password), with the time to wait.
        const Attempt refused = login(guesser, guesser, port, "s3cret");
        EXPECT_EQ(refused.status, 429);
        EXPECT_GE(std::atoi(refused.retryAfter.c_str()), 1);
        EXPECT_LE(std::atoi(refused.retryAfter.c_str()), 3600);

        // Another machine and the local user are not slowed down at all.
        EXPECT_EQ(login(other, guesser, port, "wrong").status, 401);
        EXPECT_EQ(login(other, guesser, port, "s3cret").status, 200);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(login("127.0.0.1", "127.0.0.1", port, "wrong").status, 401) << i;
        }
        EXPECT_EQ(login("127.0.0.1", "127.0.0.1", port, "s3cret").status, 200);
        EXPECT_EQ(login(guesser, guesser, port, "guess").status, 429);  // still waiting
    });

    // Every wrong password is audited with the peer's address and logged without the secret.
    const auto audited = served.audited();
    int fromGuesser = 0;
    for (const auto& peer : audited) fromGuesser += peer == ns.address() ? 1 : 0;
    EXPECT_EQ(fromGuesser, 6);
    EXPECT_EQ(audited.size(), 6u + 1u + 7u);
    EXPECT_EQ(log.count("failed UI login from " + ns.address() + ":"), 6);
    EXPECT_EQ(log.text().find("guess"), std::string::npos);
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
}

// How many passwords a peer can try in a few seconds over eight parallel connections, with and
// without the throttle. The figure is printed; the test checks only that the throttled peer's
// checked guesses stay within what the waits allow.
TEST(LoginThrottleServed, ParallelGuessingIsBoundedByTheWaits) {
    test::NetNamespace ns(22);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    const auto run = [&](LoginThrottle::Policy policy, std::chrono::seconds span) {
        ThrottledServer served(ns, policy);
        std::atomic<int> checked{0}, refused{0};
        const auto end = std::chrono::steady_clock::now() + span;
        std::vector<std::thread> guessers;
        for (int t = 0; t < 8; ++t) {
            guessers.emplace_back([&] {
                ns.runInside([&] {
                    while (std::chrono::steady_clock::now() < end) {
                        const int status =
                            login(ns.address(), ns.address(), served.port(), "x").status;
                        if (status == 401) ++checked;
                        if (status == 429) ++refused;
                    }
                });
            });
        }
        for (auto& g : guessers) g.join();
        return std::pair<int, int>(checked.load(), refused.load());
    };
    constexpr auto kSpan = 6s;
    LoginThrottle::Policy unthrottled;
    unthrottled.freeAttempts = 1 << 30;
    const auto [freeChecked, freeRefused] = run(unthrottled, kSpan);
    const auto [checked, refused] = run(LoginThrottle::Policy{}, kSpan);
    std::printf(
        "guesses checked in %llds over 8 connections: %d unthrottled (%.1f/s), %d "
        "throttled (%.1f/s, %d refused with 429)\n",
        static_cast<long long>(kSpan.count()), freeChecked,
        freeChecked / static_cast<double>(kSpan.count()), checked,
        checked / static_cast<double>(kSpan.count()), refused);
    EXPECT_EQ(freeRefused, 0);
    // Five free, then one each after waits of 1, 2 and 4 s: at most 8 within 6 s (one more
    // for an attempt that began at the very edge of a wait).
    EXPECT_LE(checked, 9);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vantorell::hushwarden
