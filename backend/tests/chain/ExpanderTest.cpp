#include "chain/Expander.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::fromDb;
using testing::kTestRateHz;
using testing::toDb;

ExpanderParams expander(double thresholdDb, double ratio, double rangeDb) {
    ExpanderParams p;
    p.thresholdDb = thresholdDb;
    p.ratio = ratio;
    p.rangeDb = rangeDb;
    p.enabled = true;
    return p;
}

std::vector<float> dc(double levelDb, std::size_t n) {
    return std::vector<float>(n, static_cast<float>(fromDb(levelDb)));
}

void append(std::vector<float>& a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
}

// Index of the first sample the expander changed, or -1.
long firstAttenuated(const std::vector<float>& in, const std::vector<float>& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (out[i] != in[i]) return static_cast<long>(i);
    }
    return -1;
}

// A level well below the threshold settles at (level / threshold)^((r - 1) / r), never below
// the range; at or above the threshold nothing changes.
TEST(Expander, SettledGainFollowsTheExpansionLawDownToTheRange) {
    const struct {
        double levelDb;
        double ratio;
        double rangeDb;
        double gainDb;
    } cases[] = {
        {-75.0, 3.0, -60.0, -20.0},  // 30 dB below at 1:3 is lowered by 20 dB
        {-75.0, 3.0, -15.0, -15.0},  // limited by the range
        {-55.0, 2.0, -60.0, -5.0},   {-65.0, 20.0, -60.0, -19.0},
        {-75.0, 1.0, -60.0, -0.003},  // ratio 1 works as 1.0001
        {-75.0, 0.5, -60.0, -0.003},  // a file value below 1 too
        {-75.0, 3.0, 6.0, 0.0},       // a positive range from the file never boosts
        {-30.0, 3.0, -15.0, 0.0},     // above the threshold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.levelDb << " dB at 1:" << c.ratio << " range " << c.rangeDb);
        ExpanderParams p = expander(-45.0, c.ratio, c.rangeDb);
        p.releaseMs = 50.0;
        Expander stage;
        stage.configure(p, kTestRateHz);
        const std::vector<float> in = dc(c.levelDb, 96000);
        std::vector<float> out = in;
        stage.process(out.data(), out.size());
        EXPECT_NEAR(toDb(out.back() / in.back()), c.gainDb, 0.005);
        EXPECT_LE(std::fabs(out.back()), std::fabs(in.back()));
    }
}

// After the detector drops below the threshold the gain stays at unity for holdSamples - 1
// samples; with instantaneous gain smoothing the first changed sample shows exactly when the
// hold ran out. With hold 0 (or one sample) the gain moves as soon as the target is below
// 0.9999, that is at the crossing or the sample after it.
TEST(Expander, HoldKeepsUnityGainForTheHoldTime) {
    std::vector<float> in = dc(-6.0, 4800);
    append(in, dc(-70.0, 20000));
    const auto firstChanged = [&](double holdMs) {
        ExpanderParams p = expander(-45.0, 3.0, -30.0);
        p.holdMs = holdMs;
        p.attackMs = 0.0;  // from the configuration file: the gain follows at once
        p.releaseMs = 0.0;
        Expander stage;
        stage.configure(p, kTestRateHz);
        std::vector<float> out = in;
        stage.process(out.data(), out.size());
        return firstAttenuated(in, out);
    };
    // A 1 ms hold (48 samples) ends 47 samples after the crossing.
    const long crossing = firstChanged(1.0) - 47;
    ASSERT_GT(crossing, 4800);  // the 20 ms detector needs time to fall 39 dB

    const struct {
        double holdMs;
        long unitySamplesAfterCrossing;
    } held[] = {
        {0.05, 1},  // 2.4 -> 2 samples
        {1.0, 47},
        {150.0, 7199},
        {std::numeric_limits<double>::quiet_NaN(), 7199},  // not a number: the default 150
    };
    for (const auto& c : held) {
        SCOPED_TRACE(c.holdMs);
        EXPECT_EQ(firstChanged(c.holdMs) - crossing, c.unitySamplesAfterCrossing);
    }

    const long noHold = firstChanged(0.0);
    EXPECT_GE(noHold, crossing);
    EXPECT_LE(noHold, crossing + 1);
    const double noHoldValues[] = {0.03 /* 1.44 -> 1 sample */, 0.02 /* 0.96 -> 0 */, -5.0};
    for (double holdMs : noHoldValues) {
        EXPECT_EQ(firstChanged(holdMs), noHold) << holdMs;
    }
}

