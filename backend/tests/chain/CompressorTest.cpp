#include "chain/Compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "chain/DynamicsMath.h"
#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::fromDb;
using testing::kTestRateHz;
using testing::toDb;
using testing::toneAmplitude;

CompParams comp(double thresholdDb, double ratio, double kneeDb, double makeupDb = 0.0) {
    CompParams p;
    p.thresholdDb = thresholdDb;
    p.ratio = ratio;
    p.kneeDb = kneeDb;
    p.makeupDb = makeupDb;
    p.enabled = true;
    return p;
}

// Gain in dB a steady level settles at (a constant input: the peak detector reads it exactly).
double settledGainDb(const CompParams& p, double levelDb, std::size_t n = 48000) {
    Compressor stage;
    stage.configure(p, kTestRateHz);
    const std::vector<float> in(n, static_cast<float>(fromDb(levelDb)));
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    return toDb(static_cast<double>(out.back()) / in.back());
}

// The static curve: threshold -12 dB, 2:1, 6 dB soft knee (-15 .. -9 dB).
TEST(Compressor, StaticCurveWithSoftKnee) {
    const struct {
        double levelDb;
        double gainDb;
    } cases[] = {
        {-30.0, 0.0},      {-15.5, 0.0},               // below the knee: only makeup
        {-13.5, -0.09375},                             // in the knee: -k (x + W/2)^2 / 2W
        {-12.0, -0.375},                               // knee midpoint
        {-9.0, -1.5},                                  // top of the knee, on the 2:1 line
        {-6.0, -3.0},      {0.0, -6.0},  {6.0, -9.0},  // the 2:1 line
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(settledGainDb(comp(-12.0, 2.0, 6.0), c.levelDb), c.gainDb, 0.002)
            << c.levelDb << " dB";
    }
}

