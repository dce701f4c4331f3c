// One instance's split bridge driven directly, with simulated card clocks: the set-up numbers,
// when priming ends, the mono capture path, and long runs at the edges of the drift range.

#include "engine/SplitBridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "engine/EngineInstance.h"
#include "support/LogCapture.h"
#include "support/SineFit.h"
#include "support/TwoClocks.h"

namespace vantorell::hushwarden {
namespace {

using test::LogCapture;
using test::SineWatch;
using test::TwoClocks;

constexpr std::int64_t kT0 = 1'000'000'000;  // a steady-clock time after the origin

TEST(SplitBridgeSetUp, PreBufferRingAndPrimeTargetFollowTheGrantedBlocks) {
    const struct {
        std::uint32_t rate, inF, outF;
        std::uint32_t preBuffer;
        std::uint64_t ring;
        const char* ms;  // "about ... ms between the cards"
    } cases[] = {
        {48000, 256, 256, 836, 32768, "22.8"},        // 1 092 000 / 48000 = 22.75
        {48000, 480, 1024, 3072, 32768, "79.7"},      // 4 x (3072 + 480 + 1024) = 18304
        {48000, 4096, 4096, 12288, 131072, "341.3"},  // 4 x 20480 = 81920 -> 131072
        {44100, 512, 128, 861, 32768, "26.8"},
        {0, 256, 256, 836, 32768, "22.8"},        // rate 0 stands for 48000
        {48000, 8192, 64, 4708, 65536, "184.1"},  // 4 x 12964 = 51856 -> 65536
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.inF) + "/" +
                     std::to_string(c.outF));
        const BridgeSizes sizes = bridgeSizes(c.rate, c.inF, c.outF);
        EXPECT_EQ(sizes.preBufferFrames, c.preBuffer);
        EXPECT_EQ(sizes.ringSamples, c.ring);
        EXPECT_EQ(sizes.primeTargetSamples, 2u * c.preBuffer);

        LogCapture log("hushwarden.engine");
        EngineInstance instance;
        ASSERT_TRUE(setUpBridge(instance, 2, "Mic (A)", "Speakers (B)", c.rate, c.inF, c.outF));
        ASSERT_NE(instance.ring, nullptr);
        EXPECT_EQ(instance.ring->capacity(), c.ring);
        EXPECT_EQ(instance.primeTarget, 2u * c.preBuffer);
        EXPECT_TRUE(instance.splitActive);
        EXPECT_TRUE(instance.asrcOn.load());
        EXPECT_TRUE(instance.priming.load());
        EXPECT_TRUE(instance.asrc.hasConverter());
        EXPECT_EQ(instance.outputScratch.size(), 16384u);
        EXPECT_EQ(instance.inputScratch.size(), 16384u);
        EXPECT_TRUE(
            log.has("HushwardenEngine: instance 3 SPLIT -- 'Mic (A)' -> ASRC -> "
                    "'Speakers (B)' (in " +
                    std::to_string(c.inF) + " / out " + std::to_string(c.outF) + " frames, about " +
                    c.ms + " ms between the cards, pre-buffer " + std::to_string(c.preBuffer) +
                    " frames, ring " + std::to_string(c.ring) + " samples)"))
            << log.text();

        tearDownBridge(instance);
        EXPECT_EQ(instance.ring, nullptr);
        EXPECT_FALSE(instance.asrc.hasConverter());
        EXPECT_FALSE(instance.splitActive);
        EXPECT_FALSE(instance.asrcOn.load());
        EXPECT_EQ(instance.primeTarget, 0u);
        EXPECT_EQ(instance.lastPushNs.load(), 0);
    }
}

