// The update client against a local HTTPS update server (certificates made at start, trusted
// through the CA-file setting):
//
//   BM_UpdateCheck                 one update check: a new TLS connection, the manifest fetched
//                                  and parsed
//   BM_InstallerDownloadWhileAudio a 100 MiB installer downloaded, sealed and hashed while two
//                                  instances stream on virtual cards. A driver thread runs their
//                                  callbacks at the pace of 256-frame blocks at 48 kHz and, as a
//                                  sound card would, flags an underflow for a block it could not
//                                  deliver in time (more than one block period late). Counters:
//                                  the engine's xrun counters before and after, and the latest
//                                  a block was delivered, in a window of the same length without
//                                  the download and in the download's. The driver thread runs
//                                  with real-time priority (SCHED_FIFO), as the audio API asks
//                                  for its callback threads, when the process may do so.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Poco/DigestEngine.h"
#include "Poco/SHA2Engine.h"
#include "api/UpdateClient.h"
#include "api/UpdateHandlers.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/AudioDevice.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestHttpsServer.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kBlockFrames = 256;
constexpr int kInstances = 2;
constexpr std::uint64_t kInstallerBytes = 100ull * 1024 * 1024;

// Downloads and hashes for real, starts nothing.
class NoLaunch : public InstallerLauncher {
  public:
    explicit NoLaunch(std::shared_ptr<InstallerLauncher> real) : real_(std::move(real)) {}
    std::unique_ptr<InstallerFile> create(std::string& error) override {
        return real_->create(error);
    }
    std::string launch(InstallerFile&) override { return {}; }

  private:
    std::shared_ptr<InstallerLauncher> real_;
};

struct UpdateWorld {
    UpdateWorld() {
        certs = test::makeTestCertificates(dir.path().string());
        server = std::make_unique<test::TestHttpsServer>(certs.serverCert, certs.serverKey);
        services.tlsCaFile = certs.caFile;
        services.update.host = server->host();
        services.update.launcher =
            std::make_shared<NoLaunch>(makeSystemInstallerLauncher(dir.file("updates")));
    }
    void publish(const std::string& sha256) {
        server->serve(kManifestPath,
                      {200, "36.0101\n" + server->url("/setup.run") + "\n" + sha256 + "\n"});
    }
    test::TempDir dir{"bench-update"};
    test::TestCertificates certs;
    std::unique_ptr<test::TestHttpsServer> server;
    WebServices services;
};

void BM_UpdateCheck(benchmark::State& state) {
    UpdateWorld world;
    world.publish(std::string(64, 'a'));
    const auto client = makeUpdateClient(world.services);
    for (auto _ : state) {
        const UpdateInfo info = client->checkForUpdate();
        if (!info.available) state.SkipWithError(("check failed: " + info.error).c_str());
    }
}
BENCHMARK(BM_UpdateCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string generatedSha256(std::uint64_t bytes) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    std::vector<char> block(65536);
    for (std::uint64_t at = 0; at < bytes;) {
        const std::uint64_t n = std::min<std::uint64_t>(block.size(), bytes - at);
        for (std::uint64_t i = 0; i < n; ++i) block[i] = test::generatedByte(at + i);
        engine.update(block.data(), static_cast<unsigned>(n));
        at += n;
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

void BM_InstallerDownloadWhileAudio(benchmark::State& state) {
    UpdateWorld world;
    world.publish(generatedSha256(kInstallerBytes));
    test::HttpsReply installer;
    installer.generatedBytes = kInstallerBytes;
    world.server->serve("/setup.run", installer);
    const auto client = makeUpdateClient(world.services);

    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard card;
    card.name = "Card A (Bench)";
    card.inputChannels = 2;
    card.outputChannels = 2;
    audio->addCard(card);
    EngineConfig config;
    config.instances.assign(kInstances, baselineInstanceConfig());
    HushwardenEngine engine(config, audio);
    engine.start();

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> latestUs{0};
    std::atomic<bool> realtime{false};
    std::thread driver([&] {
        sched_param param{};
        param.sched_priority = 80;
        realtime.store(::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0);
        std::vector<float> block(2 * kBlockFrames);
        for (std::size_t n = 0; n < kBlockFrames; ++n) {
            block[2 * n] = block[2 * n + 1] =
                static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * n / 48000.0));
        }
        const auto period = std::chrono::microseconds(1000000 * kBlockFrames / 48000);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load(std::memory_order_acquire)) {
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - next)
                                  .count();
            latestUs.store(std::max<std::int64_t>(latestUs.load(), late));
            const unsigned status = late > period.count() ? kStatusOutputUnderflow : 0u;
            for (int i = 1; i <= kInstances; ++i) {
                audio->runCallback("vantorell.hushwarden." + std::to_string(i), kBlockFrames,
                                   status, block);
            }
            next += period;
            // A late block is not made up for: the next one is due a period after this one.
            next = std::max(next, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
    });
    const auto xruns = [&] {
        std::uint64_t n = 0;
        for (std::uint32_t i = 0; i < kInstances; ++i) {
            const auto s = engine.instanceStatus(i);
            n += s.xrunUnderflows + s.xrunOverflows;
        }
        return n;
    };
    // Let the streams settle, then a window without the download.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    latestUs.store(0);
    const std::uint64_t idleStart = xruns();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint64_t idleXruns = xruns() - idleStart;
    const double idleLatestMs = static_cast<double>(latestUs.load()) / 1000.0;

    latestUs.store(0);
    const std::uint64_t before = xruns();
    for (auto _ : state) {
        const UpdateInfo info = client->checkForUpdate();
        const std::string error = client->downloadAndRun(info.url, info.sha256);
        if (!error.empty()) state.SkipWithError(error.c_str());
    }
    const std::uint64_t after = xruns();
    stop.store(true, std::memory_order_release);
    driver.join();
    engine.stop();

    state.counters["rt"] = realtime.load() ? 1 : 0;
    state.counters["idle_xruns"] = static_cast<double>(idleXruns);
    state.counters["idle_latest_ms"] = idleLatestMs;
    state.counters["xruns_before"] = static_cast<double>(before);
    state.counters["xruns_after"] = static_cast<double>(after);
    state.counters["latest_block_ms"] = static_cast<double>(latestUs.load()) / 1000.0;
    state.counters["MiB_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InstallerDownloadWhileAudio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace vantorell::hushwarden

BENCHMARK_MAIN();