TEST(Expander, HoldLongerThanTheCounterCanCountHoldsAsLongAsItCan) {
    ExpanderParams p = expander(-45.0, 3.0, -30.0);
    p.holdMs = 1e12;
    Expander stage;
    stage.configure(p, kTestRateHz);
    EXPECT_EQ(stage.holdSamples(), std::numeric_limits<std::int32_t>::max());
    p.holdMs = 150.0;
    stage.configure(p, kTestRateHz);
    EXPECT_EQ(stage.holdSamples(), 7200);
}

// Release (falling into expansion) and attack (recovering) shape the gain, not the detector.
TEST(Expander, ReleaseLowersAndAttackRestoresTheGainAtTheirOwnPace) {
    const auto gainAfter = [](double attackMs, double releaseMs, std::size_t quietSamples,
                              std::size_t loudSamples) {
        ExpanderParams p = expander(-45.0, 3.0, -20.0);
        p.holdMs = 0.0;
        p.attackMs = attackMs;
        p.releaseMs = releaseMs;
        Expander stage;
        stage.configure(p, kTestRateHz);
        std::vector<float> in = dc(-20.0, 4800);
        append(in, dc(-80.0, quietSamples));
        append(in, dc(-20.0, loudSamples));
        std::vector<float> out = in;
        stage.process(out.data(), out.size());
        return toDb(out.back() / in.back());
    };
    // 300 ms into the pause: a 20 ms release has reached the range, a 1 s one is far from it.
    EXPECT_NEAR(gainAfter(1.0, 20.0, 14400, 0), -20.0, 0.1);
    EXPECT_GT(gainAfter(1.0, 1000.0, 14400, 0), -5.0);
    // 5 ms after the signal returns: a 1 ms attack has recovered, a 100 ms one has not.
    EXPECT_GT(gainAfter(1.0, 20.0, 24000, 240), -0.2);
    EXPECT_LT(gainAfter(100.0, 20.0, 24000, 240), -10.0);
}

// Once the gain is back within 0.9999 of unity the expander is transparent, bit for bit.
TEST(Expander, RecoveredGainLeavesSamplesBitExact) {
    ExpanderParams p = expander(-45.0, 3.0, -15.0);
    Expander stage;
    stage.configure(p, kTestRateHz);
    std::vector<float> in = dc(-80.0, 24000);
    append(in, testing::tone(300.0, 0.5, 48000));
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    ASSERT_NE(out[23999], in[23999]);  // expanded during the pause
    const std::vector<float> tail(in.end() - 24000, in.end());
    EXPECT_EQ(std::vector<float>(out.end() - 24000, out.end()), tail);
}

TEST(Expander, MetersShowTheDeepestGainAndHighestDetectorLevel) {
    ExpanderParams p = expander(-45.0, 3.0, -15.0);
    p.releaseMs = 50.0;
    Expander stage;
    stage.configure(p, kTestRateHz);
    std::vector<float> in = dc(-10.0, 9600);
    append(in, dc(-75.0, 96000));
    for (std::size_t at = 0; at < in.size(); at += 256) {
        stage.process(in.data() + at, std::min<std::size_t>(256, in.size() - at));
    }
    EXPECT_NEAR(toDb(stage.takeMaxLevelLin()), -10.0, 0.01);
    EXPECT_NEAR(toDb(stage.takeMinGainLin()), -15.0, 0.01);
    // The take reset them.
    EXPECT_EQ(stage.takeMaxLevelLin(), 0.0f);
    EXPECT_EQ(stage.takeMinGainLin(), 1.0f);
}

TEST(Expander, DisabledOrEmptyCallsTouchNeitherSamplesNorMeters) {
    ExpanderParams p = expander(-45.0, 3.0, -15.0);
    Expander stage;
    stage.configure(p, kTestRateHz);
    std::vector<float> in = dc(-75.0, 4800);
    stage.process(in.data(), 0);
    stage.process(nullptr, 100);
    EXPECT_EQ(stage.takeMinGainLin(), 1.0f);
    EXPECT_EQ(stage.takeMaxLevelLin(), 0.0f);

    p.enabled = false;
    stage.configure(p, kTestRateHz);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    EXPECT_EQ(out, in);
    EXPECT_EQ(stage.takeMinGainLin(), 1.0f);
    EXPECT_EQ(stage.takeMaxLevelLin(), 0.0f);
}

}  // namespace
}  // namespace vantorell::hushwarden