// At 48 kHz with 256/256 blocks priming ends once at least 1672 samples are buffered and
// buffered frames + age reach 256 + 480 + 256 + 100 = 1092.
TEST(SplitBridgePriming, EndsWhenThePreBufferAndTheAgeReachTheLevel) {
    const struct {
        int blocks;        // 256-frame stereo blocks pushed at kT0
        double ageFrames;  // time between that push and the pull, in frames
        bool plays;
    } cases[] = {
        {3, 1000.0, false},  // 1536 samples: below the prime target whatever the age
        {4, 0.0, false},     // 2048 samples, 1024 frames + 0 < 1092
        {4, 67.9, false},   {4, 68.0, true},
        {4, 1e6, true},  // age is clamped to 4800 frames, still enough
        {5, 0.0, true},  // 1280 frames
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks, age " + std::to_string(c.ageFrames));
        EngineInstance instance;
        instance.inChannels = 2;
        ASSERT_TRUE(setUpBridge(instance, 0, "in", "out", 48000, 256, 256));
        const std::vector<float> block(512, 0.5f);
        for (int b = 0; b < c.blocks; ++b) pushInput(instance, block.data(), 256, kT0);
        const auto ageNs = static_cast<std::int64_t>(std::ceil(c.ageFrames * 1e9 / 48000));
        std::vector<float> out(512, 9.0f);
        EXPECT_EQ(pullOutput(instance, 256, out.data(), 2, kT0 + ageNs), c.plays);
        EXPECT_EQ(instance.priming.load(), !c.plays);
        if (!c.plays) {
            EXPECT_EQ(out, std::vector<float>(512, 0.0f));
        }
        EXPECT_EQ(instance.xrunUnderflows.load(), 0u);  // priming silence is no xrun
    }
}

TEST(SplitBridgePriming, HappensOnceThenAStarvedOutputCountsEveryShortBlock) {
    EngineInstance instance;
    instance.inChannels = 2;
    ASSERT_TRUE(setUpBridge(instance, 0, "in", "out", 48000, 256, 256));
    const std::vector<float> block(512, 0.5f);
    for (int b = 0; b < 5; ++b) pushInput(instance, block.data(), 256, kT0);
    std::vector<float> out(512);
    std::int64_t now = kT0;
    int blocks = 0;
    // The input has stopped: the output plays what was buffered, then zero-completed blocks,
    // each one an underflow; it never falls back to priming.
    while (instance.xrunUnderflows.load() < 10) {
        ASSERT_TRUE(pullOutput(instance, 256, out.data(), 2, now += 5'333'333));
        ASSERT_FALSE(instance.priming.load());
        ASSERT_LT(++blocks, 30);
    }
    EXPECT_EQ(instance.outputScratch[0], 0.0f);
    EXPECT_EQ(instance.xrunOverflows.load(), 0u);
}

TEST(SplitBridgeInput, AMonoCardFillsBothChannelsAndOversizedOrOverflowingBlocksCount) {
    EngineInstance instance;
    instance.inChannels = 1;
    ASSERT_TRUE(setUpBridge(instance, 0, "in", "out", 48000, 256, 256));
    const std::vector<float> mono = {0.1f, -0.2f, 0.3f};
    pushInput(instance, mono.data(), 3, kT0);
    EXPECT_EQ(instance.lastPushNs.load(), kT0);
    std::vector<float> ring(6);
    ASSERT_EQ(instance.ring->read(ring.data(), 6), 6u);
    EXPECT_EQ(ring, (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}));

    // 8193 frames: refused whole and counted; 8192 frames fit.
    const std::vector<float> big(8193, 0.25f);
    pushInput(instance, big.data(), 8193, kT0 + 1);
    EXPECT_EQ(instance.ring->fill(), 0u);
    EXPECT_EQ(instance.xrunOverflows.load(), 1u);
    pushInput(instance, big.data(), 8192, kT0 + 2);
    EXPECT_EQ(instance.ring->fill(), 16384u);
    EXPECT_EQ(instance.xrunOverflows.load(), 1u);

    // The ring (32768 samples) takes one more such block, then only the part that fits; the
    // lost tail counts once.
    pushInput(instance, big.data(), 8192, kT0 + 3);
    pushInput(instance, big.data(), 5000, kT0 + 4);
    EXPECT_EQ(instance.ring->fill(), 32768u);
    EXPECT_EQ(instance.xrunOverflows.load(), 2u);
}

struct DriftRun {
    const char* name;
    std::uint32_t inF, outF, inChannels;
    double inPpm, outPpm;  // card clocks against the nominal 48 kHz
    bool withinRange;      // the needed correction is within +-1000 ppm
};

void PrintTo(const DriftRun& c, std::ostream* os) {
    *os << c.name;
}

class SplitBridgeDrift : public ::testing::TestWithParam<DriftRun> {};

