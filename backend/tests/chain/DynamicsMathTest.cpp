#include "chain/DynamicsMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantorell::hushwarden {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Output level above threshold for an overshoot: what a listener hears of the curve.
double outAbove(double overDb, double ratio, double prog) {
    return overDb - progRatio(overDb, ratio, prog);
}

// Slope of the output level against the input level (1 / effective ratio) around overDb.
double outSlope(double overDb, double ratio, double prog) {
    const double h = 1e-4;
    return (outAbove(overDb + h, ratio, prog) - outAbove(overDb - h, ratio, prog)) / (2 * h);
}

TEST(ProgRatio, ProgramDependentCurveRunsFromGentleToSteep) {
    // ratio 4, prog 0.6: effective ratio lo = 4 / 2.2 = 1.8182 at the threshold, hi = 4 * 2.2
    // = 8.8 from 12 dB above it on.
    const struct {
        double overDb;
        double effectiveRatio;
    } cases[] = {
        {1e-3, 1.8182},
        {12.0 + 1e-3, 8.8},
        {20.0, 8.8},
        {40.0, 8.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overDb);
        EXPECT_NEAR(1.0 / outSlope(c.overDb, 4.0, 0.6), c.effectiveRatio, 1e-3);
    }
    // In between it stiffens steadily, and the curve is continuous at 12 dB.
    double previous = 1.0 / outSlope(0.5, 4.0, 0.6);
    for (double a = 1.5; a < 12.0; a += 1.0) {
        const double now = 1.0 / outSlope(a, 4.0, 0.6);
        EXPECT_GT(now, previous) << a;
        previous = now;
    }
    EXPECT_NEAR(outAbove(12.0 - 1e-9, 4.0, 0.6), outAbove(12.0 + 1e-9, 4.0, 0.6), 1e-6);
    // Gentler than 4:1 just above the threshold, steeper well above it.
    EXPECT_LT(progRatio(2.0, 4.0, 0.6), progRatio(2.0, 4.0, 0.0));
    EXPECT_GT(progRatio(30.0, 4.0, 0.6), progRatio(30.0, 4.0, 0.0));
}

TEST(ProgRatio, WithoutProgramDependenceItIsThePlainRatioLaw) {
    const struct {
        double overDb;
        double ratio;
        double prog;
        double reductionDb;
    } cases[] = {
        {12.0, 4.0, 0.0, 9.0},  // 12 dB over at 4:1 comes out 3 dB over
        {10.0, 2.0, 0.0, 5.0},
        {10.0, 1.005, 0.8, 10.0 - 10.0 / 1.005},  // ratio <= 1.01 ignores prog
        {10.0, 4.0, -0.5, 7.5},                   // prog <= 0
        {0.0, 4.0, 0.6, 0.0},                     // at or below the threshold: nothing
        {-6.0, 4.0, 0.6, 0.0},
        {kNaN, 4.0, 0.6, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.overDb << " dB at " << c.ratio << ":1 prog " << c.prog);
        EXPECT_NEAR(progRatio(c.overDb, c.ratio, c.prog), c.reductionDb, 1e-12);
    }
}

TEST(ProgRatio, HighRatioCapsTheSteepEndAtTwenty) {
    // ratio 16, prog 1: hi would be 48, held at 20.
    EXPECT_NEAR(1.0 / outSlope(30.0, 16.0, 1.0), 20.0, 1e-3);
    // ratio 1.5, prog 1: lo = max(0.5, 1) = 1, so nothing happens right at the threshold.
    EXPECT_NEAR(1.0 / outSlope(1e-3, 1.5, 1.0), 1.0, 1e-3);
}

TEST(ProgRatio, InfiniteOvershootIsAnInfiniteReductionNotNaN) {
    EXPECT_EQ(progRatio(kInf, 4.0, 0.0), kInf);
    EXPECT_EQ(progRatio(kInf, 4.0, 0.6), kInf);
}

TEST(DynamicsMath, TimeConstantsAndGuards) {
    // A 1 ms coefficient at 48 kHz: a step response reaches 1 - 1/e after 48 samples.
    const double c = timeCoef(1.0, 48000.0);
    EXPECT_NEAR(std::pow(c, 48.0), std::exp(-1.0), 1e-12);
    const struct {
        double ms;
        double fs;
    } immediate[] = {{0.0, 48000.0}, {-5.0, 48000.0}, {kNaN, 48000.0}, {10.0, 0.0}};
    for (const auto& i : immediate) {
        EXPECT_EQ(timeCoef(i.ms, i.fs), 0.0) << i.ms << " ms at " << i.fs;
    }

    EXPECT_EQ(guardRatio(0.5), 1.0001);
    EXPECT_EQ(guardRatio(kNaN), 1.0001);
    EXPECT_EQ(guardRatio(3.0), 3.0);
    EXPECT_DOUBLE_EQ(ratioSlope(3.0), 2.0 / 3.0);
    EXPECT_EQ(ratioSlope(kInf), 1.0);

    EXPECT_DOUBLE_EQ(dbToLin(-6.0), std::pow(10.0, -0.3));
    EXPECT_EQ(dbToLin(-kInf), 0.0);
    EXPECT_EQ(finiteOr(kNaN, 2.0), 2.0);
    EXPECT_EQ(finiteOr(-kInf, 2.0), 2.0);
    EXPECT_EQ(finiteOr(-7.0, 2.0), -7.0);
}

TEST(DynamicsMath, OnePoleMovesTowardsItsInput) {
    EXPECT_EQ(onePole(0.0, 0.25f, 0.75), 0.75f);  // coefficient 0 follows at once
    EXPECT_EQ(onePole(1.0, 0.25f, 0.75), 0.25f);  // coefficient 1 holds
    EXPECT_FLOAT_EQ(onePole(0.5, 0.0f, 1.0), 0.5f);
}

}  // namespace
}  // namespace vantorell::hushwarden
