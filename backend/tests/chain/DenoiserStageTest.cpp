#include "chain/DenoiserStage.h"

#include <gtest/gtest.h>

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
std::vector<float> runBlocks(DenoiserStage& stage, const std::vector<float>& in,
                             std::uint32_t frames) {
    std::vector<float> out(in.size());
    for (std::size_t at = 0; at + frames <= in.size(); at += frames) {
        std::copy_n(in.data() + at, frames, out.data() + at);
        stage.process(in.data() + at, out.data() + at, frames);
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

TEST(DenoiserStage, FramingSlackIsHopMinusGcd) {
    EXPECT_EQ(DenoiserStage::framingSlackSamples(480, 256), 448u);
    EXPECT_EQ(DenoiserStage::framingSlackSamples(480, 480), 0u);
    EXPECT_EQ(DenoiserStage::framingSlackSamples(256, 128), 128u);
    EXPECT_EQ(DenoiserStage::framingSlackSamples(480, 100), 460u);
    EXPECT_EQ(DenoiserStage::framingSlackSamples(480, 0), 0u);
}

struct FramingCase {
    std::uint32_t frames;  // F
    std::uint32_t hop;     // H
    std::uint32_t delay;   // L
    float mix;
    float gain;            // of the fake engine
};

std::string framingName(const ::testing::TestParamInfo<FramingCase>& info) {
    const FramingCase& c = info.param;
    return "F" + std::to_string(c.frames) + "_H" + std::to_string(c.hop) + "_L" +
           std::to_string(c.delay) + "_mix" + std::to_string(static_cast<int>(c.mix * 100)) +
           (c.gain < 0 ? "_gainMinus" : "_gain") + std::to_string(std::abs(static_cast<int>(c.gain)));
}

class DenoiserFraming : public ::testing::TestWithParam<FramingCase> {};

// Every block is served in full from the first one on, and the output is the input delayed by
// exactly u + L samples: the processed path (u slack + the engine's L) and the dry path (u + L
// zeros) line up, whatever the mix.
TEST_P(DenoiserFraming, OutputIsTheInputDelayedBySlackPlusEngineDelay) {
    const FramingCase c = GetParam();
    DenoiserStage stage;
    stage.setEnabled(true);
    stage.setMix(c.mix);
    attachFake(stage, {c.hop, c.delay, c.gain}, c.frames);

    const std::size_t total = static_cast<std::size_t>(c.frames) * 60;
    const std::vector<float> in = signal(total);
    const std::vector<float> out = runBlocks(stage, in, c.frames);

    const std::size_t lag = DenoiserStage::framingSlackSamples(c.hop, c.frames) + c.delay;
    ASSERT_LT(lag, total / 2);
    for (std::size_t t = 0; t < total; ++t) {
        const float delayed = t >= lag ? in[t - lag] : 0.0f;
        const float wet = c.gain * delayed;
        const float expected = c.mix * wet + (1.0f - c.mix) * delayed;
        ASSERT_EQ(out[t], expected) << "sample " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockAndHopSizes, DenoiserFraming,
    ::testing::Values(FramingCase{256, 480, 0, 1.0f, 1.0f}, FramingCase{256, 480, 37, 1.0f, 1.0f},
                      FramingCase{480, 480, 0, 1.0f, 1.0f}, FramingCase{480, 480, 123, 1.0f, 1.0f},
                      FramingCase{128, 256, 300, 1.0f, 1.0f},
                      FramingCase{100, 480, 960, 1.0f, 1.0f},
                      // mix 0: only the dry path, even when the engine changes the signal
                      FramingCase{256, 480, 37, 0.0f, 3.0f}, FramingCase{100, 480, 5, 0.0f, -1.0f},
                      // equal halves of two aligned copies give the copy back exactly
                      FramingCase{256, 480, 37, 0.5f, 1.0f},
                      FramingCase{128, 256, 300, 0.5f, 1.0f}),
    framingName);

TEST(DenoiserStage, WhileFillingOnlyTheBlockTailIsMixed) {
    DenoiserStage stage;
    stage.setEnabled(true);
    attachFake(stage, {480, 0, 1.0f}, 0);  // block length unknown: no slack

    const std::vector<float> in = signal(256 * 3);
    const std::vector<float> out = runBlocks(stage, in, 256);
    // Block 1: no hop complete yet, the block keeps its own undelayed samples.
    for (std::size_t t = 0; t < 256; ++t) ASSERT_EQ(out[t], in[t]) << t;
    // Block 2: one hop (480) done, the block is served from it: input delayed by 256.
    for (std::size_t t = 256; t < 512; ++t) ASSERT_EQ(out[t], in[t - 256]) << t;
    // Block 3: only 224 processed samples left; they fill the last 224 places.
    for (std::size_t t = 512; t < 544; ++t) ASSERT_EQ(out[t], in[t]) << t;
    for (std::size_t t = 544; t < 768; ++t) ASSERT_EQ(out[t], in[t - 288]) << t;
}

TEST(DenoiserStage, SwitchedOffPassesThroughAndKeepsItsBuffers) {
    DenoiserStage stage;
    stage.setEnabled(true);
    auto record = attachFake(stage, {480, 0, -1.0f}, 480);

    const std::vector<float> a = signal(480, 1);
    const std::vector<float> b = signal(480, 2);
    const std::vector<float> c = signal(480, 3);
    std::vector<float> y = a;
    stage.process(a.data(), y.data(), 480);
    for (std::size_t t = 0; t < 480; ++t) ASSERT_EQ(y[t], -a[t]);

    stage.setEnabled(false);
    y = b;
    stage.process(b.data(), y.data(), 480);
    EXPECT_EQ(y, b);
    EXPECT_EQ(record->frames.load(), 1u);

    // Back on: the stream resumes where it stopped; nothing was flushed or skipped.
    stage.setEnabled(true);
    y = c;
    stage.process(c.data(), y.data(), 480);
    for (std::size_t t = 0; t < 480; ++t) ASSERT_EQ(y[t], -c[t]);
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
