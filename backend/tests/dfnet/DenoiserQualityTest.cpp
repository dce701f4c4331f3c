// What the denoiser is for: speech in real noise comes out closer to the clean speech.
//
// Speech is synthesised with espeak-ng and resampled to 48 kHz with sox at test time, then mixed
// with a recorded noise (looped) at 0 dB and 5 dB SNR. The mixture runs through a chain with only
// the denoiser on, in 256-frame blocks, and the output, moved back to where it lines up best
// with the speech within 8 samples of the delay the chain claims (framing slack plus the logged
// model delay), is scored by its scale-invariant SDR against the clean speech. The noise recording
// is a shared test asset outside the repository (HUSHWARDEN_NOISE_WAV, else shared/data beside the
// source tree); without it, espeak-ng or sox the test skips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "chain/DenoiserStage.h"
#include "chain/InstanceConfig.h"
#include "dfnet/DfTestSupport.h"
#include "engine/DenoiserLoader.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using dftest::kStandardModel;
using dftest::TempDir;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;

const char* const kSpeech =
    "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
    "It is easy to tell the depth of a well. These days a chicken leg is a rare dish. "
    "Rice is often served in round bowls. The juice of lemons makes fine punch.";

fs::path noiseRecording() {
    if (const char* env = std::getenv("HUSHWARDEN_NOISE_WAV")) return env;
    return fs::path(HUSHWARDEN_SOURCE_DIR) / ".." / "shared" / "data" /
           "noise_cc0_freesound_573577.wav";
}

bool onPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> samples;
    float s = 0.0f;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    return samples;
}

// sox converts any audio file to 48 kHz mono 32-bit float samples.
std::vector<float> as48kFloat(const std::string& file, const TempDir& dir, const std::string& tag) {
    const std::string raw = dir.file(tag + ".f32");
    if (!run("sox '" + file + "' -r 48000 -c 1 -e floating-point -b 32 -t raw '" + raw + "'")) {
        return {};
    }
    return readFloats(raw);
}

double power(const std::vector<float>& x) {
    double e = 0.0;
    for (float s : x) e += static_cast<double>(s) * s;
    return e / static_cast<double>(x.size());
}

// Scale-invariant signal-to-distortion ratio in dB of `estimate` against `reference` (both
// made zero-mean first).
double siSdrDb(std::vector<double> estimate, std::vector<double> reference) {
    const auto centre = [](std::vector<double>& v) {
        double mean = 0.0;
        for (double s : v) mean += s;
        mean /= static_cast<double>(v.size());
        for (double& s : v) s -= mean;
    };
    centre(estimate);
    centre(reference);
    double dot = 0.0;
    double refEnergy = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        dot += estimate[i] * reference[i];
        refEnergy += reference[i] * reference[i];
    }
    const double alpha = dot / refEnergy;
    double target = 0.0;
    double residual = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        residual += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / residual);
}

// SI-SDR of `signal` moved back by `lag` samples against the matching part of `clean`.
double alignedSiSdrDb(const std::vector<float>& signal, const std::vector<float>& clean,
                      std::size_t lag, std::size_t length) {
    std::vector<double> estimate(signal.begin() + lag, signal.begin() + lag + length);
    std::vector<double> reference(clean.begin(), clean.begin() + length);
    return siSdrDb(std::move(estimate), std::move(reference));
}

