#include "chain/DenoiserStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chain/FakeDfEngine.h"

namespace vantorell::hushwarden {
namespace {

using testing::FakeDfEngine;
using testing::FakeDfRecord;
using testing::FakeDfSettings;

// A reproducible signal with no zeros, so a misplaced or missing sample always shows.
std::vector<float> signal(std::size_t n, std::uint32_t seed = 1) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = 0.05f + 0.9f * static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    }
    return v;
}

// Feeds `in` through the stage in blocks of `frames`; y starts as a copy of x, as in the chain.
// With `paced`, each block waits for the worker to finish every hop it completed, so the
// worker is never late and the output is exact.
std::vector<float> runBlocks(DenoiserStage& stage, const std::vector<float>& in,
                             std::uint32_t frames, bool paced = true) {
    std::vector<float> out(in.size());
    for (std::size_t at = 0; at + frames <= in.size(); at += frames) {
        std::copy_n(in.data() + at, frames, out.data() + at);
        stage.process(in.data() + at, out.data() + at, frames);
        if (paced) {
            EXPECT_TRUE(stage.waitForWorker(5000));
        }
    }
    return out;
}

std::shared_ptr<FakeDfRecord> attachFake(DenoiserStage& stage, FakeDfSettings settings,
                                         std::uint32_t streamFrames) {
    auto engine = std::make_unique<FakeDfEngine>(settings);
    auto record = engine->record();
    stage.attach(std::move(engine), settings.delaySamples, streamFrames);
    return record;
}

void releaseHeldFrames(FakeDfRecord& record) {
    record.hold.store(false, std::memory_order_release);
}

TEST(DenoiserStage, PrerollGivesEveryHopTheSpareBlocksAsked) {
    const struct {
        std::uint32_t hop, frames, spare, preroll;
    } cases[] = {
        {480, 256, 0, 448},   {480, 480, 0, 0},   {256, 128, 0, 128}, {480, 100, 0, 460},
        {480, 0, 0, 0},       {480, 256, 1, 704}, {480, 480, 1, 480}, {480, 128, 1, 576},
        {480, 1024, 1, 1472}, {480, 0, 1, 480},   {256, 512, 1, 512}, {0, 256, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hop) + "/" + std::to_string(c.frames) + "/" +
                     std::to_string(c.spare));
        EXPECT_EQ(DenoiserStage::prerollSamples(c.hop, c.frames, c.spare), c.preroll);
    }
    // Without spare blocks the walk gives exactly the framing slack H - gcd(F, H).
    for (std::uint32_t frames = 1; frames <= 1100; frames += 7) {
        ASSERT_EQ(DenoiserStage::prerollSamples(480, frames, 0),
                  DenoiserStage::framingSlackSamples(480, frames))
            << frames;
    }
}

struct FramingCase {
    std::uint32_t frames;  // F
    std::uint32_t hop;     // H
    std::uint32_t delay;   // L
    float mix;
    float gain;         // of the fake engine
    bool inlineFrames;  // frames inside the block instead of on the worker
};

std::string framingName(const ::testing::TestParamInfo<FramingCase>& info) {
    const FramingCase& c = info.param;
    return "F" + std::to_string(c.frames) + "_H" + std::to_string(c.hop) + "_L" +
           std::to_string(c.delay) + "_mix" + std::to_string(static_cast<int>(c.mix * 100)) +
           (c.gain < 0 ? "_gainMinus" : "_gain") +
           std::to_string(std::abs(static_cast<int>(c.gain))) +
           (c.inlineFrames ? "_inline" : "_worker");
}

class DenoiserFraming : public ::testing::TestWithParam<FramingCase> {};

