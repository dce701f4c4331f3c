// Cost of the loudness side of the chain at 48 kHz, mono:
//  - the audio thread's end-of-block work: both EBU R128 measurements (add frames, momentary,
//    integrated and short-term readings) plus the AGC (apply the trim, controller update), per
//    block length;
//  - the audio thread's spectrum feed (both rings);
//  - the monitor thread's 50 ms spectrum tick (two 8192-point analyses into 60 bands each).
// "ns_per_sample" is the cost divided by the audio samples it covers (a tick covers 50 ms).

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "chain/LoudnessControl.h"
#include "chain/LoudnessMeasurement.h"
#include "chain/MeterReadout.h"
#include "chain/ProcessingChain.h"
#include "chain/SpectrumAnalyzer.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kTickSamples = kRate * 0.05;

std::vector<float> tone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(
            0.1 * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(i) / kRate));
    }
    return v;
}

benchmark::Counter nsPerSample(double samples) {
    return benchmark::Counter(samples * 1e-9,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AgcAndBothLoudnessMeasurements(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    LoudnessMeasurement loudness;
    loudness.prepare(kRate);
    MeterWords words;
    LoudnessControl agc;
    AgcParams params;
    params.enabled = true;
    agc.configure(params);
    const std::vector<float> in = tone(frames);
    std::vector<float> y = in;
    double t = 1.0;
    for (auto _ : state) {
        // As the chain does it: the short-term reading only when the controller steps.
        agc.apply(y.data(), frames);
        loudness.measure(in.data(), y.data(), frames, words);
        t += static_cast<double>(frames) / kRate;
        const double shortTerm = agc.stepDue(t) ? loudness.outputShortTermLufs() : 0.0;
        benchmark::DoNotOptimize(agc.update(shortTerm, t));
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = nsPerSample(static_cast<double>(state.iterations()) * frames);
}
BENCHMARK(BM_AgcAndBothLoudnessMeasurements)->Arg(64)->Arg(256)->Arg(1024);

void BM_SpectrumFeedBothSides(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    SpectrumAnalyzer analyzer;
    const std::vector<float> x = tone(frames);
    for (auto _ : state) {
        analyzer.feed(SpectrumAnalyzer::kInputSide, x.data(), frames);
        analyzer.feed(SpectrumAnalyzer::kOutputSide, x.data(), frames);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = nsPerSample(static_cast<double>(state.iterations()) * frames);
}
BENCHMARK(BM_SpectrumFeedBothSides)->Arg(256);

void BM_SpectrumTick(benchmark::State& state) {
    SpectrumAnalyzer analyzer;
    const std::vector<float> x = tone(16384);
    analyzer.feed(SpectrumAnalyzer::kInputSide, x.data(), 16384);
    analyzer.feed(SpectrumAnalyzer::kOutputSide, x.data(), 16384);
    for (auto _ : state) {
        // One sample per side marks new audio, so both sides are analysed every tick.
        analyzer.feed(SpectrumAnalyzer::kInputSide, x.data(), 1);
        analyzer.feed(SpectrumAnalyzer::kOutputSide, x.data(), 1);
        analyzer.tick(kRate);
        benchmark::DoNotOptimize(analyzer.bands(SpectrumAnalyzer::kOutputSide).data());
    }
    state.counters["ns_per_sample"] =
        nsPerSample(static_cast<double>(state.iterations()) * kTickSamples);
}
BENCHMARK(BM_SpectrumTick);

// The whole meter tick share of one instance: both spectra and the readout.
void BM_SpectraAndMeterReadout(benchmark::State& state) {
    InstanceConfig config;
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    const std::vector<float> x = tone(256);
    std::vector<float> out(256);
    for (int i = 0; i < 64; ++i) chain.processBlock(0, x.data(), 1, out.data(), 1, 256);
    for (auto _ : state) {
        chain.processBlock(0, x.data(), 1, out.data(), 1, 1);  // new audio for this tick
        chain.computeSpectra(kRate);
        benchmark::DoNotOptimize(chain.readMeters());
    }
    state.counters["ns_per_sample"] =
        nsPerSample(static_cast<double>(state.iterations()) * kTickSamples);
}
BENCHMARK(BM_SpectraAndMeterReadout);

// For scale: one whole 256-frame block with the AGC on and everything else off.
void BM_ChainBlockWithAgc(benchmark::State& state) {
    InstanceConfig config;
    config.stages.agc.enabled = true;
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    const std::vector<float> x = tone(256);
    std::vector<float> out(256);
    for (auto _ : state) {
        chain.processBlock(0, x.data(), 1, out.data(), 1, 256);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = nsPerSample(static_cast<double>(state.iterations()) * 256);
}
BENCHMARK(BM_ChainBlockWithAgc);

}  // namespace
}  // namespace vantorell::hushwarden
