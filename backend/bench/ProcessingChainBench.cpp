// Cost of one 256-frame block at 48 kHz through the processing chain (stereo in, stereo out,
// no denoiser), and of a parameter hand-over: one setParam on the control side followed by
// the block that applies it.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "chain/ProcessingChain.h"

namespace vantorell::hushwarden {
namespace {

// Each benchmark prepares its own chain before the timed loop, so setup stays out of the
// measurement. The loop then replays one fixed noise block, while the chain object carries over
// from one iteration to the next. The two parameter benchmarks differ only in whether a block
// follows each setParam, so subtracting one time from the other leaves roughly the cost of that
// block with its pending change.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;

// Fixed seed, so every run hears the same interleaved block. The generator wraps modulo 2^32, and
// its top 24 bits fit a float exactly, giving values in [-0.5, 0.5): the first state, 1015568748,
// yields 3967065 / 2^24 - 0.5, about -0.264.
std::vector<float> stereoNoise() {
    std::vector<float> v(2 * kFrames);
    std::uint32_t s = 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = -0.5f + static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    }
    return v;
}

void BM_ProcessBlock256(benchmark::State& state) {
    InstanceConfig config;
    ProcessingChain chain;
    chain.prepare(config, kRate, kFrames, 1);
    const std::vector<float> in = stereoNoise();
    std::vector<float> out(2 * kFrames);
    for (auto _ : state) {
        chain.processBlock(0, in.data(), 2, out.data(), 2, kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are frames, not samples: a stereo block of 512 floats counts as 256.
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ProcessBlock256);

// The whole chain as a broadcaster runs it, without the denoiser: every stage on, both
// band-passes at 24 dB/octave, the limiter oversampling.
void BM_ProcessBlock256AllStages(benchmark::State& state) {
    InstanceConfig config;
    StageParamSet& s = config.stages;
    s.bandpass1.enabled = s.bandpass2.enabled = true;
    s.bandpass1.slope = s.bandpass2.slope = 24;
    s.agc.enabled = s.expander.enabled = s.desser.enabled = s.comp.enabled = true;
    s.softclip.enabled = s.brickwall.enabled = true;
    s.brickwall.oversample = true;
    ProcessingChain chain;
    chain.prepare(config, kRate, kFrames, 1);
    const std::vector<float> in = stereoNoise();
    std::vector<float> out(2 * kFrames);
    for (auto _ : state) {
        chain.processBlock(0, in.data(), 2, out.data(), 2, kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ProcessBlock256AllStages);

void BM_ParamHandOverThenBlock(benchmark::State& state) {
    InstanceConfig config;
    ProcessingChain chain;
    chain.prepare(config, kRate, kFrames, 1);
    const std::vector<float> in = stereoNoise();
    std::vector<float> out(2 * kFrames);
    const std::string stage = "comp";
    const std::string key = "threshold_db";
    double value = -20.0;
    for (auto _ : state) {
        // Every call sends a value different from the last. It falls from -20.5 in steps of 0.5;
        // -40.0 is not yet below the limit, so -40.5 is reached before the return to -20.0.
        value = value < -40.0 ? -20.0 : value - 0.5;
        chain.setParam(config, kRate, stage, key, value);
        chain.processBlock(0, in.data(), 2, out.data(), 2, kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParamHandOverThenBlock);

// No block runs between the calls, so this times the control side alone, with successive changes
// published and no audio side taking them up.
void BM_ParamPublishOnly(benchmark::State& state) {
    InstanceConfig config;
    ProcessingChain chain;
    chain.prepare(config, kRate, kFrames, 1);
    const std::string stage = "comp";
    const std::string key = "threshold_db";
    double value = -20.0;
    for (auto _ : state) {
        value = value < -40.0 ? -20.0 : value - 0.5;
        chain.setParam(config, kRate, stage, key, value);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParamPublishOnly);

}  // namespace
}  // namespace vantorell::hushwarden
