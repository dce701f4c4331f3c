// The audio server dies under the running service: JACK is killed (SIGKILL) and started again
// while eight instances stream on it and a browser watches the live channel. Every instance must
// stream again within 7 s of the restart, the browser must stay connected and keep receiving
// meter ticks, and the process must live on.
//
// The ctest form kills the server twice and starts it again at once; HUSHWARDEN_JACK_KILLS=<n>
// asks for more kills.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "Poco/Buffer.h"
#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/WebSocket.h"
#include "support/Eventually.h"
#include "support/HttpCall.h"
#include "support/JackServer.h"
#include "support/ServiceProcess.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ExeFolder;
using test::freeLoopbackPort;
using test::ServiceProcess;

constexpr int kInstances = 8;

int killCount() {
    const char* text = std::getenv("HUSHWARDEN_JACK_KILLS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 2;
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// How long the server stays away before it is started again: none unless
// HUSHWARDEN_JACK_RESTART_DELAY_MS asks for a pause.
std::chrono::milliseconds restartDelay() {
    const char* text = std::getenv("HUSHWARDEN_JACK_RESTART_DELAY_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atoi(text) : 0);
}

// How many instances GET /api/streaming reports as running; -1 when the service does not answer.
int runningInstances(Poco::UInt16 port) {
    try {
        Poco::Net::HTTPClientSession http("127.0.0.1", port);
        http.setTimeout(Poco::Timespan(5, 0));
        const auto reply = test::httpCall(http, "GET", "/api/streaming");
        if (reply.status != 200) return -1;
        const auto doc = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        const auto instances = doc->getArray("instances");
        int running = 0;
        for (std::size_t i = 0; i < instances->size(); ++i) {
            running += instances->getObject(i)->getValue<bool>("running") ? 1 : 0;
        }
        return running;
    } catch (const Poco::Exception&) {
        return -1;
    }
}

// How many of the service's instances have their ports on the current JACK server: a stream that
// went down with the old server has none there until the watchdog has reopened it.
int instancesOnServer(const JackServer& server) {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open(
        "hwfaultprobe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
        server.name().c_str());
    if (probe == nullptr) return -1;
    int found = 0;
    for (int n = 1; n <= kInstances; ++n) {
        const std::string pattern = "^vantorell\\.hushwarden\\." + std::to_string(n) + ":";
        const char** ports = jack_get_ports(probe, pattern.c_str(), nullptr, 0);
        if (ports != nullptr) {
            ++found;
            jack_free(ports);
        }
    }
    jack_client_close(probe);
    return found;
}

// A browser on the live channel, counting meter ticks on a thread of its own until the socket
// fails or the watcher is destroyed.
class TickWatcher {
  public:
    explicit TickWatcher(Poco::UInt16 port)
        : session_("127.0.0.1", port),
          request_(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1) {
        request_.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        socket_.emplace(session_, request_, response_);
        socket_->setReceiveTimeout(Poco::Timespan(10, 0));
        thread_ = std::thread([this] { run(); });
    }
    ~TickWatcher() {
        stop_ = true;
        thread_.join();
    }
    TickWatcher(const TickWatcher&) = delete;
    TickWatcher& operator=(const TickWatcher&) = delete;

    long ticks() const { return ticks_.load(); }
    bool connected() const { return !failed_.load(); }

  private:
    void run() {
        Poco::Buffer<char> buffer(0);
        while (!stop_) {
            try {
                buffer.resize(0);
                int flags = 0;
                const int n = socket_->receiveFrame(buffer, flags);
                if (n <= 0 && flags == 0) {
                    failed_ = true;
                    return;
                }
                if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) ==
                    Poco::Net::WebSocket::FRAME_OP_PING) {
                    // Answered like a browser does; the service drops a silent client.
                    socket_->sendFrame(buffer.begin(), n,
                                       static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                           static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
                    continue;
                }
                const std::string text(buffer.begin(), static_cast<std::size_t>(n));
                if (text.find(R"("type":"hushwarden.meters.tick")") != std::string::npos) ++ticks_;
            } catch (const Poco::Exception&) {
                failed_ = true;
                return;
            }
        }
    }

    Poco::Net::HTTPClientSession session_;
    Poco::Net::HTTPRequest request_;
    Poco::Net::HTTPResponse response_;
    std::optional<Poco::Net::WebSocket> socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<long> ticks_{0};
};

TEST(AudioServerFault, EveryInstanceStreamsAgainAfterTheServerIsKilledAndRestarted) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer jack(48000, 256);
    ExeFolder folder("jackkill");
    const Poco::UInt16 port = freeLoopbackPort();
    test::writeText(folder.configFile(), "port = " + std::to_string(port) +
                                             "\nhushwarden.enabled = true\nhushwarden.api = jack\n"
                                             "hushwarden.instances = " +
                                             std::to_string(kInstances) + "\n");
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();
    ASSERT_TRUE(eventually([&] { return runningInstances(port) == kInstances; }, 20s))
        << service.log();
    ASSERT_EQ(instancesOnServer(jack), kInstances) << service.log();

    TickWatcher browser(port);
    const int kills = killCount();
    for (int k = 1; k <= kills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        const long ticksBefore = browser.ticks();
        jack.kill();
        if (restartDelay().count() > 0) std::this_thread::sleep_for(restartDelay());
        jack.restart();  // a new server under the same name
        const auto restarted = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(
            [&] {
                return instancesOnServer(jack) == kInstances &&
                       runningInstances(port) == kInstances;
            },
            7s))
            << "instances on the server: " << instancesOnServer(jack)
            << ", running: " << runningInstances(port) << "\n"
            << service.log();
        for (int n = 1; n <= kInstances; ++n) {
            // One recovery per kill at least (an xrun recovery may add one). The line follows
            // the reopen that put the ports on the server; the log pipe may still carry it.
            const std::string line =
                "HushwardenEngine: Instance " + std::to_string(n) + " resynced successfully";
            EXPECT_TRUE(eventually([&] { return occurrences(service.log(), line) >= k; }, 5s))
                << "instance " << n << "\n"
                << service.log();
        }
        const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - restarted);
        std::cout << "kill " << k << ": all " << kInstances << " instances back after "
                  << back.count() << " ms\n";
        ASSERT_TRUE(service.running()) << service.log();
        EXPECT_TRUE(eventually([&] { return browser.ticks() > ticksBefore + 5; }, 5s));
        EXPECT_TRUE(browser.connected());
        // The watchdog holds a recovered instance off for 5 s; the next kill waits it out, so
        // that each kill meets instances it can recover.
        if (k < kills) std::this_thread::sleep_for(5500ms);
    }
    EXPECT_TRUE(browser.connected());
    EXPECT_EQ(service.interrupt(), 0) << service.log();
}

}  // namespace
}  // namespace vantorell::hushwarden
