#include "chain/BandpassStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "chain/ProcessingChain.h"
#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::impulse;
using testing::kTestRateHz;
using testing::responseDb;

constexpr std::size_t kResponseLength = 65536;  // long enough for 20 Hz at 8 sections

BandpassParams band(double loHz, double hiHz, std::int32_t slope, double q = 0.707) {
    BandpassParams p;
    p.freqLo = loHz;
    p.freqHi = hiHz;
    p.slope = slope;
    p.q = q;
    p.enabled = true;
    return p;
}

std::vector<float> impulseResponse(const BandpassParams& p, double fs = kTestRateHz) {
    BandpassStage stage;
    stage.configure(p, fs);
    std::vector<float> h = impulse(kResponseLength);
    stage.process(h.data(), h.size());
    return h;
}

// The frequency between lo and hi (one side of which is above -3 dB, the other below) where
// the response crosses -3 dB.
double minus3DbPoint(const std::vector<float>& h, double lo, double hi) {
    const bool risingUp = responseDb(h, lo) < responseDb(h, hi);
    for (int i = 0; i < 40; ++i) {
        const double mid = std::sqrt(lo * hi);
        const bool above = responseDb(h, mid) > -3.0103;
        if (above == risingUp) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return std::sqrt(lo * hi);
}

// With q 0.707 every slope is a Butterworth band: half power at both edges, flat between.
TEST(BandpassStage, HalfPowerPointsSitAtBothEdges) {
    const std::int32_t slopes[] = {12, 24, 48};
    for (std::int32_t slope : slopes) {
        SCOPED_TRACE(slope);
        const std::vector<float> h = impulseResponse(band(100.0, 8000.0, slope));
        EXPECT_NEAR(responseDb(h, 100.0), -3.01, 0.05);
        EXPECT_NEAR(responseDb(h, 8000.0), -3.01, 0.05);
        EXPECT_NEAR(responseDb(h, 1000.0), 0.0, 0.05);
        EXPECT_NEAR(minus3DbPoint(h, 50.0, 200.0) / 100.0, 1.0, 0.005);
        EXPECT_NEAR(minus3DbPoint(h, 4000.0, 16000.0) / 8000.0, 1.0, 0.005);
    }
}

// Outside the band the level falls by the slope per octave (measured between one and two
// octaves beyond the edge, where the Butterworth asymptote has been reached).
TEST(BandpassStage, SkirtsFallByTheSlopePerOctave) {
    const struct {
        std::int32_t slope;
        double dbPerOctave;
    } slopes[] = {{12, 12.0}, {24, 24.0}, {48, 48.0}};
    for (const auto& s : slopes) {
        SCOPED_TRACE(s.slope);
        const std::vector<float> highPassSide = impulseResponse(band(1000.0, 20000.0, s.slope));
        EXPECT_NEAR(responseDb(highPassSide, 500.0) - responseDb(highPassSide, 250.0),
                    s.dbPerOctave, 0.5);
        EXPECT_NEAR(responseDb(highPassSide, 500.0), -s.dbPerOctave, 0.6);
        const std::vector<float> lowPassSide = impulseResponse(band(20.0, 250.0, s.slope));
        EXPECT_NEAR(responseDb(lowPassSide, 500.0) - responseDb(lowPassSide, 1000.0), s.dbPerOctave,
                    0.5);
        EXPECT_NEAR(responseDb(lowPassSide, 500.0), -s.dbPerOctave, 0.6);
    }
}

TEST(BandpassStage, SlopeChoosesTheSectionCount) {
    const struct {
        std::int32_t slope;
        int sections;
    } cases[] = {{12, 1}, {0, 1}, {-7, 1}, {23, 1}, {24, 2}, {36, 2}, {47, 2}, {48, 4}, {96, 4}};
    for (const auto& c : cases) {
        BandpassStage stage;
        BandpassParams p = band(100.0, 8000.0, c.slope);
        stage.configure(p, kTestRateHz);
        EXPECT_EQ(stage.activeSections(), c.sections) << c.slope;
        p.enabled = false;  // set even while disabled
        stage.configure(p, kTestRateHz);
        EXPECT_EQ(stage.activeSections(), c.sections) << c.slope;
    }
}

// Section Q recovered from a designed low-pass section's coefficients.
double sectionQ(const Biquad& section) {
    const Biquad::Coefficients& k = section.coefficients();
    const double alpha = (1.0 - k.a2) / (1.0 + k.a2);
    const double cosW0 = -k.a1 * (1.0 + alpha) / 2.0;
    return std::sqrt(1.0 - cosW0 * cosW0) / (2.0 * alpha);
}

TEST(BandpassStage, QScalesTheButterworthSectionQs) {
    const struct {
        std::int32_t slope;
        double q;
        std::vector<double> sectionQs;
    } cases[] = {
        {12, 0.707, {0.7070}},
        {24, 0.707, {0.5411, 1.3064}},
        {48, 0.707, {0.5097, 0.6013, 0.8999, 2.5625}},
        {24, 1.414, {1.0823, 2.6127}},  // twice the Q, twice every section's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slope << " dB/oct q " << c.q);
        BandpassStage stage;
        stage.configure(band(100.0, 8000.0, c.slope, c.q), kTestRateHz);
        for (std::size_t i = 0; i < c.sectionQs.size(); ++i) {
            EXPECT_NEAR(sectionQ(stage.lowPassSection(static_cast<int>(i))), c.sectionQs[i], 1e-3);
            EXPECT_NEAR(sectionQ(stage.highPassSection(static_cast<int>(i))), c.sectionQs[i], 1e-3);
        }
    }
}

// An edge at or above half the sample rate (or not above 0) cannot be designed: its cascade
// passes, the other edge still works.
TEST(BandpassStage, AnEdgeOutsideTheRateLeavesOnlyTheOtherCascade) {
    // 20 Hz .. 20 kHz: both designed at 48 kHz, the low-pass left out at 32 kHz.
    const std::vector<float> at48k = impulseResponse(band(20.0, 20000.0, 24), 48000.0);
    EXPECT_NEAR(responseDb(at48k, 20000.0, 48000.0), -3.01, 0.05);
    EXPECT_NEAR(responseDb(at48k, 20.0, 48000.0), -3.01, 0.05);

    BandpassStage at32k;
    at32k.configure(band(20.0, 20000.0, 24), 32000.0);
    for (int i = 0; i < at32k.activeSections(); ++i) {
        EXPECT_EQ(at32k.lowPassSection(i).coefficients(), Biquad::Coefficients{});
        EXPECT_NE(at32k.highPassSection(i).coefficients(), Biquad::Coefficients{});
    }
    const std::vector<float> h = impulseResponse(band(20.0, 20000.0, 24), 32000.0);
    EXPECT_NEAR(responseDb(h, 15000.0, 32000.0), 0.0, 0.01);
    EXPECT_NEAR(responseDb(h, 20.0, 32000.0), -3.01, 0.05);

    // A lower edge of 0 (from the configuration file) leaves the high-pass out.
    const std::vector<float> noLow = impulseResponse(band(0.0, 8000.0, 12));
    EXPECT_NEAR(responseDb(noLow, 25.0), 0.0, 0.01);
    EXPECT_NEAR(responseDb(noLow, 8000.0), -3.01, 0.05);
}

// Values from the configuration file are not clamped; the stage's own guards keep it sane.
TEST(BandpassStage, OutOfRangeFileValuesAreGuarded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<float> in = testing::tone(440.0, 0.5, 4096);
    const struct {
        const char* what;
        BandpassParams params;
        bool passesUnchanged;
    } cases[] = {
        {"q 0", band(100.0, 8000.0, 24, 0.0), true},
        {"q -1", band(100.0, 8000.0, 24, -1.0), true},
        {"edges at 0", band(0.0, -5.0, 48), true},
        {"edges above Nyquist", band(30000.0, 90000.0, 12), true},
        {"q NaN counts as 0.707", band(100.0, 8000.0, 24, nan), false},
        {"edges infinite count as defaults", band(-inf, inf, 12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BandpassStage stage;
        stage.configure(c.params, kTestRateHz);
        std::vector<float> out = in;
        stage.process(out.data(), out.size());
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        if (c.passesUnchanged) {
            EXPECT_EQ(out, in);
        } else {
            // The default band (100 Hz .. 8 kHz) passes 440 Hz at full level.
            EXPECT_NEAR(testing::toneAmplitude(out, 2048, 2048, 440.0), 0.5, 0.01);
        }
    }
}

TEST(BandpassStage, DisabledOutputsItsInputAndKeepsTheStates) {
    BandpassStage stage;
    BandpassParams p = band(300.0, 3000.0, 48);
    stage.configure(p, kTestRateHz);
    std::vector<float> warm = testing::tone(100.0, 0.8, 2000);
    stage.process(warm.data(), warm.size());
    const double z1 = stage.highPassSection(3).z1();
    const double z2 = stage.lowPassSection(3).z2();
    ASSERT_NE(z1, 0.0);

    p.enabled = false;
    stage.configure(p, kTestRateHz);
    const std::vector<float> in = testing::tone(5000.0, 0.9, 512);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    EXPECT_EQ(out, in);
    EXPECT_EQ(stage.process(0.25f), 0.25f);
    EXPECT_EQ(stage.highPassSection(3).z1(), z1);
    EXPECT_EQ(stage.lowPassSection(3).z2(), z2);
}

// Lowering the slope leaves the idle sections as they were; raising it again redesigns them
// and starts them from rest: their old states belong to audio long gone.
TEST(BandpassStage, SlopeChangesRestartReactivatedSectionsFromRest) {
    BandpassStage stage;
    stage.configure(band(300.0, 3000.0, 48), kTestRateHz);
    std::vector<float> x = testing::tone(200.0, 0.8, 1000);
    stage.process(x.data(), x.size());
    const Biquad idleBefore = stage.lowPassSection(2);

    stage.configure(band(500.0, 2000.0, 12), kTestRateHz);
    x = testing::tone(200.0, 0.8, 1000);
    stage.process(x.data(), x.size());
    EXPECT_EQ(stage.lowPassSection(2).coefficients(), idleBefore.coefficients());
    EXPECT_EQ(stage.lowPassSection(2).z1(), idleBefore.z1());

    stage.configure(band(500.0, 2000.0, 48), kTestRateHz);
    EXPECT_NE(stage.lowPassSection(2).coefficients(), idleBefore.coefficients());
    EXPECT_NE(idleBefore.z1(), 0.0);
    EXPECT_EQ(stage.lowPassSection(2).z1(), 0.0);
    EXPECT_EQ(stage.lowPassSection(2).z2(), 0.0);
}

// The single-sample and the block path give the same samples.
TEST(BandpassStage, BlockAndSampleProcessingAgree) {
    BandpassStage bySample;
    BandpassStage byBlock;
    bySample.configure(band(120.0, 6000.0, 48, 1.2), kTestRateHz);
    byBlock.configure(band(120.0, 6000.0, 48, 1.2), kTestRateHz);
    const std::vector<float> in = testing::logSweep(20.0, 20000.0, 0.7, 9000);
    std::vector<float> a(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) a[i] = bySample.process(in[i]);
    std::vector<float> b = in;
    for (std::size_t at = 0; at < b.size(); at += 256) {
        byBlock.process(b.data() + at, std::min<std::size_t>(256, b.size() - at));
    }
    EXPECT_EQ(a, b);
}

// Band-pass 1 and 2 sit at the head of the chain and follow their enable switches.
TEST(BandpassStage, ChainRunsBothBandPassesWhenEnabled) {
    InstanceConfig config;
    config.dfEnabled = false;
    ProcessingChain chain;
    chain.prepare(config, 48000, 256, 1);
    const std::vector<float> in = testing::tone(50.0, 0.5, 9600);
    const auto run = [&] {
        std::vector<float> out(in.size());
        for (std::size_t at = 0; at < in.size(); at += 480) {
            chain.processBlock(0, in.data() + at, 1, out.data() + at, 1, 480);
        }
        return testing::toneAmplitude(out, 4800, 4800, 50.0);
    };
    EXPECT_NEAR(run(), 0.5, 1e-6);  // both off

    // 50 Hz is an octave below a 100 Hz lower edge: each 48 dB/oct stage takes ~48 dB.
    chain.setParam(config, 48000, "bandpass1", "slope", 48.0);
    chain.setStageEnabled(config, 48000, "bandpass1", true);
    const double one = testing::toDb(run() / 0.5);
    EXPECT_NEAR(one, -48.2, 1.0);
    chain.setParam(config, 48000, "bandpass2", "slope", 48.0);
    chain.setStageEnabled(config, 48000, "bandpass2", true);
    EXPECT_NEAR(testing::toDb(run() / 0.5), 2.0 * one, 2.0);
}

}  // namespace
}  // namespace vantorell::hushwarden
