// The audio endpoints under load: a real web server on 127.0.0.1 in front of an engine with
// eight instances streaming on virtual cards (a driver thread runs their callbacks at the pace
// of 256-frame blocks at 48 kHz).
//
//   AudioApiBench                      Google Benchmark figures: one keep-alive client reading
//                                      /api/devices and /api/models, and the time from a
//                                      POST /api/device to the instance running again
//   AudioApiBench --serve=SECONDS      serves for SECONDS and prints the port, for an outside
//                                      load generator such as
//                                      wrk -t1 -c8 -d10s --latency
//                                      http://127.0.0.1:PORT/api/devices

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "api/ApiHandlers.h"
#include "engine/HushwardenEngine.h"
#include "support/HttpCall.h"
#include "support/TempDir.h"
#include "support/VirtualAudio.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

// Runs the whole service inside the benchmark process and measures it from the client side.
// ServedEngine wires virtual cards, engine, audio driver thread and web server together, and the
// benchmarks and serve() each build one for themselves. Requests travel over HTTP on one reused
// connection, while the state of an instance is read from the engine directly. Start-up goes
// engine, driver thread, server; the destructor stops the server first and the engine last.
constexpr int kInstances = 8;
constexpr std::uint32_t kBlockFrames = 256;

class ServedEngine {
  public:
    ServedEngine() : audio_(std::make_shared<VirtualAudioBackend>()) {
        for (const char* name : {"Card A (Bench)", "Card B (Bench)"}) {
            VirtualCard card;
            card.name = name;
            card.inputChannels = 2;
            card.outputChannels = 2;
            audio_->addCard(card);
        }
        // The folder has to exist first, because std::ofstream does not create directories. The
        // files hold a single byte, so they offer names to list and not archives that could be
        // unpacked.
        std::filesystem::create_directories(dir_.file("model"));
        for (const char* name : {"DeepFilterNet3.tar.gz", "DeepFilterNet2.tar.gz"}) {
            std::ofstream(dir_.file("model") + "/" + name) << "x";
        }
        EngineConfig config;
        config.modelDir = dir_.file("model");
        config.instances.assign(kInstances, baselineInstanceConfig());
        engine_ = std::make_unique<HushwardenEngine>(config, audio_);
        engine_->start();
        // The thread uses audio_ and stop_, which are declared before driver_ and so are
        // initialised by now.
        driver_ = std::thread([this] { drive(); });

        auth_.initialise(dir_.file("ui_password.dat"));
        WebServices services;
        services.auth = &auth_;
        services.engine = engine_.get();
        // Persisting reports success and broadcasting discards its text, so neither adds storage
        // or socket work to the figures.
        services.persist = [](const std::string&, const std::string&) { return true; };
        services.broadcast = [](const std::string&) {};
        services.handlerFor = &makeApiHandler;
        server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services);
        server_->start();
    }
    // The server goes first because its services hold plain pointers to the engine and auth_. The
    // driver is joined before the engine stops, so no callback runs into a stopping engine; a
    // thread still joinable at destruction would also end the program.
    ~ServedEngine() {
        server_->stop();
        stop_.store(true, std::memory_order_release);
        driver_.join();
        engine_->stop();
    }

    Poco::UInt16 port() const { return server_->boundPort(); }
    HushwardenEngine& engine() { return *engine_; }

  private:
    // One block per instance every 5.33 ms, as a sound card would ask for them.
    void drive() {
        std::vector<float> block(2 * kBlockFrames);
        for (std::size_t n = 0; n < kBlockFrames; ++n) {
            block[2 * n] = block[2 * n + 1] =
                static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * n / 48000.0));
        }
        // Integer arithmetic: 1000000 * 256 / 48000 gives 5333 microseconds. The product is 32-bit
        // unsigned and would wrap for blocks above 4294 frames.
        const auto period = std::chrono::microseconds(1000000 * kBlockFrames / 48000);
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load(std::memory_order_acquire)) {
            for (int i = 1; i <= kInstances; ++i) {
                audio_->runCallback("vantorell.hushwarden." + std::to_string(i), kBlockFrames, 0,
                                    block);
            }
            // The deadline advances from the previous deadline, not from now, so the time spent in
            // the callbacks does not stretch the period. After a late round the sleep returns at
            // once and the loop catches up.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    test::TempDir dir_{"bench-api"};
    std::shared_ptr<VirtualAudioBackend> audio_;
    std::unique_ptr<HushwardenEngine> engine_;
    std::atomic<bool> stop_{false};
    std::thread driver_;
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
};

// The engine and the session are built before the timed loop, so neither start-up nor set-up of
// the client object counts.
void readEndpoint(benchmark::State& state, const char* path) {
    ServedEngine served;
    Poco::Net::HTTPClientSession session("127.0.0.1", served.port());
    for (auto _ : state) {
        const auto reply = test::httpCall(session, "GET", path);
        if (reply.status != 200) state.SkipWithError("not 200");
        benchmark::DoNotOptimize(reply.body.size());
    }
}

void BM_GetDevices8(benchmark::State& state) {
    readEndpoint(state, "/api/devices");
}
// Wall time is the figure wanted, since the request is handled on server threads whose CPU time
// the client thread's clock would miss.
BENCHMARK(BM_GetDevices8)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetModels8(benchmark::State& state) {
    readEndpoint(state, "/api/models");
}
BENCHMARK(BM_GetModels8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From sending POST /api/device (instance 1 to the other card) until the engine reports the
// instance running again.
void BM_DeviceSwitchUntilRunning(benchmark::State& state) {
    ServedEngine served;
    Poco::Net::HTTPClientSession session("127.0.0.1", served.port());
    // Flipping the card after each request keeps a request from naming the card that the one
    // before it set.
    bool toB = true;
    for (auto _ : state) {
        const std::string body = std::string(R"({"side":"input","instance":1,"name":")") +
                                 (toB ? "Card B (Bench)" : "Card A (Bench)") + "\"}";
        toB = !toB;
        const auto reply = test::httpCall(session, "POST", "/api/device", body);
        if (reply.status != 200) state.SkipWithError("not 200");
        // Bounds the wait, so an instance that stays down ends in an error after 10 s instead of a
        // hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!served.engine().instanceStatus(0).running) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("instance did not run again");
                break;
            }
            std::this_thread::yield();
        }
    }
}
BENCHMARK(BM_DeviceSwitchUntilRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

int serve(int seconds) {
    ServedEngine served;
    std::printf("serving on 127.0.0.1:%u for %d s\n", static_cast<unsigned>(served.port()),
                seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Instances are numbered from 0 in the engine's status call and from 1 in the printed text, as
    // in the callback names.
    for (int i = 0; i < kInstances; ++i) {
        if (!served.engine().instanceStatus(static_cast<std::uint32_t>(i)).running) {
            std::printf("instance %d not running at the end\n", i + 1);
        }
    }
    return 0;
}

}  // namespace
}  // namespace vantorell::hushwarden

int main(int argc, char** argv) {
    constexpr const char* kServe = "--serve=";
    for (int i = 1; i < argc; ++i) {
        // Handled before Google Benchmark sees the arguments, which would report this flag as
        // unrecognised. A value that is not a number becomes 0 and ends the serving at once.
        if (std::strncmp(argv[i], kServe, std::strlen(kServe)) == 0) {
            return vantorell::hushwarden::serve(std::atoi(argv[i] + std::strlen(kServe)));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
