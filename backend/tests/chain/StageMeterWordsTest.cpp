#include "chain/StageMeterWords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "chain/ProcessingChain.h"
#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

TEST(StageMeterWords, KeepTheExtremeUntilTakenThenReset) {
    MinMeterWord minWord;
    MaxMeterWord maxWord;
    const float values[] = {0.7f, 0.2f, 0.9f, 0.4f};
    for (float v : values) {
        minWord.merge(v);
        maxWord.merge(v);
    }
    minWord.merge(std::numeric_limits<float>::quiet_NaN());
    maxWord.merge(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(minWord.peek(), 0.2f);
    EXPECT_EQ(maxWord.peek(), 0.9f);
    EXPECT_EQ(minWord.take(), 0.2f);
    EXPECT_EQ(maxWord.take(), 0.9f);
    EXPECT_EQ(minWord.take(), 1.0f);
    EXPECT_EQ(maxWord.take(), 0.0f);
    minWord.merge(1.5f);  // never above the reset value
    maxWord.merge(-1.0f);
    EXPECT_EQ(minWord.take(), 1.0f);
    EXPECT_EQ(maxWord.take(), 0.0f);
}

// The audio thread merges while the meter tick takes: no extreme is lost between two takes.
TEST(StageMeterWords, NoExtremeIsLostBetweenTicks) {
    MinMeterWord minWord;
    MaxMeterWord maxWord;
    constexpr int kBlocks = 200000;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < kBlocks; ++i) {
            const float v = static_cast<float>((i * 7919) % kBlocks) / kBlocks;
            minWord.merge(v);
            maxWord.merge(v);
        }
        done.store(true, std::memory_order_release);
    });
    float smallest = 1.0f;
    float largest = 0.0f;
    while (!done.load(std::memory_order_acquire)) {
        smallest = std::fmin(smallest, minWord.take());
        largest = std::fmax(largest, maxWord.take());
    }
    audio.join();
    smallest = std::fmin(smallest, minWord.take());
    largest = std::fmax(largest, maxWord.take());
    EXPECT_EQ(smallest, 0.0f);
    EXPECT_EQ(largest, static_cast<float>(kBlocks - 1) / kBlocks);
}

// The meter tick's readout takes every stage's words: what each stage saw since the last tick,
// then the reset values; a disabled stage shows 0 dB reduction and -100 dB levels.
TEST(StageMeterWords, ChainReadoutTakesEveryStagesWords) {
    InstanceConfig config;
    config.dfEnabled = false;
    StageParamSet& st = config.stages;
    st.expander.enabled = true;
    st.expander.thresholdDb = -10.0;  // the test tone sits below: expanded
    st.desser.enabled = true;
    st.desser.thresholdDb = -60.0;
    st.comp.enabled = true;
    st.comp.thresholdDb = -20.0;
    st.softclip.enabled = true;
    st.softclip.thresholdDb = -24.0;
    st.brickwall.enabled = true;
    st.brickwall.ceilingDb = -30.0;  // from the configuration file, below the set range
    ProcessingChain chain;
    chain.prepare(config, 48000, 256, 1);

    const std::vector<float> in = testing::tone(7000.0, 0.25, 256);
    std::vector<float> out(256);
    for (int b = 0; b < 20; ++b) chain.processBlock(0, in.data(), 1, out.data(), 1, 256);

    const MeterReadout r = chain.readMeters();
    EXPECT_LT(r.expGrDb, 0.0);
    EXPECT_LT(r.desserGrDb, 0.0);
    EXPECT_LT(r.compGrDb, 0.0);
    EXPECT_LT(r.bwlGrDb, 0.0);
    EXPECT_GT(r.expScDb, -20.0);
    EXPECT_GT(r.desserScDb, -40.0);
    EXPECT_GT(r.compScDb, -40.0);
    EXPECT_GT(r.scReductionDb, 0.0);  // the clipper reduced the peaks
    EXPECT_GT(r.scPeakInDb, r.scPeakOutDb);
    EXPECT_GT(r.bwlPeakTpDb, -30.0);

    const MeterReadout again = chain.readMeters();  // nothing processed since
    EXPECT_EQ(again.expGrDb, 0.0);
    EXPECT_EQ(again.bwlGrDb, 0.0);
    EXPECT_EQ(again.scPeakInDb, -100.0);
    EXPECT_EQ(again.compScDb, -100.0);

    // Every stage off: blocks leave all words at their reset values.
    for (const char* stage : {"expander", "desser", "comp", "softclip", "brickwall"}) {
        chain.setStageEnabled(config, 48000, stage, false);
    }
    for (int b = 0; b < 4; ++b) chain.processBlock(0, in.data(), 1, out.data(), 1, 256);
    const MeterReadout off = chain.readMeters();
    EXPECT_EQ(off.desserGrDb, 0.0);
    EXPECT_EQ(off.expGrDb, 0.0);
    EXPECT_EQ(off.compGrDb, 0.0);
    EXPECT_EQ(off.bwlGrDb, 0.0);
    EXPECT_EQ(off.scPeakInDb, -100.0);
    EXPECT_EQ(off.scPeakOutDb, -100.0);
    EXPECT_EQ(off.scReductionDb, 0.0);
    EXPECT_EQ(off.bwlPeakTpDb, -100.0);
    EXPECT_EQ(off.expScDb, -100.0);
    EXPECT_EQ(off.desserScDb, -100.0);
    EXPECT_EQ(off.compScDb, -100.0);
}

}  // namespace
}  // namespace vantorell::hushwarden
