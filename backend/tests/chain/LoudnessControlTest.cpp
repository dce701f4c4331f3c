#include "chain/LoudnessControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vantorell::hushwarden {
namespace {

// A step interval of 40 ms plus a hair, so that rounding of the clock's doubles never makes an
// interval come out shorter than the controller's 40 ms minimum.
constexpr double kStepS = 0.04 + 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

AgcParams enabledAgc() {
    AgcParams p;
    p.enabled = true;  // target -23, max gain 12, max atten -12, tolerance 1, up 0.3, down 1
    return p;
}

// A controller driven at a steady 40 ms cadence from a clock of its own.
class Controller {
  public:
    explicit Controller(const AgcParams& p) { agc.configure(p); }

    // One update kStepS after the previous one (the very first one only starts the clock).
    double update(double lufs) {
        t_ += kStepS;
        return agc.update(lufs, t_);
    }
    // Steps with the output loudness following the trim: `inputLufs` + trim (closed loop).
    void runClosedLoop(double inputLufs, int steps) {
        for (int i = 0; i < steps; ++i) update(inputLufs + agc.gainDb());
    }
    double now() const { return t_; }

    LoudnessControl agc;

  private:
    double t_ = 100.0;
};

TEST(LoudnessControl, StepsAreRateLimitedPerFortyMilliseconds) {
    const struct {
        const char* name;
        double upDbPerS;
        double downDbPerS;
        double lufs;    // measured short-term loudness, target -23
        double stepDb;  // expected change per 40 ms step
    } cases[] = {
        {"too quiet, up 0.3 dB/s", 0.3, 1.0, -30.0, 0.012},
        {"too loud, down 1 dB/s", 0.3, 1.0, -16.0, -0.04},
        {"too quiet, up 6 dB/s", 6.0, 1.0, -35.0, 0.24},
        {"too loud, down 12 dB/s", 0.3, 12.0, -10.0, -0.48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgcParams p = enabledAgc();
        p.upDbPerS = c.upDbPerS;
        p.downDbPerS = c.downDbPerS;
        Controller ctl(p);
        EXPECT_EQ(ctl.update(c.lufs), 0.0);  // the first update has no interval yet
        double previous = 0.0;
        for (int i = 0; i < 10; ++i) {
            const double now = ctl.update(c.lufs);
            EXPECT_NEAR(now - previous, c.stepDb, 1e-6);
            previous = now;
        }
        EXPECT_NEAR(ctl.agc.gainDb(), 10 * c.stepDb, 1e-6);
    }
}

TEST(LoudnessControl, UpAtPointThreeDbPerSecondRisesPointThreeDbInOneSecond) {
    Controller ctl(enabledAgc());
    ctl.update(-30.0);
    for (int i = 0; i < 25; ++i) ctl.update(-30.0);  // 25 steps of 40 ms
    EXPECT_NEAR(ctl.agc.gainDb(), 0.3, 1e-6);
}

TEST(LoudnessControl, TrimStopsAtItsLimits) {
    AgcParams p = enabledAgc();
    p.upDbPerS = 6.0;
    p.downDbPerS = 12.0;
    {
        Controller ctl(p);  // 16 LU too quiet, 12 dB at most
        for (int i = 0; i < 200; ++i) ctl.update(-39.0);
        EXPECT_DOUBLE_EQ(ctl.agc.gainDb(), 12.0);
    }
    {
        Controller ctl(p);  // 20 LU too loud, -12 dB at most
        for (int i = 0; i < 200; ++i) ctl.update(-3.0);
        EXPECT_DOUBLE_EQ(ctl.agc.gainDb(), -12.0);
    }
}

TEST(LoudnessControl, AnUnreachableTargetWithAHugeMaximumGainNeverOverflowsTheSamples) {
    // The keys are stored as given: a target of 0 LUFS over a quiet input with a maximum gain
    // of 1000 dB drove the trim up for ever, until the samples were infinite.
    AgcParams p = enabledAgc();
    p.targetLufs = 0.0;
    p.maxGainDb = 1000.0;
    p.upDbPerS = 6.0;
    Controller ctl(p);
    for (int i = 0; i < 10000; ++i) ctl.update(-39.0);  // 400 s too quiet
    EXPECT_DOUBLE_EQ(ctl.agc.gainDb(), LoudnessControl::kLargestTrimDb);
    std::vector<float> block(64, 1e-3f);
    ctl.agc.apply(block.data(), static_cast<std::uint32_t>(block.size()));
    for (float x : block) EXPECT_TRUE(std::isfinite(x));

    p.maxGainDb = kNaN;  // no number: the default limit of 12 dB
    ctl.agc.configure(p);
    EXPECT_DOUBLE_EQ(ctl.agc.gainDb(), 12.0);
}

TEST(LoudnessControl, UpdatesCloserThanFortyMillisecondsDoNotStep) {
    AgcParams p = enabledAgc();
    p.upDbPerS = 1.0;
    LoudnessControl agc;
    agc.configure(p);
    agc.update(-30.0, 10.0);
    EXPECT_FALSE(agc.stepDue(10.02));          // callers need not measure for such an update
    EXPECT_EQ(agc.update(-30.0, 10.02), 0.0);  // 20 ms after the last step
    EXPECT_EQ(agc.update(-30.0, 10.039), 0.0);
    // The interval counts from the last step, not from the last update.
    EXPECT_TRUE(agc.stepDue(10.05));
    EXPECT_NEAR(agc.update(-30.0, 10.05), 0.05, 1e-9);

    p.enabled = false;
    agc.configure(p);
    EXPECT_FALSE(agc.stepDue(20.0));
}

TEST(LoudnessControl, HoldsWithoutAUsableMeasurement) {
    const struct {
        const char* name;
        double lufs;
    } cases[] = {
        {"below the gate", -41.0},
        {"at the gate", -40.0},
        {"not a number (bypass hold)", kNaN},
        {"minus infinity", -std::numeric_limits<double>::infinity()},
        {"no output meter", LoudnessControl::kNoMeasurementLufs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Controller ctl(enabledAgc());
        ctl.update(-30.0);
        ctl.update(-30.0);  // one step up: 0.012 dB
        const double before = ctl.agc.gainDb();
        ASSERT_GT(before, 0.0);
        for (int i = 0; i < 10; ++i) ctl.update(c.lufs);
        EXPECT_EQ(ctl.agc.gainDb(), before);
        EXPECT_TRUE(ctl.agc.gated());
    }
}

TEST(LoudnessControl, AGapOfMoreThanFiveSecondsHoldsOneStep) {
    LoudnessControl agc;
    agc.configure(enabledAgc());
    agc.update(-30.0, 10.0);
    EXPECT_EQ(agc.update(-30.0, 16.0), 0.0);  // 6 s gap: held
    EXPECT_TRUE(agc.gated());
    EXPECT_NEAR(agc.update(-30.0, 16.1), 0.03, 1e-9);  // the next step is normal again
}

TEST(LoudnessControl, ToleranceBandWithHysteresis) {
    // Resting inside the band (target -23, tolerance 1): -23.8 moves nothing.
    Controller resting(enabledAgc());
    for (int i = 0; i < 50; ++i) resting.update(-23.8);
    EXPECT_EQ(resting.agc.gainDb(), 0.0);
    EXPECT_FALSE(resting.agc.moving());

    // -24.2 leaves the band: the trim rises until the error is within 0.05 LU, not just
    // back inside the band, and then rests.
    Controller ctl(enabledAgc());
    ctl.runClosedLoop(-24.2, 2000);
    const double settled = ctl.agc.gainDb();
    EXPECT_NEAR(-24.2 + settled, -23.0, 0.05);
    EXPECT_GT(settled, 1.1);
    EXPECT_FALSE(ctl.agc.moving());

    // Resting again: an error of 0.8 LU (inside the band) moves nothing.
    ctl.runClosedLoop(-24.2 - 0.75, 200);
    EXPECT_EQ(ctl.agc.gainDb(), settled);
}

TEST(LoudnessControl, ConfigurePullsTheTrimIntoNewLimitsAtOnce) {
    AgcParams p = enabledAgc();
    p.downDbPerS = 12.0;
    Controller ctl(p);
    for (int i = 0; i < 20; ++i) ctl.update(-10.0);  // too loud: trim falls
    ASSERT_LT(ctl.agc.gainDb(), -3.0);

    p.maxAttenDb = -2.0;  // above the current trim
    ctl.agc.configure(p);
    EXPECT_EQ(ctl.agc.gainDb(), -2.0);  // no rate limit
    EXPECT_TRUE(ctl.agc.gated());

    p.maxAttenDb = -12.0;  // wider limits keep the trim
    ctl.agc.configure(p);
    EXPECT_EQ(ctl.agc.gainDb(), -2.0);
}

TEST(LoudnessControl, DisabledStageFreezesItsTrimAndLeavesSamplesAlone) {
    AgcParams p = enabledAgc();
    p.maxGainDb = 6.0;
    p.maxAttenDb = 6.0;  // both limits at 6 dB: configure sets the trim to 6 dB
    Controller ctl(p);
    ASSERT_EQ(ctl.agc.gainDb(), 6.0);

    p.enabled = false;
    p.maxAttenDb = -12.0;
    ctl.agc.configure(p);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ctl.update(-10.0), 6.0);  // far too loud
    std::vector<float> samples{0.5f, -0.25f, 0.125f};
    ctl.agc.apply(samples.data(), 3);
    EXPECT_EQ(samples, (std::vector<float>{0.5f, -0.25f, 0.125f}));

    p.enabled = true;  // switched on again: the frozen trim is where it starts from
    ctl.agc.configure(p);
    EXPECT_EQ(ctl.agc.gainDb(), 6.0);
}

TEST(LoudnessControl, ApplyMultipliesByTheTrim) {
    AgcParams p = enabledAgc();
    const struct {
        double trimDb;
        float factor;
    } cases[] = {{20.0 * std::log10(2.0), 2.0f}, {-20.0 * std::log10(4.0), 0.25f}, {0.0005, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trimDb);
        p.maxGainDb = c.trimDb;
        p.maxAttenDb = c.trimDb;
        LoudnessControl agc;
        agc.configure(p);
        std::vector<float> samples{0.25f, -0.1f, 0.3f};
        const std::vector<float> original = samples;
        agc.apply(samples.data(), 3);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_FLOAT_EQ(samples[i], original[i] * c.factor);
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
