// CPU time of one DeepFilterNet frame (480 samples, 10 ms at 48 kHz) on the standard model,
// single-threaded: the native engine against the official runtime in the same run. The
// counter "rtf" is CPU time over audio time; the ratio native / runtime is the speed goal
// (at most 0.5). BM_NativeFullChain256 runs 1 to 8 instances at once, each a thread with the
// full chain and the native denoiser inside its 256-frame blocks: "rtf" is each instance's wall
// time over audio time (below 1 keeps up), and CPU over Time the cores in use. Needs the runtime
// beside this program and the model in its model/ folder, as the build puts them after
// scripts/setup.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Poco/Path.h"
#include "chain/InstanceConfig.h"
#include "chain/ProcessingChain.h"
#include "dfnet/DeepFilterNetFactory.h"
#include "dfnet/NativeDfFactory.h"
#include "engine/DenoiserLoader.h"
#include "platform/ProcessPaths.h"

namespace vantorell::hushwarden {
namespace {

std::string exeDir() {
    return Poco::Path(executablePath()).parent().toString();
}
std::string archive() {
    return exeDir() + "model/DeepFilterNet3_onnx.tar.gz";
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

void runFrames(benchmark::State& state, DfEngine& engine) {
    const std::uint32_t hop = engine.frameLength();
    const std::vector<float> input = noise(hop * 64);
    std::vector<float> out(hop);
    std::size_t frame = 0;
    for (auto _ : state) {
        engine.processFrame(input.data() + (frame % 64) * hop, out.data());
        benchmark::DoNotOptimize(out.data());
        ++frame;
    }
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * hop / 48000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RuntimeFrame(benchmark::State& state) {
    std::string whyNot;
    const auto f = DeepFilterNetFactory::find(exeDir(), whyNot);
    auto engine = f ? f->create(archive(), 100.0f) : nullptr;
    if (!engine) {
        state.SkipWithError(("no runtime or model: " + whyNot).c_str());
        return;
    }
    runFrames(state, *engine);
}
BENCHMARK(BM_RuntimeFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_NativeFrame(benchmark::State& state) {
    NativeDfFactory f;
    auto engine = f.create(archive(), 100.0f);
    if (!engine) {
        state.SkipWithError("the model does not load");
        return;
    }
    runFrames(state, *engine);
}
BENCHMARK(BM_NativeFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_NativeFullChain256(benchmark::State& state) {
    static NativeDfFactory factory;  // one model shared by every instance, as in the service
    constexpr std::uint32_t kFrames = 256;
    InstanceConfig config = baselineInstanceConfig();  // every stage on
    config.stages.bandpass1.enabled = true;
    config.stages.bandpass2.enabled = true;
    config.stages.expander.enabled = true;
    config.model = "DeepFilterNet3_onnx";
    ProcessingChain chain;
    chain.prepare(config, 48000, kFrames, 1);
    chain.useSampleClock(true);  // the frames run inside the block, on this thread
    static std::mutex loading;
    std::unique_lock<std::mutex> lock(loading);
    if (loadDenoiser(&factory, chain, 0, config, 48000, kFrames, exeDir() + "model").empty()) {
        state.SkipWithError("the model does not load");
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
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / 48000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert |
                               benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_NativeFullChain256)->UseRealTime()->MeasureProcessCPUTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace vantorell::hushwarden