// Seven minutes of card time. Inside the correction range: after priming no xrun, the drift
// figure settles within 20 ppm of the true offset, and a 1 kHz sine comes out as a clean sine.
// Beyond it: the correction stays pinned at the limit and the starved output counts underflows.
TEST_P(SplitBridgeDrift, AbsorbsTheClockOffsetOfTheCards) {
    const DriftRun& run = GetParam();
    constexpr std::uint32_t kRate = 48000;
    constexpr double kToneHz = 1000.0;
    constexpr double kRunSeconds = 420.0;
    constexpr double kLastStretch = kRunSeconds - 60.0;
    const double truePpm = ((1.0 + run.outPpm * 1e-6) / (1.0 + run.inPpm * 1e-6) - 1.0) * 1e6;

    EngineInstance instance;
    instance.inChannels = run.inChannels;
    ASSERT_TRUE(setUpBridge(instance, 0, "in", "out", kRate, run.inF, run.outF));
    TwoClocks clocks(kRate, {run.inF, run.inPpm}, {run.outF, run.outPpm});
    SineWatch watch(kToneHz / kRate * (1.0 + run.inPpm * 1e-6) / (1.0 + run.outPpm * 1e-6));

    std::vector<float> in(static_cast<std::size_t>(run.inF) * run.inChannels);
    std::vector<float> out(2 * static_cast<std::size_t>(run.outF));
    std::uint64_t inputFrame = 0;
    double settledAt = -1.0;
    std::size_t playedBlocks = 0;
    double firstStretchEnd = 0.0;
    bool inStretch = false;
    for (;;) {
        const TwoClocks::Event event = clocks.next();
        const double t = clocks.seconds(event);
        if (t >= kRunSeconds) break;
        if (event.input) {
            for (std::uint32_t i = 0; i < run.inF; ++i, ++inputFrame) {
                const float x =
                    0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                       static_cast<double>(inputFrame) / kRate));
                for (std::uint32_t ch = 0; ch < run.inChannels; ++ch) {
                    in[i * run.inChannels + ch] = x;
                }
            }
            pushInput(instance, in.data(), run.inF, event.timeNs);
            continue;
        }
        if (!pullOutput(instance, run.outF, out.data(), 2, event.timeNs)) continue;
        // The sine is checked over the first minute after priming, where the ratio moves
        // most, and over the last minute; each stretch wraps the ring many times. The first
        // blocks are skipped: the converter starts from silence.
        ++playedBlocks;
        if (run.withinRange && playedBlocks > 20 && (t < firstStretchEnd || t >= kLastStretch)) {
            if (!inStretch) watch.restart();
            inStretch = true;
            watch.add(instance.outputScratch.data(), run.outF, 2);
        } else {
            inStretch = false;
            if (playedBlocks == 1) firstStretchEnd = t + 60.0;
        }
        const bool within = std::fabs(instance.asrc.driftPpm() - truePpm) <= 20.0;
        if (!within) settledAt = -1.0;
        if (within && settledAt < 0.0) settledAt = t;
    }

    const std::string key = std::string(run.name) + "_settle_s";
    RecordProperty(key, std::to_string(settledAt));
    std::printf(
        "[ drift    ] %s: true offset %+.1f ppm, drift figure %+.2f ppm, settled "
        "within 20 ppm after %.1f s of card time, worst sine residual %.2g\n",
        run.name, truePpm, instance.asrc.driftPpm(), settledAt, watch.worstResidual());
    if (run.withinRange) {
        EXPECT_EQ(instance.xrunUnderflows.load(), 0u);
        EXPECT_EQ(instance.xrunOverflows.load(), 0u);
        EXPECT_GE(settledAt, 0.0) << "never settled";
        EXPECT_LT(settledAt, kRunSeconds - 120.0);  // and held for two minutes at least
        EXPECT_GT(watch.windows(), 1150u);
        EXPECT_LT(watch.worstResidual(), 1e-3);
        EXPECT_NEAR(watch.smallestAmplitude(), 0.5, 0.005);
    } else {
        EXPECT_FLOAT_EQ(std::fabs(instance.asrc.driftPpm()), 1000.0f);
        EXPECT_GT(instance.xrunUnderflows.load() + instance.xrunOverflows.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EdgesOfTheRange, SplitBridgeDrift,
    ::testing::Values(DriftRun{"out_plus_1000ppm", 256, 256, 2, 0.0, 1000.0, true},
                      DriftRun{"out_minus_1000ppm", 256, 256, 2, 0.0, -1000.0, true},
                      DriftRun{"mono_480_to_1024_plus_950ppm", 480, 1024, 1, -475.0, 475.0, true},
                      DriftRun{"1024_to_480_minus_950ppm", 1024, 480, 2, 475.0, -475.0, true},
                      DriftRun{"out_plus_1100ppm", 256, 256, 2, 0.0, 1100.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantorell::hushwarden
