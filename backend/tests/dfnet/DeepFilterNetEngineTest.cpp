// The official DeepFilterNet runtime with the standard model, behind the service's engine
// interface: what loading measures and logs, how the chain's dry path lines up with the
// processed one, the two setters, and a bad input sample.
#include "dfnet/DeepFilterNetEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "chain/DenoiserStage.h"
#include "chain/InstanceConfig.h"
#include "dfnet/DfTestSupport.h"
#include "engine/DenoiserLoader.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using dftest::kStandardModel;
using test::LogCapture;

constexpr std::uint32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

InstanceConfig standardConfig(double mix = 1.0) {
    InstanceConfig config;  // every stage but the denoiser off
    config.model = kStandardModel;
    config.dfEnabled = true;
    config.mix = mix;
    return config;
}

// A chain of one instance with the standard model loaded for blocks of `frames`, frames run
// inside the block (offline, so that a run as fast as possible is exact); `delay` receives the
// delay the loader logged.
std::unique_ptr<ProcessingChain> loadedChain(DfEngineFactory& factory, const InstanceConfig& config,
                                             std::uint32_t frames, long& delay) {
    LogCapture log("hushwarden.engine");
    auto chain = std::make_unique<ProcessingChain>();
    chain->prepare(config, kRate, frames, 1);
    chain->useSampleClock(true);
    EXPECT_EQ(loadDenoiser(&factory, *chain, 0, config, kRate, frames, dftest::modelDir().string()),
              kStandardModel);
    static const std::regex line(R"(hop 480 samples, delay (\d+) samples)");
    std::smatch m;
    const std::string text = log.text();
    delay = std::regex_search(text, m, line) ? std::stol(m[1]) : -1;
    return chain;
}

double energy(const std::vector<float>& x, std::size_t from = 0) {
    double e = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

TEST(DeepFilterNetEngine, LoadingTheStandardModelMeasuresAndLogsHopAndDelay) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    LogCapture log("hushwarden.engine");
    const InstanceConfig config = standardConfig();
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    ASSERT_EQ(
        loadDenoiser(factory.get(), chain, 0, config, kRate, 256, dftest::modelDir().string()),
        kStandardModel);
    EXPECT_TRUE(chain.hasDenoiser());

    // The loader joins the folder it was given and the archive's name with "/" (Windows takes
    // either separator), so the expected path is built the same way, not by std::filesystem.
    EXPECT_TRUE(log.has("DeepFilterNet: instance 1 loading " + dftest::modelDir().string() + "/" +
                        kStandardModel + ".tar.gz"));
    const std::regex hopLine(
        R"(^DeepFilterNet: instance 1 hop 480 samples, delay (\d+) samples \((\d+\.\d) ms\)$)");
    std::smatch m;
    std::string found;
    for (const auto& l : log.lines()) {
        if (std::regex_match(l.text, m, hopLine)) found = l.text;
    }
    ASSERT_FALSE(found.empty()) << log.text();
    std::regex_match(found, m, hopLine);
    const long delay = std::stol(m[1]);
    // From the archive's framing: an STFT window of 2 hops (one hop of overlap) and a
    // look-ahead of 2 hops make exactly 3 hops.
    EXPECT_EQ(delay, 3 * 480);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", delay * 1000.0 / kRate);
    EXPECT_EQ(m[2].str(), ms);

    // Measuring with a broadband probe finds the same delay.
    auto fresh = factory->create(dftest::standardArchive().string(), 100.0f);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->frameLength(), 480u);
    EXPECT_EQ(static_cast<long>(measureDelaySamples(*fresh)), delay);
    RecordProperty("model_delay_samples", std::to_string(delay));
}

// With the wet share at 0 the output is the dry path alone: the input, late by exactly the
// framing slack u plus the model delay (plus the chain's fixed delay at its output limiter),
// whatever the block length.
TEST(DeepFilterNetEngine, TheDryPathIsLateByFramingSlackPlusModelDelay) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    const struct {
        std::uint32_t frames;
        long slack;
    } cases[] = {{256, 448}, {480, 0}, {960, 0}, {240, 240}, {128, 448}, {441, 477}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        long delay = -1;
        auto chain = loadedChain(*factory, standardConfig(0.0), c.frames, delay);
        ASSERT_GE(delay, 0);
        std::vector<float> input(40 * 960, 0.0f);
        constexpr std::size_t kAt = 9000;
        input[kAt] = 1.0f;
        const std::vector<float> output = dftest::runChain(*chain, input, c.frames);
        const auto peak = std::max_element(output.begin(), output.end()) - output.begin();
        EXPECT_FLOAT_EQ(output[peak], 1.0f);
        const long fixed = chain->latencySamples();
        EXPECT_EQ(static_cast<long>(peak) - static_cast<long>(kAt) - delay - fixed, c.slack);
    }
}

