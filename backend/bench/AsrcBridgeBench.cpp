// What the split bridge costs the audio threads at 48 kHz with 256-frame blocks: one input
// block pushed (stereo, or a mono card doubled) and one output block pulled through the
// drift-steered resampler, as the two callbacks do it between the audio API and processBlock.
// The card clocks are simulated (the output card 300 ppm fast), so the resampler runs at a
// ratio away from 1 as it does between real cards.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/EngineInstance.h"
#include "engine/SplitBridge.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr double kInputPeriodNs = 1e9 * kFrames / kRate;
constexpr double kOutputPeriodNs = kInputPeriodNs / 1.0003;

struct Bridge {
    explicit Bridge(std::uint32_t inChannels) : input(kFrames * inChannels, 0.1f) {
        instance.inChannels = inChannels;
        setUpBridge(instance, 0, "in", "out", kRate, kFrames, kFrames);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.001f * (i % 97);
    }
    // One input block when the input card's clock is due, then one output block.
    bool step() {
        outTime += kOutputPeriodNs;
        while (inTime <= outTime) {
            pushInput(instance, input.data(), kFrames,
                      1'000'000'000 + static_cast<std::int64_t>(inTime));
            inTime += kInputPeriodNs;
        }
        return pullOutput(instance, kFrames, output.data(), 2,
                          1'000'000'000 + static_cast<std::int64_t>(outTime));
    }

    EngineInstance instance;
    std::vector<float> input;
    std::vector<float> output = std::vector<float>(2 * kFrames);
    double inTime = 0.0;
    double outTime = 0.0;
};

// Per iteration: one output block and the input blocks due by then (one, mostly).
void BM_BridgePerOutputBlock(benchmark::State& state) {
    Bridge bridge(static_cast<std::uint32_t>(state.range(0)));
    while (bridge.instance.priming.load()) bridge.step();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.step());
        benchmark::DoNotOptimize(bridge.instance.outputScratch.data());
    }
    state.counters["drift_ppm"] = bridge.instance.asrc.driftPpm();
    state.counters["underflows"] = static_cast<double>(bridge.instance.xrunUnderflows.load());
}
BENCHMARK(BM_BridgePerOutputBlock)->ArgName("in_channels")->Arg(2)->Arg(1);

// The input side alone: one block into the ring (read out again, so that the ring never fills).
void BM_BridgeInputBlock(benchmark::State& state) {
    Bridge bridge(static_cast<std::uint32_t>(state.range(0)));
    std::vector<float> drain(2 * kFrames);
    std::int64_t now = 1'000'000'000;
    for (auto _ : state) {
        pushInput(bridge.instance, bridge.input.data(), kFrames, now += 5'333'333);
        bridge.instance.ring->read(drain.data(), drain.size());
    }
}
BENCHMARK(BM_BridgeInputBlock)->ArgName("in_channels")->Arg(2)->Arg(1);

}  // namespace
}  // namespace vantorell::hushwarden
