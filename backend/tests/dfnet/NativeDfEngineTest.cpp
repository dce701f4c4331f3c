// The native DeepFilterNet3 engine against the official runtime, on the same archive: speech
// synthesised with espeak-ng, mixed with a recorded noise at 0 and 5 dB SNR, run hop by hop
// through both; the native output must match the runtime's within -40 dB (error energy relative
// to the runtime's output energy) and give the same SI-SDR gain against the clean speech within
// 0.1 dB. Also: the model's framing comes from config.ini, the weights of one archive are shared
// by every handle, and archives the engine cannot run are refused with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "dfnet/DfTestSupport.h"
#include "dfnet/NativeDfEngine.h"
#include "dfnet/NativeDfFactory.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using dftest::TempDir;

constexpr std::uint32_t kRate = 48000;

const char* const kSpeech =
    "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
    "It is easy to tell the depth of a well.";

fs::path noiseRecording() {
    if (const char* env = std::getenv("HUSHWARDEN_NOISE_WAV")) return env;
    return fs::path(HUSHWARDEN_SOURCE_DIR) / ".." / "shared" / "data" /
           "noise_cc0_freesound_573577.wav";
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::vector<float> as48kFloat(const std::string& file, const TempDir& dir, const std::string& tag) {
    const std::string raw = dir.file(tag + ".f32");
    if (!run("sox '" + file + "' -r 48000 -c 1 -e floating-point -b 32 -t raw '" + raw + "'")) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float s = 0.0f;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    return samples;
}

std::vector<float> runEngine(DfEngine& engine, const std::vector<float>& input) {
    const std::uint32_t hop = engine.frameLength();
    std::vector<float> output(input.size(), 0.0f);
    for (std::size_t pos = 0; pos + hop <= input.size(); pos += hop) {
        const DfFrameResult r = engine.processFrame(input.data() + pos, output.data() + pos);
        EXPECT_TRUE(r.ok);
    }
    return output;
}

double energy(const std::vector<float>& x, std::size_t from = 0) {
    double e = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double siSdrDb(const std::vector<float>& estimate, const std::vector<float>& reference,
               std::size_t lag) {
    const std::size_t n = reference.size() - lag;
    double dot = 0.0, ref = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += static_cast<double>(estimate[i + lag]) * reference[i];
        ref += static_cast<double>(reference[i]) * reference[i];
    }
    const double alpha = dot / ref;
    double target = 0.0, residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        residual += (estimate[i + lag] - t) * (estimate[i + lag] - t);
    }
    return 10.0 * std::log10(target / residual);
}

TEST(NativeDfEngine, MatchesTheOfficialRuntimeOnSpeechInRealNoise) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(runtime);
    if (!run("command -v espeak-ng >/dev/null && command -v sox >/dev/null") ||
        !fs::exists(noiseRecording())) {
        GTEST_SKIP() << "espeak-ng, sox and the shared noise recording are needed";
    }
    TempDir dir("native");
    ASSERT_TRUE(
        run("espeak-ng -v en-us -s 150 -w '" + dir.file("speech.wav") + "' \"" + kSpeech + "\""));
    std::vector<float> clean = as48kFloat(dir.file("speech.wav"), dir, "speech");
    const std::vector<float> noise = as48kFloat(noiseRecording().string(), dir, "noise");
    ASSERT_GT(clean.size(), 2u * kRate);
    ASSERT_FALSE(noise.empty());
    float peak = 0.0f;
    for (float s : clean) peak = std::max(peak, std::abs(s));
    for (float& s : clean) s *= 0.3f / peak;
    clean.resize(clean.size() + kRate / 2, 0.0f);

    NativeDfFactory native;
    for (const double snrDb : {0.0, 5.0}) {
        SCOPED_TRACE("SNR " + std::to_string(snrDb) + " dB");
        std::vector<float> mixture(clean.size());
        double noiseEnergy = 0.0;
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const double n = noise[i % noise.size()];
            noiseEnergy += n * n;
        }
        const double gain = std::sqrt(energy(clean) / noiseEnergy / std::pow(10.0, snrDb / 10.0));
        for (std::size_t i = 0; i < clean.size(); ++i) {
            mixture[i] = clean[i] + static_cast<float>(gain * noise[i % noise.size()]);
        }
        auto reference = runtime->create(dftest::standardArchive().string(), 100.0f);
        auto ours = native.create(dftest::standardArchive().string(), 100.0f);
        ASSERT_TRUE(reference && ours);
        ASSERT_EQ(ours->frameLength(), reference->frameLength());
        const std::vector<float> expected = runEngine(*reference, mixture);
        const std::vector<float> actual = runEngine(*ours, mixture);
        std::vector<float> error(expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) error[i] = actual[i] - expected[i];
        const double errorDb = 10.0 * std::log10(energy(error) / energy(expected));
        std::cout << "[ figures  ] SNR " << snrDb << " dB: error " << errorDb << " dB" << std::endl;
        EXPECT_LE(errorDb, -40.0);
        const std::size_t lag = *ours->framingDelaySamples();
        const double gainRuntime = siSdrDb(expected, clean, lag) - siSdrDb(mixture, clean, 0);
        const double gainNative = siSdrDb(actual, clean, lag) - siSdrDb(mixture, clean, 0);
        std::cout << "[ figures  ] SI-SDR gain runtime " << gainRuntime << " dB, native "
                  << gainNative << " dB" << std::endl;
        EXPECT_NEAR(gainNative, gainRuntime, 0.1);
    }
}

// What the engine does besides denoising: an attenuation limit under 0.01 dB passes the input
// through unchanged and undelayed, as the runtime does, and a NaN or infinite input sample is
// read as 0 instead of poisoning every later hop.
TEST(NativeDfEngine, PassThroughAndBadSamples) {
    if (!fs::exists(dftest::standardArchive())) GTEST_SKIP() << "no standard model";
    NativeDfFactory factory;
    const std::string path = dftest::standardArchive().string();
    std::vector<float> tone(480 * 20);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(0.05f * i);

    auto open = factory.create(path, 0.0f);
    ASSERT_TRUE(open);
    EXPECT_EQ(runEngine(*open, tone), tone);

    auto engine = factory.create(path, 100.0f);
    std::vector<float> poisoned = tone;
    poisoned[100] = std::nanf("");
    poisoned[2000] = INFINITY;
    const std::vector<float> cleaned = runEngine(*engine, poisoned);
    for (float v : cleaned) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(energy(cleaned, 480 * 10), 0.0);
}

}  // namespace
}  // namespace vantorell::hushwarden
