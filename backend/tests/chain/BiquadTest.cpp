/*
 * Exercises one filter section in three ways: its measured frequency response, its coefficients
 * and its two internal states. Response checks feed an impulse through a designed section and read
 * levels in dB at chosen frequencies. Limits on the design arguments are checked by exact
 * coefficient equality with a second section, or with the default coefficients that stand for a
 * pass-through. The last test runs a section first, then redesigns it and compares the states.
 */
#include "chain/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::impulse;
using testing::kTestRateHz;
using testing::responseDb;

// The section is taken by value, so the run advances a copy and leaves the caller's states alone.
std::vector<float> impulseResponse(Biquad section, std::size_t n = 16384) {
    std::vector<float> h = impulse(n);
    for (float& v : h) v = section.process(v);
    return h;
}

TEST(Biquad, StartsAsAnExactPassThrough) {
    Biquad b;
    const float samples[] = {0.5f, -0.25f, 1e-20f, -1.0f, 0.123456789f};
    // One section takes all the samples in turn, so a state that became non-zero would show in a
    // later output.
    for (float x : samples) EXPECT_EQ(b.process(x), x);
}

TEST(Biquad, HighPassAndLowPassAreHalfPowerAtTheirCutOff) {
    Biquad hp;
    hp.designHighPass(kTestRateHz, 1000.0, 0.70710678);
    const std::vector<float> h = impulseResponse(hp);
    EXPECT_NEAR(responseDb(h, 1000.0), -3.0103, 0.01);
    EXPECT_NEAR(responseDb(h, 10000.0), 0.0, 0.05);
    // 100 Hz is a decade below the cut-off, about 3.32 octaves, and 3.32 * 12 dB gives 40 dB.
    EXPECT_NEAR(responseDb(h, 100.0), -40.0, 0.2);  // 12 dB per octave below

    Biquad lp;
    lp.designLowPass707(kTestRateHz, 1000.0);
    const std::vector<float> l = impulseResponse(lp);
    // At the cut-off the gain equals Q: 20 * log10(0.707) is -3.012 dB.
    EXPECT_NEAR(responseDb(l, 1000.0), -3.01, 0.02);  // Q 0.707, not quite 1/sqrt(2)
    EXPECT_NEAR(responseDb(l, 100.0), 0.0, 0.05);
}

// The high-pass design keeps its cut-off inside [10 Hz, 0.49 fs] and its Q above 0.
TEST(Biquad, HighPassDesignLimitsItsArguments) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double fc;
        double q;
        double sameAsFc;
        double sameAsQ;
    } cases[] = {
        {5.0, 0.707, 10.0, 0.707},
        {-100.0, 0.707, 10.0, 0.707},
        {nan, 0.707, 10.0, 0.707},
        {30000.0, 0.707, 0.49 * kTestRateHz, 0.707},
        {0.49 * kTestRateHz + 1.0, 0.707, 0.49 * kTestRateHz, 0.707},
        {1000.0, 0.0, 1000.0, 0.001},
        {1000.0, -3.0, 1000.0, 0.001},
        {1000.0, nan, 1000.0, 0.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "fc " << c.fc << " q " << c.q);
        Biquad given;
        given.designHighPass(kTestRateHz, c.fc, c.q);
        Biquad expected;
        expected.designHighPass(kTestRateHz, c.sameAsFc, c.sameAsQ);
        EXPECT_EQ(given.coefficients(), expected.coefficients());
        EXPECT_TRUE(std::isfinite(given.coefficients().a1));
    }
}

TEST(Biquad, LowPassAtOrBelowZeroAndDesignsWithoutARateArePassThroughs) {
    const double cutoffs[] = {0.0, -1.0};
    for (double fc : cutoffs) {
        Biquad lp;
        lp.designHighPass(kTestRateHz, 500.0, 0.707);  // something else first
        lp.designLowPass707(kTestRateHz, fc);
        EXPECT_EQ(lp.coefficients(), Biquad::Coefficients{}) << fc;
    }
    Biquad hp;
    hp.designHighPass(0.0, 500.0, 0.707);
    EXPECT_EQ(hp.coefficients(), Biquad::Coefficients{});
    Biquad high;
    // Too high a cut-off is limited to 0.49 fs, whereas one at or below zero gives a pass-through.
    high.designLowPass707(kTestRateHz, 40000.0);
    Biquad top;
    top.designLowPass707(kTestRateHz, 0.49 * kTestRateHz);
    EXPECT_EQ(high.coefficients(), top.coefficients());
}

// A retune of a running section carries its states over: the output continues from where it
// was instead of restarting from silence.
TEST(Biquad, RedesignKeepsTheStates) {
    Biquad b;
    b.designHighPass(kTestRateHz, 200.0, 0.707);
    for (int i = 0; i < 100; ++i) b.process(0.5f);
    const double z1 = b.z1();
    const double z2 = b.z2();
    // With a zero state the equality checks below would also hold after a reset.
    ASSERT_NE(z1, 0.0);
    b.designHighPass(kTestRateHz, 400.0, 0.707);
    EXPECT_EQ(b.z1(), z1);
    EXPECT_EQ(b.z2(), z2);
    b.setPassThrough();
    EXPECT_EQ(b.z1(), z1);
}

}  // namespace
}  // namespace vantorell::hushwarden
