// Cost of each signal-processing stage on its own: 256-frame blocks at 48 kHz, in place, on a
// programme-like signal (noise under a slow level envelope that crosses the dynamics stages'
// thresholds in both directions). The "per_sample" counter is the time per sample.
//
// Run: build-stages-rel/bin/StageBench --benchmark_min_time=0.5

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "chain/BandpassStage.h"
#include "chain/BrickwallLimiter.h"
#include "chain/Compressor.h"
#include "chain/DeEsser.h"
#include "chain/Expander.h"
#include "chain/SoftClipper.h"

namespace vantorell::hushwarden {
namespace {

// Each benchmark configures one stage, then passes a small lambda to runBlocks, which owns the
// timed loop. For every iteration runBlocks copies the next stretch of a shared test signal into a
// scratch block and lets the stage overwrite it. The stage object lives across all iterations, so
// whatever state it keeps runs on from block to block as in a continuous stream. The copy is part
// of every result. Benchmark arguments are integers, so fractional settings are passed in tenths
// and divided back before configure.
constexpr double kRateHz = 48000.0;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kProgrammeSamples = 48000 * 2;

// Two seconds of noise whose level swings between about -60 and +2 dBFS twice a second.
const std::vector<float>& programme() {
    // Built on the first call and then shared unchanged by all the benchmarks in the process.
    static const std::vector<float> signal = [] {
        std::vector<float> v(kProgrammeSamples);
        std::uint32_t s = 12345;
        for (std::size_t i = 0; i < v.size(); ++i) {
            s = s * 1664525u + 1013904223u;
            const double noise = -1.0 + 2.0 * static_cast<double>(s >> 8) / (1u << 24);
            const double t = static_cast<double>(i) / kRateHz;
            // The sine moves the level 31 dB either side of -29 dB. At t = 0.125 s it is at +1,
            // giving +2 dB or a factor of about 1.26, so the loudest samples exceed full scale.
            // Two seconds hold four whole cycles, so the level does not jump when playback wraps.
            const double levelDb = -29.0 + 31.0 * std::sin(2.0 * std::numbers::pi * 2.0 * t);
            v[i] = static_cast<float>(noise * std::pow(10.0, levelDb / 20.0));
        }
        return v;
    }();
    return signal;
}

// Runs `process(block, n)` over consecutive 256-frame blocks of the programme.
template <typename Process>
void runBlocks(benchmark::State& state, Process&& process) {
    // Fetched before the loop so that generating the signal is never timed.
    const std::vector<float>& in = programme();
    float block[kFrames];
    std::size_t at = 0;
    for (auto _ : state) {
        // A fresh copy is needed because the stage works in place; without it, the stage would be
        // fed its own output again and the level would drift away from the programme.
        std::memcpy(block, in.data() + at, sizeof(block));
        process(block, kFrames);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
        // Wraps when the block after this one would not fit whole, so the copy never reads past
        // the end. With 96000 samples there are exactly 375 blocks: the last starts at 95744, and
        // 95744 + 512 exceeds 96000, so the next start is 0.
        at = at + 2 * kFrames > in.size() ? 0 : at + kFrames;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The copy into the block alone, to subtract from the others.
void BM_CopyOnly(benchmark::State& state) {
    runBlocks(state, [](float*, std::size_t) {});
}
BENCHMARK(BM_CopyOnly);

void BM_Bandpass(benchmark::State& state) {
    BandpassParams p;
    p.enabled = true;
    p.slope = static_cast<std::int32_t>(state.range(0));
    BandpassStage stage;
    stage.configure(p, kRateHz);
    runBlocks(state, [&](float* b, std::size_t n) { stage.process(b, n); });
}
BENCHMARK(BM_Bandpass)->ArgName("slope")->Arg(12)->Arg(24)->Arg(48);

void BM_Expander(benchmark::State& state) {
    ExpanderParams p;
    p.enabled = true;
    Expander stage;
    stage.configure(p, kRateHz);
    runBlocks(state, [&](float* b, std::size_t n) { stage.process(b, n); });
}
BENCHMARK(BM_Expander);

void BM_DeEsser(benchmark::State& state) {
    DesserParams p;
    p.enabled = true;
    // The argument is in tenths: 6 becomes 0.6.
    p.prog = static_cast<double>(state.range(0)) / 10.0;
    DeEsser stage;
    stage.configure(p, kRateHz);
    runBlocks(state, [&](float* b, std::size_t n) { stage.process(b, n); });
}
BENCHMARK(BM_DeEsser)->ArgName("prog_x10")->Arg(0)->Arg(6);

void BM_Compressor(benchmark::State& state) {
    CompParams p;
    p.enabled = true;
    p.detectorMode = static_cast<std::int32_t>(state.range(0));
    p.scHpHz = static_cast<double>(state.range(1));
    p.prog = static_cast<double>(state.range(2)) / 10.0;
    Compressor stage;
    stage.configure(p, kRateHz);
    runBlocks(state, [&](float* b, std::size_t n) { stage.process(b, n); });
}
// Each row after the first changes a single argument from the all-zero row, so its difference from
// that row is the cost of that one setting.
BENCHMARK(BM_Compressor)
    ->ArgNames({"mode", "sc_hp_hz", "prog_x10"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({0, 150, 0})
    ->Args({0, 0, 6});

void BM_SoftClipper(benchmark::State& state) {
    SoftclipParams p;
    p.enabled = true;
    SoftClipper stage;
    stage.configure(p);
    runBlocks(state, [&](float* b, std::size_t n) { stage.process(b, n); });
}
BENCHMARK(BM_SoftClipper);

void BM_BrickwallLimiter(benchmark::State& state) {
    BrickwallParams p;
    p.enabled = true;
    p.oversample = state.range(0) != 0;
    p.lookaheadMs = static_cast<double>(state.range(1)) / 10.0;
    p.attackMs = static_cast<double>(state.range(2)) / 10.0;
    BrickwallLimiter stage;
    stage.configure(p, kRateHz);
    // Second setup step with the same parameters and rate, done before the first block and outside
    // the timed loop.
    stage.resize(p, kRateHz);
    runBlocks(state, [&](float* b, std::size_t n) { stage.process(b, n); });
}
// Times are in tenths of a millisecond, so 15 is 1.5 ms (72 samples) and 200 is 20 ms (960
// samples). Rows one and two differ only in oversampling, one and three only in lookahead, three
// and four only in attack. The last pairs a 50 ms attack with a 0.1 ms lookahead, under five
// samples.
BENCHMARK(BM_BrickwallLimiter)
    ->ArgNames({"oversample", "lookahead_ms_x10", "attack_ms_x10"})
    ->Args({1, 15, 5})
    ->Args({0, 15, 5})
    ->Args({1, 200, 5})
    ->Args({1, 200, 500})
    ->Args({1, 1, 500});

}  // namespace
}  // namespace vantorell::hushwarden
