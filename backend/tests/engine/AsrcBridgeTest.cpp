// The resampler's drift loop on its own: which way and how hard it corrects a level error, that
// it stops at +-1000 ppm without winding up, and what a pull gives when the ring runs short.

#include "engine/AsrcBridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/SampleRing.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 256;
constexpr std::uint64_t kTargetSamples = 1672;  // 2 x the pre-buffer of 256/256 at 48 kHz
// Frames the loop aims to keep buffered: target / 2 + (output block + input block) / 2.
constexpr double kSetpointFrames = 836.0 + 256.0;

// Writes `frames` stereo frames of a constant level into the ring.
void feed(SampleRing& ring, std::uint64_t frames, float level = 0.25f) {
    std::vector<float> block(2 * frames, level);
    ASSERT_EQ(ring.write(block.data(), block.size()), block.size());
}

TEST(AsrcBridge, CorrectsALevelErrorTheRightWayAndNoFurtherThanTheLimit) {
    // The first pull takes the level error as it is: correction = -(kp + ki n / r) e with
    // kp = 2 zeta omega / r and ki = omega^2 / r, clamped to +-1000 ppm.
    const double perFrame = (2.0 * 0.05 / kRate + 0.05 * 0.05 / kRate * kBlock / kRate) * 1e6;
    const struct {
        double errorFrames;  // buffered frames above the setpoint
        double driftPpm;
    } cases[] = {
        {0.0, 0.0},
        {400.0, -400.0 * perFrame},  // more buffered than wanted: consume faster, ratio < 1
        {-400.0, 400.0 * perFrame},  // less: consume slower, ratio > 1
        {3000.0, -1000.0},
        {-700.0, 1000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorFrames);
        SampleRing ring(32768);
        AsrcBridge bridge;
        ASSERT_TRUE(bridge.setUp(kRate, kBlock, kBlock, kTargetSamples));
        feed(ring, static_cast<std::uint64_t>(kSetpointFrames + c.errorFrames));
        std::vector<float> out(2 * kBlock);
        EXPECT_EQ(bridge.pull(ring, out.data(), kBlock, 0.0), kBlock);
        EXPECT_NEAR(bridge.driftPpm(), c.driftPpm, 0.01);
        EXPECT_NEAR(bridge.ratio(), 1.0 + c.driftPpm * 1e-6, 1e-8);
        // The fill figure is taken before the pull: what the ring held, over its capacity.
        EXPECT_NEAR(bridge.fillPercent(),
                    100.0 * 2 * static_cast<std::uint64_t>(kSetpointFrames + c.errorFrames) / 32768,
                    1e-3);
    }
}

TEST(AsrcBridge, LeavesTheLimitPromptlyWhenTheErrorTurnsAfterALongSaturation) {
    SampleRing ring(32768);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.setUp(kRate, kBlock, kBlock, kTargetSamples));
    std::vector<float> out(2 * kBlock);

    // A minute far above the setpoint: the correction sits at the limit.
    feed(ring, static_cast<std::uint64_t>(kSetpointFrames) + 6000);
    for (std::uint32_t block = 0; block < 60 * kRate / kBlock; ++block) {
        feed(ring, kBlock);
        ASSERT_EQ(bridge.pull(ring, out.data(), kBlock, 0.0), kBlock);
    }
    EXPECT_FLOAT_EQ(bridge.driftPpm(), -1000.0f);

    // Someone else takes frames out of the ring (as if the capture side had lost them): now
    // 200 frames are missing. An integrator wound up during the minute at the limit would keep
    // the correction near -600 ppm for a minute and more; without wind-up it turns positive as
    // soon as the smoothed error (time constant 1 s) has followed.
    const double missing = bridge.filteredErrorFrames() + 200.0;
    std::vector<float> drain(2 * static_cast<std::size_t>(missing));
    ASSERT_EQ(ring.read(drain.data(), drain.size()), drain.size());
    for (std::uint32_t block = 0; block < 8 * kRate / kBlock; ++block) {
        feed(ring, kBlock);
        ASSERT_EQ(bridge.pull(ring, out.data(), kBlock, 0.0), kBlock);
    }
    EXPECT_GT(bridge.driftPpm(), 300.0f);
}

TEST(AsrcBridge, AShortRingGivesFewerFramesAndZeroCompletesTheBlock) {
    SampleRing ring(32768);
    AsrcBridge bridge;
    std::vector<float> out(2 * kBlock, 7.0f);
    EXPECT_EQ(bridge.pull(ring, out.data(), kBlock, 0.0), 0u);  // no converter yet
    EXPECT_EQ(out[0], 7.0f);

    ASSERT_TRUE(bridge.setUp(kRate, kBlock, kBlock, kTargetSamples));
    feed(ring, 100, 0.5f);
    const std::uint32_t produced = bridge.pull(ring, out.data(), kBlock, 0.0);
    EXPECT_GT(produced, 0u);
    EXPECT_LT(produced, 100u);  // the sinc filter holds back its look-ahead
    EXPECT_NEAR(out[2 * (produced - 1)], 0.5f, 0.05f);
    for (std::size_t i = 2 * produced; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(ring.fill(), 0u);

    // A fresh set-up starts over: ratio 1, figures 0; a torn-down bridge produces nothing.
    ASSERT_TRUE(bridge.setUp(kRate, kBlock, kBlock, kTargetSamples));
    EXPECT_EQ(bridge.ratio(), 1.0);
    EXPECT_EQ(bridge.driftPpm(), 0.0f);
    EXPECT_EQ(bridge.fillPercent(), 0.0f);
    bridge.tearDown();
    EXPECT_FALSE(bridge.hasConverter());
    feed(ring, 2000);
    EXPECT_EQ(bridge.pull(ring, out.data(), kBlock, 0.0), 0u);
}

}  // namespace
}  // namespace vantorell::hushwarden
