/*
 * Checks the conversion from raw meter data to the decibel values of a MeterReadout. Linear stage
 * extremes go through readStageExtremes, level words through readLevelWords, and band levels are
 * rounded by roundToTenthDb. Much of it pins down what is shown when a stage or a word has no data
 * yet.
 */
#include "chain/MeterReadout.h"

#include <gtest/gtest.h>

namespace vantorell::hushwarden {
namespace {

TEST(MeterReadout, StagesThatSawNothingReadNoReductionAndFloorLevels) {
    MeterReadout m;
    readStageExtremes(StageExtremes{}, m);
    EXPECT_EQ(m.desserGrDb, 0.0);
    EXPECT_EQ(m.expGrDb, 0.0);
    EXPECT_EQ(m.compGrDb, 0.0);
    EXPECT_EQ(m.bwlGrDb, 0.0);
    EXPECT_EQ(m.scPeakInDb, -100.0);
    EXPECT_EQ(m.scPeakOutDb, -100.0);
    EXPECT_EQ(m.scReductionDb, 0.0);
    EXPECT_EQ(m.bwlPeakTpDb, -100.0);
    EXPECT_EQ(m.expScDb, -100.0);
    EXPECT_EQ(m.desserScDb, -100.0);
    EXPECT_EQ(m.compScDb, -100.0);
}

TEST(MeterReadout, ExtremesInDecibels) {
    StageExtremes e;
    e.desserMinGain = 0.5f;
    e.expanderMinGain = 0.1f;
    e.compMinGain = 0.25f;
    e.limiterMinGain = 0.5f;
    e.softclipMaxIn = 1.0f;
    e.softclipMaxOut = 0.5f;
    e.limiterMaxTruePeak = 2.0f;
    e.expanderMaxLevel = 0.01f;
    // The floor replaces a reading, it does not clamp it: 2e-9 gives 20 log10(2e-9) = -173.98 dB,
    // far below the -100 that stands for no level.
    e.desserMaxLevel = 2e-9f;  // just above the side-chain floor
    e.compMaxLevel = 1e-9f;    // at the floor: reads -100
    MeterReadout m;
    readStageExtremes(e, m);
    EXPECT_NEAR(m.desserGrDb, -6.0206, 1e-3);
    EXPECT_NEAR(m.expGrDb, -20.0, 1e-3);
    EXPECT_NEAR(m.compGrDb, -12.0412, 1e-3);
    EXPECT_NEAR(m.bwlGrDb, -6.0206, 1e-3);
    EXPECT_NEAR(m.scPeakInDb, 0.0, 1e-6);
    EXPECT_NEAR(m.scPeakOutDb, -6.0206, 1e-3);
    // Input minus output, 0 - (-6.02), so this reduction is positive while the gain-based ones
    // above are negative.
    EXPECT_NEAR(m.scReductionDb, 6.0206, 1e-3);
    EXPECT_NEAR(m.bwlPeakTpDb, 6.0206, 1e-3);
    EXPECT_NEAR(m.expScDb, -40.0, 1e-3);
    EXPECT_NEAR(m.desserScDb, -173.98, 0.01);
    EXPECT_EQ(m.compScDb, -100.0);
}

TEST(MeterReadout, SoftClipReductionNeedsBothPeaks) {
    StageExtremes e;
    // Subtracting the -100 floor from about -1.9 dB would show a bogus reduction of 98 dB.
    e.softclipMaxIn = 0.8f;  // output never seen
    MeterReadout m;
    readStageExtremes(e, m);
    EXPECT_EQ(m.scReductionDb, 0.0);
    EXPECT_EQ(m.scPeakOutDb, -100.0);
}

TEST(MeterReadout, LevelWordsAreCopied) {
    MeterWords w;
    w.inPeakDb.store(-3.5f);
    w.outPeakDb.store(-1.25f);
    w.inMomentaryLufs.store(-20.0f);
    w.outIntegratedLufs.store(-23.0f);
    MeterReadout m;
    readLevelWords(w, m);
    EXPECT_EQ(m.inPeakDb, -3.5);
    EXPECT_EQ(m.outPeakDb, -1.25);
    EXPECT_EQ(m.inMomentary, -20.0);
    // Words that were not stored keep their start value of -120, not the -100 used for stage
    // levels.
    EXPECT_EQ(m.inIntegrated, -120.0);
    EXPECT_EQ(m.outMomentary, -120.0);
    EXPECT_EQ(m.outIntegrated, -23.0);
}

TEST(MeterReadout, BandLevelsRoundToATenthHalvesAwayFromZero) {
    // 0.25 is exact in binary and so a true tie; rounding halves to even would give 0.2.
    const struct {
        double in;
        double out;
    } cases[] = {{-12.34, -12.3}, {-12.36, -12.4},  {-0.25, -0.3},
                 {0.25, 0.3},     {-120.0, -120.0}, {3.0, 3.0}};
    for (const auto& c : cases) EXPECT_NEAR(roundToTenthDb(c.in), c.out, 1e-9) << c.in;
}

}  // namespace
}  // namespace vantorell::hushwarden