TEST(Compressor, CurveVariants) {
    const struct {
        const char* what;
        CompParams params;
        double levelDb;
        double gainDb;
    } cases[] = {
        {"hard knee, just below", comp(-12.0, 2.0, 0.0), -12.5, 0.0},
        {"hard knee, just above", comp(-12.0, 2.0, 0.0), -11.0, -0.5},
        {"hard knee 4:1", comp(-12.0, 4.0, 0.0), -6.0, -4.5},
        {"negative knee from the file is a hard knee", comp(-12.0, 2.0, -6.0), -11.0, -0.5},
        {"makeup lifts below the knee", comp(-12.0, 2.0, 6.0, 3.0), -30.0, 3.0},
        {"makeup lifts on the line", comp(-12.0, 2.0, 6.0, 3.0), -6.0, 0.0},
        {"ratio 1 does nothing", comp(-12.0, 1.0, 0.0), 0.0, -0.0012},
        {"ratio below 1 from the file works as 1.0001", comp(-12.0, 0.2, 0.0), 0.0, -0.0012},
        {"threshold NaN is the default -12",
         comp(std::numeric_limits<double>::quiet_NaN(), 2.0, 0.0), -6.0, -3.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(settledGainDb(c.params, c.levelDb), c.gainDb, 0.002) << c.what;
    }
}

// Program dependence replaces the line above the knee with the progRatio curve, measured from
// the knee's top, plus the knee's own reduction there.
TEST(Compressor, ProgramDependentCurveAboveTheKnee) {
    CompParams p = comp(-12.0, 4.0, 6.0);
    p.prog = 0.6;
    const double levels[] = {-8.0, -3.0, 6.0, 20.0};
    for (double levelDb : levels) {
        const double over = levelDb + 12.0;
        const double expected = -(progRatio(over - 3.0, 4.0, 0.6) + 0.75 * 3.0);
        EXPECT_NEAR(settledGainDb(p, levelDb), expected, 0.002) << levelDb;
    }
    // At the top of the knee both curves meet.
    CompParams plain = comp(-12.0, 4.0, 6.0);
    EXPECT_NEAR(settledGainDb(p, -9.0), settledGainDb(plain, -9.0), 0.002);
    p.prog = 7.0;  // from the configuration file: limited to 1
    CompParams one = p;
    one.prog = 1.0;
    EXPECT_NEAR(settledGainDb(p, 0.0), settledGainDb(one, 0.0), 1e-9);
}

TEST(Compressor, BelowTheKneeSamplesPassBitExact) {
    Compressor stage;
    stage.configure(comp(-12.0, 2.0, 6.0), kTestRateHz);
    const std::vector<float> in = testing::tone(1000.0, fromDb(-16.0), 9600);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    EXPECT_EQ(out, in);
}

// RMS mode reads a sine 3 dB below its peak, so it compresses like a constant of that level.
TEST(Compressor, RmsDetectorReadsTheSineRmsLevel) {
    CompParams rms = comp(-12.0, 2.0, 0.0);
    rms.detectorMode = Compressor::kDetectorRms;
    Compressor stage;
    stage.configure(rms, kTestRateHz);
    const double amplitude = 0.5;  // -6 dB peak, -9.03 dB RMS
    const std::vector<float> in = testing::tone(1000.0, amplitude, 48000);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    const double gainDb = toDb(toneAmplitude(out, 24000, 24000, 1000.0) / amplitude);
    EXPECT_NEAR(gainDb, -0.5 * (toDb(amplitude / std::sqrt(2.0)) + 12.0), 0.01);
    EXPECT_NEAR(gainDb, settledGainDb(comp(-12.0, 2.0, 0.0), toDb(amplitude / std::sqrt(2.0))),
                0.01);
    EXPECT_NEAR(stage.takeMaxLevelLin(), amplitude / std::sqrt(2.0), 0.002);
}

std::vector<float> runBlocks(Compressor& stage, std::vector<float> x) {
    for (std::size_t at = 0; at < x.size(); at += 256) {
        stage.process(x.data() + at, std::min<std::size_t>(256, x.size() - at));
    }
    return x;
}

// Automatic mode: with a steady tone (crest about 1.4) it is the peak detector exactly; on
// isolated bursts (crest far above 6.5) it releases with the fast constant.
TEST(Compressor, AutoDetectorFollowsTheCrestFactor) {
    CompParams peak = comp(-20.0, 4.0, 0.0);
    CompParams automatic = peak;
    automatic.detectorMode = Compressor::kDetectorAuto;

    const std::vector<float> steady = testing::tone(440.0, 0.7, 48000);
    Compressor a;
    Compressor b;
    a.configure(peak, kTestRateHz);
    b.configure(automatic, kTestRateHz);
    EXPECT_EQ(runBlocks(a, steady), runBlocks(b, steady));

    // 5 ms bursts at full scale every 400 ms over a faint constant probe (-80 dB); the gain on
    // the probe 300 ms after the last burst shows how far each mode has recovered. Between
    // bursts the RMS falls much faster than the peak envelope, the crest factor climbs past
    // 6.5 and the automatic mode releases with half the time constant.
    CompParams deep = comp(-40.0, 4.0, 0.0);
    CompParams deepAuto = deep;
    deepAuto.detectorMode = Compressor::kDetectorAuto;
    std::vector<float> bursts(4 * 19200, static_cast<float>(fromDb(-80.0)));
    const std::vector<float> burst = testing::tone(1000.0, 1.0, 240);
    for (std::size_t start = 0; start < bursts.size(); start += 19200) {
        std::copy(burst.begin(), burst.end(), bursts.begin() + static_cast<long>(start));
    }
    const std::size_t probeAt = 3 * 19200 + 240 + 14400;
    Compressor c;
    Compressor d;
    c.configure(deep, kTestRateHz);
    d.configure(deepAuto, kTestRateHz);
    const double peakGainDb = toDb(runBlocks(c, bursts)[probeAt] / bursts[probeAt]);
    const double autoGainDb = toDb(runBlocks(d, bursts)[probeAt] / bursts[probeAt]);
    ASSERT_LT(peakGainDb, -3.0);  // still well inside the reduction in peak mode
    EXPECT_GT(autoGainDb, peakGainDb * 0.5);
}

// The side-chain high-pass keeps the bass out of the detector; the full-band signal is still
// what gets scaled.
TEST(Compressor, SideChainHighPassKeepsBassFromPumping) {
    // A fast attack lets the peak detector read the tone's peak: 0 dBFS at 2:1 over -12 dB.
    const struct {
        double toneHz;
        double scHpHz;
        double gainDb;
        double toleranceDb;
    } cases[] = {
        {40.0, 0.0, -6.0, 0.3},    // 0 dBFS bass, no filter: the detector sees it all
        {40.0, 400.0, 0.0, 0.01},  // 40 dB down in the side chain: below the threshold
        {2000.0, 0.0, -6.0, 0.05},
        {2000.0, 400.0, -6.0, 0.05},  // above the filter: compressed as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.toneHz << " Hz, side-chain high-pass " << c.scHpHz);
        CompParams p = comp(-12.0, 2.0, 0.0);
        p.attackMs = 0.1;
        p.scHpHz = c.scHpHz;
        Compressor stage;
        stage.configure(p, kTestRateHz);
        const std::vector<float> in = testing::tone(c.toneHz, 1.0, 96000);
        std::vector<float> out = in;
        stage.process(out.data(), out.size());
        EXPECT_NEAR(toDb(toneAmplitude(out, 48000, 48000, c.toneHz)), c.gainDb, c.toleranceDb);
    }
}

// The gain-reduction meter includes the makeup: a cut shows even without compression, a
// boost never lifts it above unity.
TEST(Compressor, MetersIncludeMakeupButNeverRiseAboveUnity) {
    const struct {
        double makeupDb;
        double levelDb;
        double meterDb;
    } cases[] = {{-6.0, -30.0, -6.0}, {6.0, -30.0, 0.0}, {6.0, 0.0, 0.0}, {0.0, 0.0, -6.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "makeup " << c.makeupDb << " at " << c.levelDb);
        Compressor stage;
        stage.configure(comp(-12.0, 2.0, 0.0, c.makeupDb), kTestRateHz);
        std::vector<float> x(48000, static_cast<float>(fromDb(c.levelDb)));
        stage.process(x.data(), x.size());
        EXPECT_NEAR(toDb(stage.takeMinGainLin()), c.meterDb, 0.002);
        EXPECT_NEAR(toDb(stage.takeMaxLevelLin()), c.levelDb, 0.002);
    }
}

TEST(Compressor, DetectorModeFromTheFileIsLimited) {
    const struct {
        std::int32_t given;
        std::int32_t used;
    } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {7, 2}};
    for (const auto& c : cases) {
        CompParams p = comp(-12.0, 2.0, 6.0);
        p.detectorMode = c.given;
        Compressor stage;
        stage.configure(p, kTestRateHz);
        EXPECT_EQ(stage.detectorMode(), c.used) << c.given;
    }
}

TEST(Compressor, DisabledOrEmptyCallsTouchNeitherSamplesNorMeters) {
    CompParams p = comp(-30.0, 4.0, 0.0, -6.0);
    Compressor stage;
    stage.configure(p, kTestRateHz);
    std::vector<float> in = testing::tone(1000.0, 0.9, 4800);
    stage.process(in.data(), 0);
    stage.process(nullptr, 64);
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
