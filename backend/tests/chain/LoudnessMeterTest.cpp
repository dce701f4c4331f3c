#include "chain/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vantorell::hushwarden {
namespace {

// `seconds` of a sine at `hz` with peak `amplitude`, `channels` identical interleaved channels.
std::vector<float> sine(double hz, double amplitude, double seconds, std::uint32_t rate,
                        unsigned channels = 1) {
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> v(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        for (unsigned c = 0; c < channels; ++c) v[i * channels + c] = x;
    }
    return v;
}

TEST(LoudnessMeter, SineReadsItsReferenceLoudnessAtEveryRate) {
    // A 997 Hz sine at -20 dBFS peak in one channel reads -23.0 LUFS (-3.01 dB for a sine's
    // RMS, K-weighting is flat there).
    for (std::uint32_t rate : {16000u, 44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        auto meter = LoudnessMeter::create(1, rate);
        ASSERT_NE(meter, nullptr);
        const std::vector<float> x = sine(997.0, 0.1, 4.0, rate);
        ASSERT_TRUE(meter->addFrames(x.data(), x.size()));
        EXPECT_NEAR(*meter->integratedLufs(), -23.01, 0.1);
        EXPECT_NEAR(*meter->momentaryLufs(), -23.01, 0.1);
        EXPECT_NEAR(*meter->shortTermLufs(), -23.01, 0.1);
    }
}

TEST(LoudnessMeter, IntegratedReadsMinusInfinityUntilTheFirstGatingBlock) {
    auto meter = LoudnessMeter::create(1, 48000);
    ASSERT_NE(meter, nullptr);
    const std::vector<float> x = sine(997.0, 0.5, 0.1, 48000);  // 100 ms of a 400 ms window
    meter->addFrames(x.data(), x.size());
    EXPECT_EQ(*meter->integratedLufs(), -std::numeric_limits<double>::infinity());
    // The momentary window still holds 300 ms of the initial silence: a quarter of the power.
    EXPECT_NEAR(*meter->momentaryLufs(), -9.03 - 6.02, 0.1);
}

TEST(LoudnessMeter, StereoAddsBothChannels) {
    auto meter = LoudnessMeter::create(2, 48000);
    ASSERT_NE(meter, nullptr);
    const std::vector<float> x = sine(997.0, 0.1, 4.0, 48000, 2);
    meter->addFrames(x.data(), x.size() / 2);
    EXPECT_NEAR(*meter->integratedLufs(), -20.0, 0.1);  // two channels: 3 LU louder
}

TEST(LoudnessMeter, TruePeakOnlyWhenAskedFor) {
    auto meter = LoudnessMeter::create(2, 48000, true);
    ASSERT_NE(meter, nullptr);
    std::vector<float> x = sine(997.0, 0.5, 1.0, 48000, 2);
    for (std::size_t i = 0; i < x.size(); i += 2) x[i + 1] *= 0.5f;  // right channel at 0.25
    meter->addFrames(x.data(), x.size() / 2);
    EXPECT_NEAR(*meter->truePeak(0), 0.5, 0.01);
    EXPECT_NEAR(*meter->truePeak(1), 0.25, 0.01);
    EXPECT_FALSE(meter->truePeak(2).has_value());

    auto plain = LoudnessMeter::create(1, 48000);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->truePeak(0).has_value());
}

TEST(LoudnessMeter, ImpossibleSettingsGiveNoMeter) {
    EXPECT_EQ(LoudnessMeter::create(0, 48000), nullptr);
    EXPECT_EQ(LoudnessMeter::create(1, 0), nullptr);
}

}  // namespace
}  // namespace vantorell::hushwarden
