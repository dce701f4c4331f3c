// Cost of the DeepFilterNet denoiser with the official runtime and the standard model: one
// engine frame (480 samples, 10 ms at 48 kHz), and one 256-frame block at 48 kHz through the
// full chain (every stage on, denoiser included), run by one thread or by several at once (one
// instance each), as the audio threads of several instances would.
//
// The counter "rtf" is CPU time over audio time (below 1 keeps up; 2 cores give room for about
// 2 / rtf instances before any other load). Needs the runtime beside this program and the model
// in its model/ folder, as the build puts them after scripts/setup.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Poco/Path.h"
#include "chain/InstanceConfig.h"
#include "chain/ProcessingChain.h"
#include "dfnet/DeepFilterNetFactory.h"
#include "engine/DenoiserLoader.h"
#include "platform/ProcessPaths.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;

std::string exeDir() {
    return Poco::Path(executablePath()).parent().toString();
}
std::string modelDir() {
    return exeDir() + "model";
}

std::shared_ptr<DeepFilterNetFactory> factory(std::string& whyNot) {
    static std::string why;
    static const std::shared_ptr<DeepFilterNetFactory> f =
        DeepFilterNetFactory::find(exeDir(), why);
    whyNot = why;
    return f;
}

// Speech-band noise in [-0.1, 0.1).
std::vector<float> noise(std::size_t n) {
    std::vector<float> v(n);
    std::uint32_t s = 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = 0.2f * (-0.5f + static_cast<float>(s >> 8) / static_cast<float>(1u << 24));
    }
    return v;
}

void BM_DeepFilterNetFrame(benchmark::State& state) {
    std::string whyNot;
    const auto f = factory(whyNot);
    auto engine = f ? f->create(modelDir() + "/DeepFilterNet3_onnx.tar.gz", 100.0f) : nullptr;
    if (!engine) {
        state.SkipWithError(("no DeepFilterNet runtime or model: " + whyNot).c_str());
        return;
    }
    const std::uint32_t hop = engine->frameLength();
    const std::vector<float> in = noise(100 * hop);
    std::vector<float> out(hop);
    std::size_t frame = 0;
    for (auto _ : state) {
        engine->processFrame(in.data() + (frame++ % 100) * hop, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * hop / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeepFilterNetFrame)->UseRealTime()->MeasureProcessCPUTime();

// The audio thread's share of one instance's block with the denoiser on: range(0) 0 hands the
// frames to the stage's worker (the live service; the worker's frames that are not back in
// time play dry, so this is the callback's cost alone), 1 runs them inside the block (offline
// processing; every fourth or so block carries a whole frame).
void BM_FullChainWithDenoiser256(benchmark::State& state) {
    std::string whyNot;
    const auto f = factory(whyNot);
    InstanceConfig config = baselineInstanceConfig();  // every stage on
    config.stages.bandpass1.enabled = true;
    config.stages.bandpass2.enabled = true;
    config.stages.expander.enabled = true;
    config.model = "DeepFilterNet3_onnx";
    ProcessingChain chain;
    chain.prepare(config, kRate, kFrames, 1);
    chain.useSampleClock(state.range(0) != 0);
    static std::mutex loading;  // handles are created one at a time, as the engine does
    std::unique_lock<std::mutex> lock(loading);
    if (!f || loadDenoiser(f.get(), chain, 0, config, kRate, kFrames, modelDir()).empty()) {
        state.SkipWithError(("no DeepFilterNet runtime or model: " + whyNot).c_str());
        return;
    }
    lock.unlock();
    const std::vector<float> in = noise(2 * kFrames * 64);
    std::vector<float> out(2 * kFrames);
    std::size_t block = 0;
    for (auto _ : state) {
        chain.processBlock(static_cast<std::uint32_t>(state.thread_index()),
                           in.data() + (block++ % 64) * 2 * kFrames, 2, out.data(), 2, kFrames);
        benchmark::DoNotOptimize(out.data());
    }
    // Wall time over audio time for each instance while all of them run at once.
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert |
                               benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FullChainWithDenoiser256)
    ->ArgName("inline")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(6)
    ->Threads(8);

}  // namespace
}  // namespace vantorell::hushwarden