// Every block is served in full from the first one on, and the output is the input delayed by
// exactly the pre-roll plus L: the processed path and the dry path line up, whatever the mix.
TEST_P(DenoiserFraming, OutputIsTheInputDelayedByPrerollPlusEngineDelay) {
    const FramingCase c = GetParam();
    DenoiserStage stage;
    stage.setEnabled(true);
    stage.setMix(c.mix);
    stage.setInline(c.inlineFrames);
    attachFake(stage, {c.hop, c.delay, c.gain}, c.frames);

    const std::size_t total = static_cast<std::size_t>(c.frames) * 60;
    const std::vector<float> in = signal(total);
    const std::vector<float> out = runBlocks(stage, in, c.frames);

    const std::size_t lag =
        DenoiserStage::prerollSamples(c.hop, c.frames, c.inlineFrames ? 0 : 1) + c.delay;
    EXPECT_EQ(stage.latencySamples(), lag);
    ASSERT_LT(lag, total / 2);
    for (std::size_t t = 0; t < total; ++t) {
        const float delayed = t >= lag ? in[t - lag] : 0.0f;
        const float wet = c.gain * delayed;
        const float expected = c.mix * wet + (1.0f - c.mix) * delayed;
        ASSERT_EQ(out[t], expected) << "sample " << t;
    }
    EXPECT_EQ(stage.lateFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BlockAndHopSizes, DenoiserFraming,
    ::testing::Values(
        FramingCase{256, 480, 0, 1.0f, 1.0f, false}, FramingCase{256, 480, 37, 1.0f, 1.0f, false},
        FramingCase{256, 480, 37, 1.0f, 1.0f, true}, FramingCase{480, 480, 0, 1.0f, 1.0f, false},
        FramingCase{480, 480, 123, 1.0f, 1.0f, true}, FramingCase{128, 256, 300, 1.0f, 1.0f, false},
        FramingCase{100, 480, 960, 1.0f, 1.0f, false},
        FramingCase{2048, 480, 1440, 1.0f, -1.0f, false},
        // mix 0: only the dry path, even when the engine changes the signal
        FramingCase{256, 480, 37, 0.0f, 3.0f, false}, FramingCase{100, 480, 5, 0.0f, -1.0f, true},
        // equal halves of two aligned copies give the copy back exactly
        FramingCase{256, 480, 37, 0.5f, 1.0f, false}, FramingCase{128, 256, 300, 0.5f, 1.0f, true}),
    framingName);

// A hop that is not back when due plays the aligned dry signal and is counted; once the
// worker catches up its late samples are skipped, and wet and dry stay aligned.
TEST(DenoiserStage, LateHopsPlayDryAndAlignmentHolds) {
    constexpr std::uint32_t kFrames = 256;
    DenoiserStage stage;
    stage.setEnabled(true);
    auto record = attachFake(stage, {480, 37, -1.0f}, kFrames);
    const std::size_t lag = stage.latencySamples();

    const std::vector<float> in = signal(kFrames * 80);
    std::vector<float> out(in.size());
    const auto block = [&](std::size_t b) {
        const std::size_t at = b * kFrames;
        std::copy_n(in.data() + at, kFrames, out.data() + at);
        stage.process(in.data() + at, out.data() + at, kFrames);
    };
    const auto delayed = [&](std::size_t t) { return t >= lag ? in[t - lag] : 0.0f; };

    std::size_t b = 0;
    for (; b < 20; ++b) {
        block(b);
        ASSERT_TRUE(stage.waitForWorker(5000));
    }
    record->hold.store(true);  // the worker stalls inside its next hop
    for (; b < 40; ++b) block(b);
    releaseHeldFrames(*record);
    for (; b < 80; ++b) {
        block(b);
        ASSERT_TRUE(stage.waitForWorker(5000));
    }

    std::size_t dryPlayed = 0;
    for (std::size_t t = 0; t < out.size(); ++t) {
        const float d = delayed(t);
        // Every sample is either the aligned processed one or the aligned dry one.
        ASSERT_TRUE(out[t] == -d || out[t] == d) << t;
        if (out[t] == d && d != 0.0f) ++dryPlayed;
    }
    EXPECT_GT(dryPlayed, 0u);
    EXPECT_GT(stage.lateFrames(), 0u);
    EXPECT_LE(stage.lateFrames(), (20u * kFrames) / 480 + 2);
    // Long after the stall, the processed signal again.
    for (std::size_t t = 70 * kFrames; t < out.size(); ++t) ASSERT_EQ(out[t], -delayed(t)) << t;
}

// Switched off, the stage plays the dry signal delayed by the same path latency and the model
// runs no frame; switched back on it fades to the current processed signal once that is due,
// never playing audio from before the switch.
struct SwitchCase {
    const char* name;
    bool startOn;
    std::size_t offAt;  // block that switches off (ignored when the stage starts off)
    std::size_t onAt;   // block that switches on
    bool inlineFrames;
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.name;
}

class DenoiserSwitching : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DenoiserSwitching, OffRunsNoModelFrameAndKeepsTheLatency) {
    const SwitchCase c = GetParam();
    constexpr std::uint32_t kFrames = 256;
    constexpr std::uint32_t kHop = 480;
    constexpr std::size_t kBlocks = 60;
    DenoiserStage stage;
    stage.setInline(c.inlineFrames);
    stage.setEnabled(c.startOn);
    auto record = attachFake(stage, {kHop, 37, -1.0f}, kFrames);
    const std::size_t lag = stage.latencySamples();
    const std::size_t offAt = c.startOn ? c.offAt : 0;