// The processed and the untreated signal reach the mix at the same time: their
// cross-correlation peaks at lag 0, for block lengths with and without framing slack, and the
// half mix is the mean of the two. The model keeps part of a chirp (it removes an impulse or a
// steady harmonic tone almost entirely), so a chirp serves as the probe.

TEST(DeepFilterNetEngine, WetAndDryPathsAreTimeAlignedAtHalfMix) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    // 100 Hz to 4 kHz in 3 s.
    std::vector<float> input(3 * kRate);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        input[i] = static_cast<float>(
            0.3 * std::sin(2.0 * kPi * (100.0 * t + (4000.0 - 100.0) / (2.0 * 3.0) * t * t)));
    }
    for (std::uint32_t frames : {256u, 480u}) {
        SCOPED_TRACE(frames);
        std::vector<float> outputs[3];
        const double mixes[3] = {1.0, 0.0, 0.5};
        for (int k = 0; k < 3; ++k) {
            long delay = -1;
            auto chain = loadedChain(*factory, standardConfig(mixes[k]), frames, delay);
            outputs[k] = dftest::runChain(*chain, input, frames);
        }
        const auto& wet = outputs[0];
        const auto& dry = outputs[1];
        ASSERT_GT(energy(wet), 0.02 * energy(dry));  // the model kept part of the chirp
        const long lag = dftest::bestLag(wet, dry, 1500);
        RecordProperty("wet_minus_dry_lag_samples_" + std::to_string(frames), std::to_string(lag));
        EXPECT_EQ(lag, 0);
        double worst = 0.0;
        for (std::size_t i = 0; i < wet.size(); ++i) {
            worst = std::max(worst, std::abs(outputs[2][i] - 0.5 * (wet[i] + dry[i])));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

// White noise alone is what the model removes; the attenuation limit caps how much, whether it
// is given at creation or set later, and the post-filter reaches the runtime too.
TEST(DeepFilterNetEngine, TheSettersReachTheRuntime) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    std::vector<float> noise(2 * kRate);
    for (float& s : noise) s = gauss(rng);

    // Output energy over input energy in dB, after the first half second.
    const auto reductionDb = [&](DfEngine& engine) {
        std::vector<float> out(noise.size());
        const std::uint32_t hop = engine.frameLength();
        for (std::size_t pos = 0; pos + hop <= noise.size(); pos += hop) {
            engine.processFrame(noise.data() + pos, out.data() + pos);
        }
        return 10.0 * std::log10(energy(out, kRate / 2) / energy(noise, kRate / 2));
    };
    const std::string model = dftest::standardArchive().string();
    auto unlimited = factory->create(model, 100.0f);
    auto createdAt6 = factory->create(model, 6.0f);
    auto setTo6 = factory->create(model, 100.0f);
    ASSERT_TRUE(unlimited && createdAt6 && setTo6);
    setTo6->setAttenLim(6.0f);
    const double free = reductionDb(*unlimited);
    const double limited = reductionDb(*createdAt6);
    RecordProperty("noise_reduction_db_unlimited", std::to_string(free));
    EXPECT_LT(free, -15.0);
    EXPECT_NEAR(limited, -6.0, 1.5);
    EXPECT_NEAR(reductionDb(*setTo6), limited, 0.5);

    auto noPostFilter = factory->create(model, 100.0f);
    auto strongPostFilter = factory->create(model, 100.0f);
    ASSERT_TRUE(noPostFilter && strongPostFilter);
    noPostFilter->setPostFilterBeta(0.0f);
    strongPostFilter->setPostFilterBeta(0.9f);
    // A harmonic tone in the noise: the post-filter changes what the model lets through.
    std::vector<float> voiced(2 * kRate);
    for (std::size_t i = 0; i < voiced.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double s = 0.0;
        for (int h = 1; h <= 20; ++h) s += std::sin(2.0 * kPi * 150.0 * h * t) / h;
        voiced[i] = static_cast<float>(0.1 * s) + noise[i];
    }
    std::vector<float> a(voiced.size());
    std::vector<float> b(voiced.size());
    for (std::size_t pos = 0; pos + 480 <= voiced.size(); pos += 480) {
        noPostFilter->processFrame(voiced.data() + pos, a.data() + pos);
        strongPostFilter->processFrame(voiced.data() + pos, b.data() + pos);
    }
    double difference = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) difference += std::abs(a[i] - b[i]);
    EXPECT_GT(difference / a.size(), 1e-4);
}

