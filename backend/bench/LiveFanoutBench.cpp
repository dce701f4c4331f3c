// The live channel's fan-out under load: 8 instances on virtual cards send their meter tick
// every 50 ms to 64 WebSocket clients over loopback, optionally with one more client that
// never reads. Reports the service side's CPU for the fan-out (process CPU with clients minus
// the same time without), bytes per second delivered, the tick-to-client latency (median, p99)
// and the resident memory after the first minute and at the end.
//
// The clients run in a child process forked before any thread starts, so their reading does
// not count as the service's CPU. Latency: each arrival is matched to the latest tick the
// sink handed to the registry before it (ticks are 50 ms apart, far above the latencies seen).
//
// Usage: LiveFanoutBench [seconds=180] [stalled=0|1]   (a plain program, not a Google Benchmark)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Buffer.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/StreamSocket.h"
#include "Poco/Net/WebSocket.h"
#include "engine/BroadcastSender.h"
#include "engine/HushwardenEngine.h"
#include "live/ClientRegistry.h"
#include "live/EngineDocuments.h"
#include "live/WsHandler.h"
#include "support/VirtualAudio.h"
#include "web/RouteTable.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

using namespace vantorell::hushwarden;

namespace {

// Measures one process from inside while a second one loads it. The parent runs engine, audio
// clock and web server, takes a CPU baseline without clients, then sends its port through a pipe,
// which releases the child waiting in runClients. The engine's broadcast sink notes when a tick is
// sent, the child's readers note when it arrives, and the child leaves its times in a text file.
// After the child has exited, the parent pairs both lists into latencies and prints the report.
constexpr int kClients = 64;
constexpr int kInstances = 8;

// The steady clock on Linux counts from a system-wide origin, so times taken in parent and child
// can be subtracted from each other.
std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// RUSAGE_SELF sums the threads of this process, including finished ones, and leaves out the child,
// so the readers' work stays out of the service's figure.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of each thread of this process, by thread id.
std::vector<std::pair<long, double>> threadCpu() {
    std::vector<std::pair<long, double>> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The thread name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the fields are counted from the last one. A thread that ended since the
        // directory was listed can yield no text and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // The text after the name starts at field 3; fields 14 and 15 are user and system time in
        // clock ticks. With 100 ticks per second, 150 and 50 make 2.0 s.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out.emplace_back(std::stol(entry.path().filename().string()), (utime + stime) / tick);
    }
    return out;
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // std::stol skips the blanks before the number and stops at the unit behind it.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The client side: 64 readers (and maybe one that never reads); writes every tick arrival
// time, one per line, and the byte total last.
int runClients(int readFd, int seconds, bool stalled, const std::string& outFile) {
    unsigned short port = 0;
    // Blocks until the parent has finished its baseline and written the port. If the parent exits
    // without writing, the read ends short and the child gives up.
    if (::read(readFd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
    std::mutex mutex;
    std::vector<std::int64_t> arrivals;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::unique_ptr<Poco::Net::StreamSocket> sleeper;
    if (stalled) {
        sleeper = std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress::IPv4);
        // Set before connecting, so the small window holds from the start and the service's data
        // backs up early.
        sleeper->setReceiveBufferSize(4096);
        sleeper->connect(Poco::Net::SocketAddress("127.0.0.1", port));
        const std::string handshake =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        // The request is written by hand on a plain socket, and not even the server's answer is
        // read. The socket stays open until this function returns.
        sleeper->sendBytes(handshake.data(), static_cast<int>(handshake.size()));
    }
    std::vector<std::thread> readers;
    for (int c = 0; c < kClients; ++c) {
        // Capturing by reference works because the threads are joined before the captured locals
        // go out of scope.
        readers.emplace_back([&] {
            try {
                Poco::Net::HTTPClientSession session("127.0.0.1", port);
                Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws",
                                               Poco::Net::HTTPMessage::HTTP_1_1);
                Poco::Net::HTTPResponse response;
                Poco::Net::WebSocket socket(session, request, response);
                // Lets a reader without traffic look at the stop flag about once a second.
                socket.setReceiveTimeout(Poco::Timespan(1, 0));
                Poco::Buffer<char> buffer(0);
                std::vector<std::int64_t> mine;
                while (!stop.load()) {
                    // receiveFrame appends to the buffer, so it is emptied to hold just the next
                    // frame.
                    buffer.resize(0);
                    int flags = 0;
                    int n = 0;
                    try {
                        n = socket.receiveFrame(buffer, flags);
                    } catch (const Poco::TimeoutException&) {
                        continue;
                    }
                    // Taken before the frame is examined, so the text search does not add to the
                    // latency.
                    const std::int64_t at = monotonicNs();
                    // No bytes and no flags mean the connection was closed; an empty frame still
                    // carries flags.
                    if (n <= 0 && flags == 0) break;
                    // As a browser does: the service drops a client silent for 60 s.
                    if ((flags & 0x0F) == Poco::Net::WebSocket::FRAME_OP_PING) {
                        // The pong returns the ping's payload. Pings are left out of the byte
                        // total.
                        socket.sendFrame(buffer.begin(), n,
                                         static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                             Poco::Net::WebSocket::FRAME_OP_PONG);
                        continue;
                    }
                    bytes.fetch_add(static_cast<std::uint64_t>(n));
                    const std::string_view text(buffer.begin(), static_cast<std::size_t>(n));
                    if (text.find("hushwarden.meters.tick") != std::string_view::npos) {
                        // Collected per thread and merged once at the end, so readers do not wait
                        // for each other while being measured.
                        mine.push_back(at);
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                arrivals.insert(arrivals.end(), mine.begin(), mine.end());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "client: %s\n", e.what());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : readers) t.join();
    std::ofstream out(outFile);
    // The times of different clients are not in common order, which is fine because the parent
    // matches them one by one.
    for (const auto a : arrivals) out << a << "\n";
    out << "bytes " << bytes.load() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The lower limit keeps the later "seconds - 2" positive; text that is not a number also ends
    // up at 20.
    const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 180;
    const bool stalled = argc > 2 && std::atoi(argv[2]) != 0;
    // Built before the fork, so both processes use the parent's process id and agree on the file
    // name.
    const std::string outFile = "/tmp/live-fanout-" + std::to_string(::getpid()) + ".txt";
    constexpr int kBaselineS = 10;

    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // A fork copies just the calling thread, so doing it later could leave the child with locks
    // held by threads it does not have.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[1]);
        // The clients start after the service's baseline period.
        return runClients(fds[0], seconds, stalled, outFile);
    }
    ::close(fds[0]);

    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard card;
    card.name = "Card (Bench)";
    card.inputChannels = 2;
    card.outputChannels = 2;
    audio->addCard(card);
    EngineConfig config;
    config.instances.assign(kInstances, baselineInstanceConfig());
    // Declared before the engine and the server, which both refer to it, so it is destroyed after
    // them.
    ClientRegistry registry;
    std::mutex sentMutex;
    std::vector<std::int64_t> sent;
    auto engine = std::make_unique<HushwardenEngine>(config, audio);
    engine->setBroadcast([&](const EngineEvent& event) {
        const bool tick = BroadcastSender::isMeterTick(event);
        const std::string text = toJson(event);
        if (tick) {
            std::lock_guard<std::mutex> lock(sentMutex);
            // The clock is read under the lock, which keeps the list in ascending order for the
            // binary search below. It is read after the JSON is built and before the broadcast, so
            // latency covers delivery without serialisation, and a tick's send time is on record
            // before it can arrive.
            sent.push_back(monotonicNs());
        }
        registry.broadcast(text, tick);
    });
    engine->start();

    // The audio clock: 256-frame blocks at 48 kHz for every instance.
    std::atomic<bool> stopAudio{false};
    std::thread clock([&] {
        std::vector<float> block(2 * 256);
        for (std::size_t n = 0; n < 256; ++n) {
            block[2 * n] = block[2 * n + 1] =
                static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * n / 48000.0));
        }
        auto next = std::chrono::steady_clock::now();
        while (!stopAudio.load()) {
            for (int i = 1; i <= kInstances; ++i) {
                audio->runCallback("vantorell.hushwarden." + std::to_string(i), 256, 0, block);
            }
            // 256 frames at 48 kHz last about 5333 microseconds; counting from the previous
            // deadline keeps processing time from adding up.
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
    });

    UiAuth auth;
    auth.initialise("/tmp/live-fanout-" + std::to_string(::getpid()) + ".pw");
    auto options = std::make_shared<const LiveChannelOptions>();
    WebServices services;
    services.auth = &auth;
    services.registry = &registry;
    services.handlerFor = [&](const Route& route, const Poco::Net::HTTPServerRequest&,
                              const WebServices&) -> Poco::Net::HTTPRequestHandler* {
        if (route.kind != RouteKind::LiveChannel) return nullptr;
        return new WsHandler(registry, options, LiveDispatch{});
    };
    WebServer server("127.0.0.1", 0, kClients + 16, 0, services);
    server.start();
    registry.setThreadCount(server.threads());

    // Lets start-up work settle so that it stays out of the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double baseStart = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(kBaselineS));
    // CPU seconds per second of wall time: 0.5 s used in 10 s is 0.05, printed as 5% of a core.
    const double baselinePerS = (cpuSeconds() - baseStart) / kBaselineS;

    std::vector<long> before;
    // Has to be taken before the port is sent, because threads missing from this list are later
    // counted as the live channel's.
    for (const auto& [tid, cpu] : threadCpu()) before.push_back(tid);
    const unsigned short port = server.boundPort();
    // This write lets the clients start.
    if (::write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
    const auto clientsStart = std::chrono::steady_clock::now();
    const double loadStart = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(std::min(60, seconds)));
    const long rssFirstMinute = rssKiB();
    // Just before the clients leave: the CPU of every thread the live channel started (session
    // and sender threads, and the workers that did the handshakes).
    std::this_thread::sleep_until(clientsStart + std::chrono::seconds(seconds - 2));
    // Read while the clients are still connected, since a finished thread disappears from /proc
    // together with its CPU time. These threads began after the snapshot, so their whole CPU time
    // belongs to the load period.
    double liveThreadsCpu = 0;
    int liveThreads = 0;
    for (const auto& [tid, cpu] : threadCpu()) {
        if (std::find(before.begin(), before.end(), tid) != before.end()) continue;
        liveThreadsCpu += cpu;
        ++liveThreads;
    }
    const double liveThreadsSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clientsStart).count();
    int status = 0;
    ::waitpid(child, &status, 0);
    // Measured instead of taken from the argument, because the child also needs time to join its
    // readers and write the file.
    const double loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clientsStart).count();
    const double loadPerS = (cpuSeconds() - loadStart) / loadSeconds;
    const long rssEnd = rssKiB();
    // Read before the shutdown below, so it shows which clients the registry still held after the
    // child had exited.
    const std::size_t openAtEnd = registry.clientCount();

    // New connections end first, then the registry's sessions. The audio clock is joined before
    // the engine stops, so no callback reaches a stopped engine.
    server.stop();
    registry.shutdown();
    stopAudio.store(true);
    clock.join();
    engine->stop();

    std::vector<std::int64_t> sentCopy;
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        sentCopy = sent;
    }
    std::ifstream in(outFile);
    std::string line;
    std::vector<double> latencyMs;
    std::uint64_t bytes = 0;
    while (std::getline(in, line)) {
        if (line.rfind("bytes ", 0) == 0) {
            bytes = std::stoull(line.substr(6));
            continue;
        }
        const std::int64_t at = std::stoll(line);
        // Finds the first tick sent after the arrival; the one before it is the match. With ticks
        // at 100, 150 and 200 ms, an arrival at 152.3 ms finds 200, steps back to 150 and gives
        // 2.3 ms. An arrival older than the first tick has no match and is dropped.
        const auto it = std::upper_bound(sentCopy.begin(), sentCopy.end(), at);
        if (it == sentCopy.begin()) continue;
        latencyMs.push_back(static_cast<double>(at - *(it - 1)) / 1e6);
    }
    std::remove(outFile.c_str());
    std::sort(latencyMs.begin(), latencyMs.end());
    // Picks a value from the sorted list: of 1000 latencies, 0.5 takes index 500 and 0.99 index
    // 990. The index is capped at the last element, and an empty list gives 0.
    const auto pct = [&](double p) {
        return latencyMs.empty()
                   ? 0.0
                   : latencyMs[std::min(
                         latencyMs.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(latencyMs.size())))];
    };
    std::printf("clients=%d stalled=%s seconds=%.0f\n", kClients, stalled ? "yes" : "no",
                loadSeconds);
    // The fan-out share is the difference of the two rates, so the engine's and audio clock's
    // steady cost cancels out.
    std::printf("service CPU: baseline %.1f%% of a core, with clients %.1f%%, fan-out %.1f%%\n",
                baselinePerS * 100, loadPerS * 100, (loadPerS - baselinePerS) * 100);
    std::printf("live-channel threads (%d): %.2f%% of a core\n", liveThreads,
                liveThreadsCpu / liveThreadsSeconds * 100);
    // The bytes are message payload without frame headers, and the share per client is over the 64
    // readers, without the stalled one.
    std::printf("delivered: %.0f bytes/s (%.0f per client), %zu tick arrivals\n",
                static_cast<double>(bytes) / loadSeconds,
                static_cast<double>(bytes) / loadSeconds / kClients, latencyMs.size());
    std::printf("tick-to-client latency: median %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5),
                pct(0.99), latencyMs.empty() ? 0.0 : latencyMs.back());
    std::printf("RSS: %ld KiB after the first minute, %ld KiB at the end\n", rssFirstMinute,
                rssEnd);
    std::printf("clients still registered at the end: %zu\n", openAtEnd);
    return 0;
}