    const std::vector<float> in = signal(kFrames * kBlocks);
    std::vector<float> out(in.size());
    std::uint64_t framesWhenOff = 0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        if (c.startOn && b == offAt) stage.setEnabled(false);
        if (b == c.onAt) stage.setEnabled(true);
        const std::size_t at = b * kFrames;
        std::copy_n(in.data() + at, kFrames, out.data() + at);
        stage.process(in.data() + at, out.data() + at, kFrames);
        ASSERT_TRUE(stage.waitForWorker(5000));
        if (b == offAt) framesWhenOff = record->frames.load();
        // Not one model frame while off.
        if (b > offAt && b < c.onAt) {
            ASSERT_EQ(record->frames.load(), framesWhenOff) << b;
        }
    }
    EXPECT_EQ(stage.latencySamples(), lag);
    EXPECT_EQ(stage.lateFrames(), 0u);

    // Input handed over: up to and including the switching-off block, completed to a whole hop,
    // then everything from the switch back on.
    const std::size_t before = c.startOn ? (offAt + 1) * kFrames : 0;
    const std::size_t handed = (before + kHop - 1) / kHop * kHop + (kBlocks - c.onAt) * kFrames;
    EXPECT_EQ(record->frames.load(), handed / kHop);

    const float pi = 3.14159265358979f;
    const auto raised = [&](std::size_t l) {
        return 0.5f * (1.0f - std::cos(pi * static_cast<float>(l) / static_cast<float>(kFrames)));
    };
    // The processed signal is back one path latency after the switch, beside the dry path's
    // first sample from after it.
    const std::size_t backAt = c.onAt * kFrames + lag;
    for (std::size_t t = lag; t < out.size(); ++t) {
        const std::size_t b = t / kFrames;
        const float dry = in[t - lag];
        const float wet = -dry;
        float g = 0.0f;
        if (c.startOn && b < offAt) g = 1.0f;
        if (c.startOn && b == offAt) g = 1.0f - raised(t % kFrames);
        if (t >= backAt) g = t - backAt < kFrames ? raised(t - backAt) : 1.0f;
        const float expected = g >= 1.0f ? wet : g <= 0.0f ? dry : dry + (wet - dry) * g;
        ASSERT_NEAR(out[t], expected, 1e-6f) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, DenoiserSwitching,
                         ::testing::Values(SwitchCase{"OffAndOnAgain", true, 20, 40, false},
                                           SwitchCase{"OffAndOnAgainInline", true, 20, 40, true},
                                           SwitchCase{"OnForOneBlockOnly", true, 20, 22, false},
                                           SwitchCase{"AttachedOff", false, 0, 30, false},
                                           SwitchCase{"AttachedOffInline", false, 0, 30, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Switched on again right after the switching-off block, nothing was missed: the stage fades
// straight back, as in any switching block.
TEST(DenoiserStage, SwitchingBackAtOnceFadesBackInTheSameBlock) {
    constexpr std::uint32_t kFrames = 256;
    DenoiserStage stage;
    stage.setEnabled(true);
    attachFake(stage, {480, 37, -1.0f}, kFrames);
    const std::size_t lag = stage.latencySamples();

    const std::vector<float> in = signal(kFrames * 40);
    std::vector<float> out(in.size());
    for (std::size_t b = 0; b < 40; ++b) {
        if (b == 20) stage.setEnabled(false);
        if (b == 21) stage.setEnabled(true);
        const std::size_t at = b * kFrames;
        std::copy_n(in.data() + at, kFrames, out.data() + at);
        stage.process(in.data() + at, out.data() + at, kFrames);
        ASSERT_TRUE(stage.waitForWorker(5000));
    }
    const float pi = 3.14159265358979f;
    for (std::size_t t = lag; t < out.size(); ++t) {
        const std::size_t b = t / kFrames;
        const float dry = in[t - lag];
        const float wet = -dry;
        const float w =
            0.5f *
            (1.0f - std::cos(pi * static_cast<float>(t % kFrames) / static_cast<float>(kFrames)));
        float expected = wet;
        if (b == 20) expected = dry + (wet - dry) * (1.0f - w);
        if (b == 21) expected = dry + (wet - dry) * w;
        ASSERT_NEAR(out[t], expected, 1e-6f) << t;
    }
    EXPECT_EQ(stage.lateFrames(), 0u);
}

TEST(DenoiserStage, SettersReachTheEngineOnlyWhenTheirValueChanges) {
    DenoiserStage stage;
    stage.setEnabled(true);
    stage.setAttenLimDb(60.0f);
    stage.setPostFilterBeta(0.05f);
    auto record = attachFake(stage, {256, 0, 1.0f}, 256);
    // Attach takes both as already handed (by the handle's creation and its loader).
    EXPECT_TRUE(record->betaValues.empty());
    EXPECT_TRUE(record->attenLimValues.empty());

    const std::vector<float> in = signal(256);
    std::vector<float> y(256);
    const auto block = [&] {
        y = in;
        stage.process(in.data(), y.data(), 256);
        ASSERT_TRUE(stage.waitForWorker(5000));
    };
    const struct {
        float attenLimDb;
        float beta;
        std::vector<float> attenCalls;
        std::vector<float> betaCalls;
    } steps[] = {
        {60.0f, 0.05f, {}, {}},
        {30.0f, 0.05f, {30.0f}, {}},
        {30.0f, 0.05f, {30.0f}, {}},
        {30.0f, 0.2f, {30.0f}, {0.2f}},
        {12.0f, 0.0f, {30.0f, 12.0f}, {0.2f, 0.0f}},
        {12.0f, 0.0f, {30.0f, 12.0f}, {0.2f, 0.0f}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        stage.setAttenLimDb(steps[i].attenLimDb);
        stage.setPostFilterBeta(steps[i].beta);
        block();
        EXPECT_EQ(record->attenLimValues, steps[i].attenCalls);
        EXPECT_EQ(record->betaValues, steps[i].betaCalls);
    }
    EXPECT_FLOAT_EQ(stage.lastSnrDb(), 17.5f);
}

TEST(DenoiserStage, WithoutAUsableEngineItPassesThrough) {
    DenoiserStage stage;
    stage.setEnabled(true);
    auto record = attachFake(stage, {0, 0, -1.0f}, 256);  // a hop of 0 cannot be framed
    EXPECT_FALSE(stage.attached());
    EXPECT_EQ(record->alive.load(), 0);

    const std::vector<float> in = signal(256);
    EXPECT_EQ(runBlocks(stage, in, 256), in);

    record = attachFake(stage, {256, 0, -1.0f}, 256);
    EXPECT_TRUE(stage.attached());
    stage.detach();
    EXPECT_EQ(record->alive.load(), 0);
    EXPECT_EQ(runBlocks(stage, in, 256), in);
}

}  // namespace
}  // namespace vantorell::hushwarden