// One NaN or infinite sample must not turn every later output of the handle into NaN.
TEST(DeepFilterNetEngine, ANonFiniteSampleDoesNotPoisonTheHandle) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        auto engine = factory->create(dftest::standardArchive().string(), 100.0f);
        ASSERT_TRUE(engine);
        std::vector<float> in(480);
        std::vector<float> out(480);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * std::sin(0.05f * i);
        in[100] = bad;
        engine->processFrame(in.data(), out.data());
        in[100] = 0.0f;
        bool finite = true;
        double e = 0.0;
        for (int frame = 0; frame < 20; ++frame) {
            const DfFrameResult result = engine->processFrame(in.data(), out.data());
            EXPECT_TRUE(result.ok);
            EXPECT_TRUE(std::isfinite(result.snrDb));
            for (float s : out) {
                finite = finite && std::isfinite(s);
                e += static_cast<double>(s) * s;
            }
        }
        EXPECT_TRUE(finite);
        EXPECT_GT(e, 0.0);
    }
}

// At mix 0.5 the output is the ideal mix of the processed signal and the input delayed by
// exactly the path delay the chain reports: a dry path off by even a few samples would comb
// the mix and leave an error far above -40 dB.
TEST(DeepFilterNetEngine, HalfMixIsTheSampleExactIdealMix) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    // A 100 Hz to 6 kHz chirp with a little noise: broadband, and partly kept by the model.
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 0.01f);
    std::vector<float> input(2 * kRate);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        input[i] = static_cast<float>(
                       0.3 * std::sin(2.0 * kPi * (100.0 * t + (6000.0 - 100.0) / 4.0 * t * t))) +
                   gauss(rng);
    }
    for (std::uint32_t frames : {256u, 441u, 480u}) {
        SCOPED_TRACE(frames);
        long delay = -1;
        auto wetChain = loadedChain(*factory, standardConfig(1.0), frames, delay);
        auto halfChain = loadedChain(*factory, standardConfig(0.5), frames, delay);
        const std::size_t path = wetChain->denoiserLatencySamples();
        ASSERT_EQ(path, DenoiserStage::framingSlackSamples(480, frames) + 1440u);
        const std::vector<float> wet = dftest::runChain(*wetChain, input, frames);
        const std::vector<float> half = dftest::runChain(*halfChain, input, frames);
        double error = 0.0;
        double ideal = 0.0;
        const std::size_t processed = half.size() / frames * frames;  // runChain skips the rest
        // The limiter's fixed delay comes after the mix, on both paths alike.
        const std::size_t total = path + wetChain->latencySamples();
        for (std::size_t t = total; t < processed; ++t) {
            const double expected = 0.5 * wet[t] + 0.5 * input[t - total];
            error += (half[t] - expected) * (half[t] - expected);
            ideal += expected * expected;
        }
        const double errorDb = 10.0 * std::log10(error / ideal + 1e-30);
        RecordProperty("half_mix_error_db_" + std::to_string(frames), std::to_string(errorDb));
        EXPECT_LT(errorDb, -40.0);
    }
}

// A model made for another rate than the stream's is refused: an error line, the refusal text
// for the instance, and no handle (the denoiser passes through).
TEST(DeepFilterNetEngine, AModelOfAnotherSampleRateIsRefused) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    const struct {
        std::uint32_t rate;
        bool refused;
    } cases[] = {{44100, true}, {16000, true}, {48000, false}, {0, false}};  // 0 means 48000
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        LogCapture log("hushwarden.engine");
        ProcessingChain chain;
        chain.prepare(standardConfig(), c.rate, 256, 1);
        std::string refusal = "stale";
        const std::string loaded = loadDenoiser(factory.get(), chain, 0, standardConfig(), c.rate,
                                                256, dftest::modelDir().string(), &refusal);
        EXPECT_EQ(chain.hasDenoiser(), !c.refused);
        EXPECT_EQ(loaded.empty(), c.refused);
        if (c.refused) {
            const std::string why =
                "model 'DeepFilterNet3_onnx' is made for 48000 Hz but the "
                "stream runs at " +
                std::to_string(c.rate) + " Hz";
            EXPECT_EQ(refusal, "denoiser off: " + why);
            EXPECT_TRUE(
                log.has("DeepFilterNet: instance 1 -- " + why + " -- instance runs pass-through"))
                << log.text();
        } else {
            EXPECT_EQ(refusal, "");
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
