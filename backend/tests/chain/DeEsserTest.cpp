#include "chain/DeEsser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chain/DynamicsMath.h"
#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::kTestRateHz;
using testing::toDb;
using testing::toneAmplitude;

constexpr std::size_t kSeconds1 = 48000;

DesserParams desser(double thresholdDb, double ratio, double rangeDb, double prog = 0.0) {
    DesserParams p;
    p.thresholdDb = thresholdDb;
    p.ratio = ratio;
    p.rangeDb = rangeDb;
    p.prog = prog;
    p.enabled = true;
    return p;
}

std::vector<float> mixed(double lowAmp, double sibilantAmp, std::size_t n) {
    std::vector<float> low = testing::tone(300.0, lowAmp, n);
    const std::vector<float> hiss = testing::tone(8000.0, sibilantAmp, n);
    for (std::size_t i = 0; i < n; ++i) low[i] += hiss[i];
    return low;
}

// The largest band envelope a steady sibilant produces: the detector does not depend on the
// gain (it listens to the input), so one run with a threshold out of reach measures it.
float bandEnvelope(const std::vector<float>& in, const DesserParams& base) {
    DesserParams p = base;
    p.thresholdDb = 0.0;
    DeEsser stage;
    stage.configure(p, kTestRateHz);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    return stage.takeMaxLevelLin();
}

// A band envelope 12 dB over the threshold is reduced along the ratio law (or the program-
// dependent curve), never beyond the range.
TEST(DeEsser, BandReductionFollowsTheRatioDownToTheRange) {
    const struct {
        double ratio;
        double prog;
        double rangeDb;
        double reductionDb;
    } cases[] = {
        {4.0, 0.0, -9.0, -9.0},  // 12 dB over at 4:1 -> -9 dB, right at the default range
        {4.0, 0.0, -36.0, -9.0},
        {4.0, 0.0, -6.0, -6.0},  // limited by the range
        {2.0, 0.0, -36.0, -6.0},
        {20.0, 0.0, -36.0, -11.4},
        {1.0, 0.0, -36.0, -0.0012},  // ratio 1 works as 1.0001
        {4.0, 0.6, -36.0, -progRatio(12.0, 4.0, 0.6)},
        {4.0, 0.0, 3.0, 0.0},  // a positive range from the file never boosts
    };
    const std::vector<float> in = testing::tone(8000.0, 0.5, kSeconds1 / 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.ratio << ":1 prog " << c.prog << " range " << c.rangeDb);
        DesserParams p = desser(0.0, c.ratio, c.rangeDb, c.prog);
        const double envelopeDb = toDb(bandEnvelope(in, p));
        p.thresholdDb = envelopeDb - 12.0;
        DeEsser stage;
        stage.configure(p, kTestRateHz);
        std::vector<float> out = in;
        stage.process(out.data(), out.size());
        EXPECT_NEAR(toDb(stage.takeMaxLevelLin()), envelopeDb, 1e-5);
        EXPECT_NEAR(toDb(stage.takeMinGainLin()), c.reductionDb, 0.01);
    }
}

// Split-band: only the sibilance band is turned down; what lies outside it passes as it came,
// however hard the band is reduced.
TEST(DeEsser, SignalOutsideTheBandPassesUnchangedAtEveryGain) {
    const std::vector<float> in = mixed(0.5, 0.3, kSeconds1);
    const double thresholds[] = {-60.0, -40.0, -25.0, -15.0, 0.0};
    double previousSibilant = 0.0;
    for (double thresholdDb : thresholds) {
        SCOPED_TRACE(thresholdDb);
        DeEsser stage;
        stage.configure(desser(thresholdDb, 20.0, -36.0), kTestRateHz);
        std::vector<float> out = in;
        for (std::size_t at = 0; at < out.size(); at += 256) {
            stage.process(out.data() + at, std::min<std::size_t>(256, out.size() - at));
        }
        // Half a second of steady state, whole periods of both tones.
        const double low = toneAmplitude(out, 24000, 24000, 300.0);
        const double sibilant = toneAmplitude(out, 24000, 24000, 8000.0);
        EXPECT_NEAR(toDb(low / 0.5), 0.0, 0.05);
        EXPECT_GE(sibilant, previousSibilant);  // a higher threshold takes less away
        previousSibilant = sibilant;
    }
    // The lowest threshold took the sibilant down by several dB (a full-band tone loses at most
    // what its band component can cancel: the band filter is below unity and not in phase with
    // the direct path at 8 kHz); the highest left it alone.
    DeEsser hard;
    hard.configure(desser(-60.0, 20.0, -36.0), kTestRateHz);
    std::vector<float> out = in;
    hard.process(out.data(), out.size());
    EXPECT_LT(toDb(toneAmplitude(out, 24000, 24000, 8000.0) / 0.3), -8.0);
    EXPECT_NEAR(toDb(previousSibilant / 0.3), 0.0, 0.01);
}

// Below the threshold the stage is transparent, bit for bit: out = x + (1 - 1) * band.
TEST(DeEsser, BelowThresholdSamplesAreUnchanged) {
    const std::vector<float> in = mixed(0.5, 0.01, 9600);
    DeEsser stage;
    stage.configure(desser(-20.0, 4.0, -9.0), kTestRateHz);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    EXPECT_EQ(out, in);
    EXPECT_EQ(stage.takeMinGainLin(), 1.0f);
    EXPECT_GT(stage.takeMaxLevelLin(), 0.0f);
}

// With freq_hi at or below 0 the band is open at the top: a 16 kHz sibilant that a 12 kHz
// upper edge would mostly keep out of the detector reaches it in full.
TEST(DeEsser, UpperEdgeAtOrBelowZeroOpensTheBandToTheTop) {
    const std::vector<float> in = testing::tone(16000.0, 0.5, 9600);
    const auto envelope = [&](double freqHiHz) {
        DesserParams p = desser(0.0, 4.0, -9.0);
        p.freqHi = freqHiHz;
        return toDb(bandEnvelope(in, p));
    };
    EXPECT_NEAR(envelope(0.0), toDb(0.5), 0.3);
    EXPECT_NEAR(envelope(-1.0), envelope(0.0), 1e-9);
    EXPECT_LT(envelope(12000.0), toDb(0.5) - 4.0);
}

TEST(DeEsser, DisabledOrEmptyCallsTouchNeitherSamplesNorMeters) {
    DesserParams p = desser(-40.0, 4.0, -9.0);
    DeEsser stage;
    stage.configure(p, kTestRateHz);
    std::vector<float> in = mixed(0.5, 0.3, 4800);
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
