#include "chain/LoudnessMeasurement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "chain/MeterReadout.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 480;  // 10 ms

// A 997 Hz sine of peak `amplitude`, `seconds` long; -20 dBFS peak reads -23 LUFS.
std::vector<float> sine(double amplitude, double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(i) / kRate));
    }
    return v;
}

// One measurement with its meter words, fed block by block as the audio thread does.
struct Measured {
    LoudnessMeasurement loudness;
    MeterWords words;

    // Feeds `in` to the input side and `out` to the output side.
    void feed(const std::vector<float>& in, const std::vector<float>& out) {
        for (std::size_t i = 0; i + kBlock <= in.size(); i += kBlock) {
            loudness.measure(in.data() + i, out.data() + i, kBlock, words);
        }
    }
    float inIntegrated() const { return words.inIntegratedLufs.load(); }
    float outIntegrated() const { return words.outIntegratedLufs.load(); }
};

TEST(LoudnessMeasurement, WordsFollowEachSideAndShortTermDrivesTheController) {
    Measured m;
    m.loudness.prepare(kRate);
    const std::vector<float> loud = sine(0.1, 4.0);    // -23 LUFS
    const std::vector<float> quiet = sine(0.01, 4.0);  // -43 LUFS
    m.feed(loud, quiet);
    EXPECT_NEAR(m.inIntegrated(), -23.0, 0.1);
    EXPECT_NEAR(m.words.inMomentaryLufs.load(), -23.0, 0.1);
    EXPECT_NEAR(m.outIntegrated(), -43.0, 0.1);
    EXPECT_NEAR(m.words.outMomentaryLufs.load(), -43.0, 0.1);
    EXPECT_NEAR(m.loudness.outputShortTermLufs(), -43.0, 0.1);  // the output's, not the input's
}

TEST(LoudnessMeasurement, SilenceLeavesTheWordsAtTheirStartValues) {
    Measured m;
    m.loudness.prepare(kRate);
    const std::vector<float> silence(2 * kRate, 0.0f);
    m.feed(silence, silence);
    EXPECT_EQ(m.inIntegrated(), -120.0f);
    EXPECT_EQ(m.words.outMomentaryLufs.load(), -120.0f);
}

TEST(LoudnessMeasurement, WithoutMetersNothingIsMeasuredAndTheControllerHolds) {
    Measured m;  // never prepared (stream closed, or the meters could not be created)
    const std::vector<float> loud = sine(0.5, 1.0);
    m.feed(loud, loud);
    EXPECT_EQ(m.loudness.outputShortTermLufs(), -1000.0);
    EXPECT_EQ(m.inIntegrated(), -120.0f);
    EXPECT_FALSE(m.loudness.measuring());
}

TEST(LoudnessMeasurement, ResetOfARunningStreamHandsTheOldMetersToTheMonitor) {
    Measured m;
    m.loudness.prepare(kRate);
    m.feed(sine(0.3, 3.0), sine(0.3, 3.0));  // about -13.5 LUFS
    ASSERT_NEAR(m.inIntegrated(), -13.5, 0.2);

    ASSERT_TRUE(m.loudness.requestReset(kRate));  // control thread
    EXPECT_EQ(m.loudness.releaseRetired(), 0u);   // monitor: nothing handed back yet
    EXPECT_NEAR(m.inIntegrated(), -13.5, 0.2);    // nothing changes before the next block

    const std::vector<float> quiet = sine(0.1, 4.0);                  // -23 LUFS
    m.loudness.measure(quiet.data(), quiet.data(), kBlock, m.words);  // audio thread: swap
    EXPECT_EQ(m.inIntegrated(), -120.0f);                             // the integration restarts
    EXPECT_EQ(m.outIntegrated(), -120.0f);
    EXPECT_EQ(m.loudness.releaseRetired(), 2u);  // monitor: the two old meters
    EXPECT_EQ(m.loudness.releaseRetired(), 0u);

    m.feed(quiet, quiet);  // the new meters know nothing of the loud part
    EXPECT_NEAR(m.inIntegrated(), -23.0, 0.1);
    EXPECT_NEAR(m.outIntegrated(), -23.0, 0.1);
}

TEST(LoudnessMeasurement, SecondResetBeforeTheSwapReplacesThePendingMeters) {
    Measured m;
    m.loudness.prepare(kRate);
    const std::vector<float> x = sine(0.1, 1.0);
    m.feed(x, x);
    ASSERT_TRUE(m.loudness.requestReset(kRate));
    ASSERT_TRUE(m.loudness.requestReset(kRate));  // destroys the first pair on this thread
    m.loudness.measure(x.data(), x.data(), kBlock, m.words);
    EXPECT_EQ(m.loudness.releaseRetired(), 2u);  // only the two that were current
    EXPECT_TRUE(m.loudness.measuring());
}

TEST(LoudnessMeasurement, ResetOfAStoppedStreamRestartsAtOnce) {
    Measured m;
    m.loudness.prepare(kRate);
    m.feed(sine(0.3, 2.0), sine(0.3, 2.0));
    ASSERT_GT(m.inIntegrated(), -20.0f);
    m.loudness.resetNow(kRate, m.words);
    EXPECT_EQ(m.inIntegrated(), -120.0f);
    EXPECT_EQ(m.outIntegrated(), -120.0f);
    EXPECT_EQ(m.loudness.releaseRetired(), 0u);  // replaced directly, nothing handed over
    m.feed(sine(0.1, 4.0), sine(0.1, 4.0));
    EXPECT_NEAR(m.inIntegrated(), -23.0, 0.1);
}

// Resets on a control thread, blocks on an audio thread and releases on a monitor thread, all
// at once: every meter ends up destroyed exactly once (ASan reports a leak or a double free,
// ThreadSanitizer a race) and the measurement keeps running.
TEST(LoudnessMeasurement, ResetsBlocksAndReleasesRaceSafely) {
    Measured m;
    m.loudness.prepare(kRate);
    const std::vector<float> x = sine(0.1, 0.01);  // one block
    std::atomic<bool> done{false};

    std::thread audio([&] {
        while (!done.load(std::memory_order_acquire)) {
            m.loudness.measure(x.data(), x.data(), kBlock, m.words);
        }
    });
    std::thread monitor([&] {
        while (!done.load(std::memory_order_acquire)) m.loudness.releaseRetired();
    });
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(m.loudness.requestReset(kRate));
    done.store(true, std::memory_order_release);
    audio.join();
    monitor.join();

    ASSERT_TRUE(m.loudness.measuring());
    m.feed(sine(0.1, 4.0), sine(0.1, 4.0));  // whatever was pending is swapped in by now
    EXPECT_NEAR(m.inIntegrated(), -23.0, 0.1);
    m.loudness.destroyAll();
    EXPECT_FALSE(m.loudness.measuring());
}

}  // namespace
}  // namespace vantorell::hushwarden
