#include "chain/SoftClipper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::fromDb;

SoftclipParams clip(double thresholdDb, double ceilingDb, double knee = 1.0) {
    SoftclipParams p;
    p.thresholdDb = thresholdDb;
    p.ceilingDb = ceilingDb;
    p.knee = knee;
    p.enabled = true;
    return p;
}

float through(SoftClipper& stage, float x) {
    stage.process(&x, 1);
    return x;
}

// Threshold -2 dB, ceiling -0.5 dB, knee 1: below the threshold nothing changes; above it the
// curve bends towards the ceiling and never reaches it.
TEST(SoftClipper, CurveBendsPeaksTowardsTheCeiling) {
    const double t = fromDb(-2.0);
    const double c = fromDb(-0.5);
    const struct {
        float in;
        double out;
    } cases[] = {
        {0.0f, 0.0},
        {0.5f, 0.5},
        {-0.5f, -0.5},
        {0.79f, 0.79},  // just below T = 0.7943
        {static_cast<float>(t), t},
        {1.0f, t + (c - t) * std::tanh((1.0 - t) / (c - t))},  // full scale: 0.9260
        {-1.0f, -(t + (c - t) * std::tanh((1.0 - t) / (c - t)))},
        {4.0f, c},  // far above: at the ceiling
    };
    SoftClipper stage;
    stage.configure(clip(-2.0, -0.5));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.in);
        const float out = through(stage, k.in);
        if (std::fabs(k.in) < t) {
            EXPECT_EQ(out, k.in);  // bit-exact below the threshold
        } else {
            EXPECT_NEAR(out, k.out, 1e-6);
        }
        EXPECT_LE(std::fabs(out), static_cast<float>(c));
    }
    EXPECT_NEAR(through(stage, 1.0f), 0.9260, 1e-4);  // -0.67 dB for a full-scale sample
}

// For every knee the curve leaves the straight line at the threshold with the same value and
// slope 1 (no kink, no gain above unity there), then rises ever more slowly, never above the
// input or the ceiling. The slope is taken over 1e-4 of the threshold on either side.
TEST(SoftClipper, CurveIsContinuousInValueAndSlopeForEveryKnee) {
    const struct {
        double thresholdDb;
        double ceilingDb;
    } shapes[] = {{-2.0, -0.5}, {-6.0, -1.0}, {-24.0, -12.0}, {0.0, 0.0}};
    for (const auto& shape : shapes) {
        for (double knee : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0}) {
            SCOPED_TRACE(::testing::Message()
                         << shape.thresholdDb << " / " << shape.ceilingDb << " dB, knee " << knee);
            SoftClipper stage;
            stage.configure(clip(shape.thresholdDb, shape.ceilingDb, knee));
            const double t = stage.thresholdLin();
            const auto c = static_cast<float>(stage.ceilingLin());
            const double h = t * 1e-4;
            const auto at = [&](double a) {
                return static_cast<double>(through(stage, static_cast<float>(a)));
            };
            EXPECT_NEAR(at(t), t, 1e-7);
            const double below = (at(t - h) - at(t - 2 * h)) / h;
            const double above = (at(t + 2 * h) - at(t + h)) / h;
            EXPECT_NEAR(below, 1.0, 2e-3);
            EXPECT_NEAR(above, 1.0, 2e-2);
            // The step across the threshold itself: no jump.
            EXPECT_NEAR((at(t + h) - at(t - h)) / (2 * h), 1.0, 2e-2);

            float previous = 0.0f;
            float slopeMax = 0.0f;
            for (int i = 1; i <= 4000; ++i) {
                const float in = static_cast<float>(i) * 0.001f;
                const float out = through(stage, in);
                ASSERT_GE(out, previous) << in;
                ASSERT_LE(out, in) << in;
                ASSERT_LE(out, c) << in;
                slopeMax = std::max(slopeMax, (out - previous) / 0.001f);
                previous = out;
            }
            EXPECT_LE(slopeMax, 1.001f);
            EXPECT_GT(through(stage, 100.0f), c * 0.999f);  // bends all the way to the ceiling
        }
    }
}

// A harder knee reaches the ceiling sooner; the knee is limited to 0.1 .. 10.
TEST(SoftClipper, KneeSetsHowSoonTheCeilingIsReached) {
    const auto at = [](double knee, float x) {
        SoftClipper stage;
        stage.configure(clip(-6.0, -1.0, knee));
        return through(stage, x);
    };
    EXPECT_LT(at(0.5, 0.7f), at(1.0, 0.7f));
    EXPECT_LT(at(1.0, 0.7f), at(4.0, 0.7f));
    EXPECT_EQ(at(0.0, 0.7f), at(0.1, 0.7f));    // from the file: limited to 0.1
    EXPECT_EQ(at(50.0, 0.7f), at(10.0, 0.7f));  // limited to 10
    EXPECT_EQ(at(std::numeric_limits<double>::quiet_NaN(), 0.7f), at(1.0, 0.7f));
}

// A ceiling at or below the threshold gives the curve room: the ceiling becomes 1.05 x T.
TEST(SoftClipper, CeilingNotAboveThresholdFallsBackTo105PercentOfIt) {
    const struct {
        double thresholdDb;
        double ceilingDb;
    } cases[] = {{-6.0, -6.0}, {-3.0, -12.0}, {0.0, 0.0}, {-24.0, -30.0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.thresholdDb << " / " << k.ceilingDb);
        SoftClipper stage;
        stage.configure(clip(k.thresholdDb, k.ceilingDb));
        const double t = fromDb(k.thresholdDb);
        EXPECT_DOUBLE_EQ(stage.ceilingLin(), 1.05 * t);
        const float loud = through(stage, 100.0f);
        EXPECT_NEAR(loud, 1.05 * t, 1e-6);
        EXPECT_GT(loud, static_cast<float>(t));
    }
}

TEST(SoftClipper, MetersShowLargestInputAndOutput) {
    SoftClipper stage;
    stage.configure(clip(-2.0, -0.5));
    std::vector<float> x = testing::tone(1000.0, 1.2, 480);
    stage.process(x.data(), 240);
    stage.process(x.data() + 240, 240);
    EXPECT_NEAR(stage.takeMaxInLin(), 1.2f, 1e-3);
    EXPECT_NEAR(stage.takeMaxOutLin(), testing::peakAbs(x), 1e-7);
    EXPECT_EQ(stage.takeMaxInLin(), 0.0f);
    EXPECT_EQ(stage.takeMaxOutLin(), 0.0f);

    // Below the threshold both show the same peak: no reduction.
    std::vector<float> quiet = testing::tone(1000.0, 0.5, 480);
    stage.process(quiet.data(), quiet.size());
    EXPECT_EQ(stage.takeMaxInLin(), stage.takeMaxOutLin());
}

TEST(SoftClipper, DisabledOrEmptyCallsTouchNeitherSamplesNorMeters) {
    SoftclipParams p = clip(-12.0, -6.0);
    SoftClipper stage;
    stage.configure(p);
    std::vector<float> in = testing::tone(1000.0, 1.0, 480);
    stage.process(in.data(), 0);
    stage.process(nullptr, 10);
    EXPECT_EQ(stage.takeMaxInLin(), 0.0f);
    p.enabled = false;
    stage.configure(p);
    std::vector<float> out = in;
    stage.process(out.data(), out.size());
    EXPECT_EQ(out, in);
    EXPECT_EQ(stage.takeMaxInLin(), 0.0f);
    EXPECT_EQ(stage.takeMaxOutLin(), 0.0f);
}

}  // namespace
}  // namespace vantorell::hushwarden