TEST(DenoiserQuality, SpeechInRealNoiseComesOutClearlyCloserToTheCleanSpeech) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    if (!onPath("espeak-ng") || !onPath("sox")) {
        GTEST_SKIP() << "espeak-ng and sox are needed to make the test speech (scripts/setup)";
    }
    if (!fs::exists(noiseRecording())) {
        GTEST_SKIP() << "no noise recording at " << noiseRecording()
                     << " (set HUSHWARDEN_NOISE_WAV)";
    }
    TempDir dir("quality");
    ASSERT_TRUE(
        run("espeak-ng -v en-us -s 150 -w '" + dir.file("speech.wav") + "' \"" + kSpeech + "\""));
    std::vector<float> clean = as48kFloat(dir.file("speech.wav"), dir, "speech");
    const std::vector<float> noise = as48kFloat(noiseRecording().string(), dir, "noise");
    ASSERT_GT(clean.size(), 5u * kRate);
    ASSERT_GT(noise.size(), static_cast<std::size_t>(kRate));
    float peak = 0.0f;
    for (float s : clean) peak = std::max(peak, std::abs(s));
    for (float& s : clean) s *= 0.3f / peak;  // speech peaks at -10 dBFS
    // Leave room for the chain's delay at the end: run two seconds of silence after the speech.
    const std::size_t length = clean.size();
    clean.resize(length + 2 * kRate, 0.0f);

    const std::uint32_t slack = DenoiserStage::framingSlackSamples(480, kFrames);
    // Measured on the standard model (SI-SDR gain at 0 / 5 dB SNR): +9.9 / +6.4 dB. A bypassed
    // denoiser gains 0, a half mix +3.6 / +2.6, an attenuation limit of 6 dB +4.0 / +3.2 and
    // one of 12 dB +6.8 / +4.9; a path off by a hop or by the framing slack loses outright.
    const struct {
        double snrDb;
        double minGainDb;
    } cases[] = {{0.0, 7.0}, {5.0, 5.0}};
    for (const auto& c : cases) {
        const double snrDb = c.snrDb;
        SCOPED_TRACE(snrDb);
        // The noise, looped, scaled so that speech power over noise power is snrDb.
        std::vector<float> looped(clean.size());
        for (std::size_t i = 0; i < looped.size(); ++i) looped[i] = noise[i % noise.size()];
        const double speechPower = power(std::vector<float>(clean.begin(), clean.begin() + length));
        const double gain = std::sqrt(speechPower / (power(looped) * std::pow(10.0, snrDb / 10.0)));
        std::vector<float> mixture(clean.size());
        for (std::size_t i = 0; i < mixture.size(); ++i) {
            mixture[i] = clean[i] + static_cast<float>(gain) * looped[i];
        }

        test::LogCapture log("hushwarden.engine");
        InstanceConfig config;  // only the denoiser on
        config.model = kStandardModel;
        ProcessingChain chain;
        chain.prepare(config, kRate, kFrames, 1);
        chain.useSampleClock(true);  // offline: frames inside the block, pre-roll = slack
        ASSERT_EQ(loadDenoiser(factory.get(), chain, 0, config, kRate, kFrames,
                               dftest::modelDir().string()),
                  kStandardModel);
        std::smatch m;
        const std::string text = log.text();
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(delay (\d+) samples)")));
        // Framing slack, model delay and the chain's fixed delay at its output limiter.
        const std::size_t claimed = slack + std::stoul(m[1]) + chain.latencySamples();

        const std::vector<float> output = dftest::runChain(chain, mixture, kFrames);
        const double before = alignedSiSdrDb(mixture, clean, 0, length);
        // Scored where the output lines up best with the speech, within a few samples of the
        // delay the chain claims (see the alignment test for why they differ by up to 3).
        std::size_t lag = claimed;
        double after = -1e9;
        for (std::size_t candidate = claimed - 8; candidate <= claimed + 8; ++candidate) {
            const double score = alignedSiSdrDb(output, clean, candidate, length);
            if (score > after) {
                after = score;
                lag = candidate;
            }
        }
        EXPECT_LE(std::abs(static_cast<long>(lag) - static_cast<long>(claimed)), 3);
        const std::string tag = std::to_string(static_cast<int>(snrDb)) + "db";
        RecordProperty("si_sdr_input_" + tag, std::to_string(before));
        RecordProperty("si_sdr_output_" + tag, std::to_string(after));
        RecordProperty("si_sdr_output_at_claimed_delay_" + tag,
                       std::to_string(alignedSiSdrDb(output, clean, claimed, length)));
        RecordProperty("lag_minus_claimed_delay_" + tag,
                       std::to_string(static_cast<long>(lag) - static_cast<long>(claimed)));
        std::printf(
            "SNR %.0f dB: SI-SDR %.2f dB -> %.2f dB (%+.2f dB; at the claimed delay "
            "%.2f dB, best %+ld samples later)\n",
            snrDb, before, after, after - before, alignedSiSdrDb(output, clean, claimed, length),
            static_cast<long>(lag) - static_cast<long>(claimed));
        EXPECT_NEAR(before, snrDb, 0.5);  // the mixture is what it claims to be
        EXPECT_GE(after - before, c.minGainDb);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
