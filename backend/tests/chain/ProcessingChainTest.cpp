#include "chain/ProcessingChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/Channel.h"
#include "Poco/Logger.h"
#include "Poco/Message.h"
#include "chain/DirtyMask.h"
#include "chain/FakeDfEngine.h"
#include "chain/ParameterSet.h"
#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::FakeDfEngine;
using testing::FakeDfRecord;
using testing::FakeDfSettings;

constexpr std::uint32_t kRate = 48000;

std::vector<float> signal(std::size_t n, std::uint32_t seed = 1) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = -0.9f + 1.8f * static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    }
    return v;
}

double steadyNowS() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Collects what the engine logger writes.
class CaptureChannel : public Poco::Channel {
  public:
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(msg.getText());
        priorities_.push_back(msg.getPriority());
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<Poco::Message::Priority> priorities() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return priorities_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Poco::Message::Priority> priorities_;
};

class EngineLogCapture {
  public:
    EngineLogCapture() : channel_(new CaptureChannel) {
        Poco::Logger& logger = Poco::Logger::get("hushwarden.engine");
        logger.setChannel(channel_);
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~EngineLogCapture() { Poco::Logger::get("hushwarden.engine").setChannel(nullptr); }
    const CaptureChannel& channel() const { return *channel_; }

  private:
    Poco::AutoPtr<CaptureChannel> channel_;
};

// One chain with its engine-side record, mono in and out unless a test says otherwise.
struct Rig {
    InstanceConfig config;
    ProcessingChain chain;
    std::shared_ptr<FakeDfRecord> fake;

    explicit Rig(InstanceConfig c = {}, std::uint32_t instanceNumber = 1) : config(std::move(c)) {
        chain.prepare(config, kRate, 256, instanceNumber);
    }

    // A fake denoiser of hop `hop` whose output is gain x input, no delay, run inline (frames
    // inside the block, as offline); with blocks of `hop` frames the slack is 0, so its effect
    // shows within the block.
    void attachDenoiser(float gain, std::uint32_t hop = 256, std::uint32_t delay = 0) {
        chain.useSampleClock(true);
        auto engine = std::make_unique<FakeDfEngine>(FakeDfSettings{hop, delay, gain});
        fake = engine->record();
        chain.attachDenoiser(std::move(engine), delay, hop);
    }

    // Runs a block of `frames` and then the chain's latency in silence, and returns the output
    // frames that belong to the block, the chain's delay taken off (interleaved, `outCh`).
    std::vector<float> runAligned(const float* in, std::uint32_t inCh, std::uint32_t outCh,
                                  std::uint32_t frames, std::uint32_t index = 0) {
        const std::uint32_t lat = chain.latencySamples();
        std::vector<float> out(static_cast<std::size_t>(frames + lat) * outCh, 7.0f);
        chain.processBlock(index, in, inCh, out.data(), outCh, frames);
        const std::vector<float> silence(static_cast<std::size_t>(lat) * inCh, 0.0f);
        if (lat > 0) {
            chain.processBlock(index, silence.data(), inCh,
                               out.data() + static_cast<std::size_t>(frames) * outCh, outCh, lat);
        }
        return {out.begin() + static_cast<std::ptrdiff_t>(lat) * outCh, out.end()};
    }
    std::vector<float> runAligned(const std::vector<float>& mono) {
        return runAligned(mono.data(), 1, 1, static_cast<std::uint32_t>(mono.size()));
    }

    std::vector<float> run(const std::vector<float>& mono) {
        std::vector<float> out(mono.size());
        chain.processBlock(0, mono.data(), 1, out.data(), 1,
                           static_cast<std::uint32_t>(mono.size()));
        return out;
    }
};

TEST(ProcessingChain, MonoSumUsesTheFirstTwoChannelsOnly) {
    const struct {
        std::uint32_t channels;
        std::vector<float> interleaved;  // two frames
        std::vector<float> mono;
    } cases[] = {
        {1, {0.25f, -0.5f}, {0.25f, -0.5f}},
        {2, {0.25f, 0.75f, -1.0f, 0.5f}, {0.5f, -0.25f}},
        {3, {0.25f, 0.75f, 9.0f, -1.0f, 0.5f, 9.0f}, {0.5f, -0.25f}},
        {6, {0.5f, 0.5f, 9, 9, 9, 9, 1.0f, 0.0f, -9, -9, -9, -9}, {0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        Rig rig;
        EXPECT_EQ(rig.runAligned(c.interleaved.data(), c.channels, 1, 2), c.mono);
    }
}

TEST(ProcessingChain, EveryOutputChannelCarriesTheMonoSample) {
    for (std::uint32_t outChannels : {1u, 2u, 6u}) {
        SCOPED_TRACE(outChannels);
        Rig rig;
        const std::vector<float> in = signal(2 * 64);
        const std::vector<float> out = rig.runAligned(in.data(), 2, outChannels, 64, 3);
        for (std::size_t i = 0; i < 64; ++i) {
            const float mono = (in[2 * i] + in[2 * i + 1]) * 0.5f;
            for (std::size_t ch = 0; ch < outChannels; ++ch) {
                ASSERT_EQ(out[i * outChannels + ch], mono) << "frame " << i << " ch " << ch;
            }
        }
    }
}

// Blocks longer than the working buffers run in pieces and come out whole.
TEST(ProcessingChain, BlocksLongerThanTheReservationAreProcessedWhole) {
    Rig rig;
    for (std::uint32_t frames : {256u, 4097u, 10000u, 128u, 20000u}) {
        SCOPED_TRACE(frames);
        const std::vector<float> in = signal(2 * frames, frames);
        const std::vector<float> out = rig.runAligned(in.data(), 2, 2, frames, 7);
        for (std::size_t i = 0; i < frames; ++i) {
            const float mono = (in[2 * i] + in[2 * i + 1]) * 0.5f;
            ASSERT_EQ(out[2 * i], mono) << i;
            ASSERT_EQ(out[2 * i + 1], mono) << i;
        }
    }
}

TEST(ProcessingChain, InvalidBlockArgumentsLeaveTheOutputUntouched) {
    const std::vector<float> in(64, 0.5f);
    const struct {
        const char* name;
        std::uint32_t index;
        bool nullIn;
        bool nullOut;
        std::uint32_t inCh;
        std::uint32_t outCh;
        std::uint32_t frames;
    } cases[] = {
        {"instance index 8", 8, false, false, 1, 1, 32},
        {"null input", 0, true, false, 1, 1, 32},
        {"null output", 0, false, true, 1, 1, 32},
        {"no input channels", 0, false, false, 0, 1, 32},
        {"no output channels", 0, false, false, 1, 0, 32},
        {"no frames", 0, false, false, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<float> out(64, 7.0f);
        rig.chain.processBlock(c.index, c.nullIn ? nullptr : in.data(), c.inCh,
                               c.nullOut ? nullptr : out.data(), c.outCh, c.frames);
        EXPECT_EQ(out, std::vector<float>(64, 7.0f));
        EXPECT_EQ(rig.chain.meters().inPeakDb, -100.0f);
    }
}

TEST(ProcessingChain, PeakMetersInDecibelsWithAFloor) {
    const struct {
        float amplitude;
        float peakDb;
    } cases[] = {
        {0.5f, -6.0206f},  {1.0f, 0.0f},     {0.0f, -100.0f},
        {1e-11f, -100.0f}, {1e-6f, -120.0f},  // above the 1e-10 floor, so in dB below -100
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amplitude);
        Rig rig;
        std::vector<float> in(256, 0.0f);
        in[77] = -c.amplitude;  // out of the limiter's delay line within the block
        rig.run(in);
        const ChainMeters m = rig.chain.meters();
        EXPECT_NEAR(m.inPeakDb, c.peakDb, 1e-3);
        EXPECT_NEAR(m.outPeakDb, c.peakDb, 1e-3);
        // 128 samples are less than one 400 ms gating block: no integrated loudness yet.
        EXPECT_EQ(m.inIntegratedLufs, -120.0f);
        EXPECT_EQ(m.outIntegratedLufs, -120.0f);
    }
}

// With a denoiser that inverts the signal the processed and the dry signal differ, so each
// block shows which of them (or which blend) goes out.
TEST(ProcessingChain, BypassFadesOverOneBlockAndThenCopiesTheRawInput) {
    constexpr std::uint32_t kFrames = 256;
    Rig rig;
    rig.attachDenoiser(-1.0f, kFrames);

    enum Expect { Processed, FadeToDry, Dry, FadeToProcessed };
    const struct {
        bool bypass;
        Expect expect;
    } blocks[] = {
        {false, Processed},       {true, FadeToDry},  {true, Dry},       {true, Dry},
        {false, FadeToProcessed}, {false, Processed}, {true, FadeToDry}, {false, FadeToProcessed},
    };
    const float pi = std::numbers::pi_v<float>;
    // The processed path carries the chain's delay; the dry copy is the raw input as it comes.
    const std::size_t lat = rig.chain.latencySamples();
    std::vector<float> sent;
    for (std::size_t b = 0; b < std::size(blocks); ++b) {
        SCOPED_TRACE(b);
        rig.chain.setBypass(rig.config, blocks[b].bypass);
        EXPECT_EQ(rig.config.bypass, blocks[b].bypass);
        const std::vector<float> in = signal(kFrames, static_cast<std::uint32_t>(b + 1));
        const std::vector<float> out = rig.run(in);
        sent.insert(sent.end(), in.begin(), in.end());
        const auto processedAt = [&](std::uint32_t l) {
            const std::size_t t = b * kFrames + l;
            return t >= lat ? -sent[t - lat] : 0.0f;
        };
        for (std::uint32_t l = 0; l < kFrames; ++l) {
            const float dry = in[l];
            const float processed = processedAt(l);
            const float w = 0.5f * (1.0f - std::cos(pi * static_cast<float>(l) / kFrames));
            float expected = 0.0f;
            switch (blocks[b].expect) {
                case Processed:
                    expected = processed;
                    break;
                case Dry:
                    expected = dry;
                    break;
                case FadeToDry:
                    expected = processed + (dry - processed) * w;
                    break;
                case FadeToProcessed:
                    expected = dry + (processed - dry) * w;
                    break;
            }
            ASSERT_NEAR(out[l], expected, 1e-6f) << "sample " << l;
        }
        // The fade starts exactly at the old state and is half-way in the middle.
        if (blocks[b].expect == FadeToDry) {
            EXPECT_EQ(out[0], processedAt(0));
            EXPECT_NEAR(out[kFrames / 2], 0.5f * (in[kFrames / 2] + processedAt(kFrames / 2)),
                        1e-6f);
        }
        EXPECT_EQ(rig.chain.inspect().bypassApplied, blocks[b].bypass);
    }
}

TEST(ProcessingChain, StreamOpenedInBypassStartsWithoutAFade) {
    InstanceConfig config;
    config.bypass = true;
    Rig rig(config);
    rig.attachDenoiser(-1.0f);
    EXPECT_TRUE(rig.chain.inspect().bypassApplied);
    const std::vector<float> in = signal(256);
    EXPECT_EQ(rig.run(in), in);
}

TEST(ProcessingChain, AgcGetsNoMeasurementUntilThreeSecondsAfterBypass) {
    Rig rig;
    const std::vector<float> in = signal(256);
    rig.run(in);
    EXPECT_FALSE(rig.chain.inspect().agcMeasurementHeld);

    const struct {
        bool bypass;
        bool extendsHold;  // a bypassed or switching block restarts the 3 s
    } blocks[] = {{true, true}, {true, true}, {false, true}, {false, false}, {false, false}};
    double holdUntil = rig.chain.inspect().agcHoldUntilS;
    for (std::size_t b = 0; b < std::size(blocks); ++b) {
        SCOPED_TRACE(b);
        rig.chain.setBypass(rig.config, blocks[b].bypass);
        const double before = steadyNowS();
        rig.run(in);
        const double after = steadyNowS();
        const ChainInspection i = rig.chain.inspect();
        if (blocks[b].extendsHold) {
            EXPECT_GE(i.agcHoldUntilS, before + 3.0);
            EXPECT_LE(i.agcHoldUntilS, after + 3.0);
        } else {
            EXPECT_EQ(i.agcHoldUntilS, holdUntil);
        }
        EXPECT_TRUE(i.agcMeasurementHeld);  // all of this runs well within 3 s
        holdUntil = i.agcHoldUntilS;
    }
}

TEST(ProcessingChain, ChangesBetweenTwoBlocksAllApplyAtTheNextBlock) {
    Rig rig;
    rig.run(signal(64));
    EXPECT_EQ(rig.chain.inspect().lastDirtyBits, DirtyMask::kAll);  // the open's snapshot
    EXPECT_EQ(rig.chain.inspect().appliedParams, rig.config.stages);

    rig.chain.setParam(rig.config, kRate, "bandpass1", "freq_lo", 250.0);
    rig.chain.setParam(rig.config, kRate, "comp", "threshold_db", -30.0);
    rig.chain.setStageEnabled(rig.config, kRate, "agc", true);
    rig.chain.setParam(rig.config, kRate, "bandpass1", "freq_lo", 300.0);  // the later wins
    EXPECT_EQ(rig.chain.inspect().appliedParams.bandpass1.freqLo, 100.0);  // not yet

    rig.run(signal(64));
    ChainInspection i = rig.chain.inspect();
    EXPECT_EQ(i.lastDirtyBits, DirtyMask::kBandpass1 | DirtyMask::kComp | DirtyMask::kAgc);
    EXPECT_EQ(i.appliedParams.bandpass1.freqLo, 300.0);
    EXPECT_EQ(i.appliedParams.comp.thresholdDb, -30.0);
    EXPECT_TRUE(i.appliedParams.agc.enabled);
    EXPECT_EQ(i.appliedParams, rig.config.stages);

    rig.run(signal(64));
    EXPECT_EQ(rig.chain.inspect().lastDirtyBits, 0u);
    EXPECT_EQ(rig.chain.inspect().appliedParams, rig.config.stages);
}

// A stage whose bit is not set keeps its configuration even though the snapshot taken for
// another stage carries a newer record of it.
TEST(ProcessingChain, OnlyStagesWithTheirBitSetAreReconfigured) {
    Rig rig;
    rig.run(signal(64));
    rig.config.stages.expander.ratio = 9.0;  // stored without a hand-over
    rig.chain.setParam(rig.config, kRate, "desser", "ratio", 5.0);
    rig.run(signal(64));
    const ChainInspection i = rig.chain.inspect();
    EXPECT_EQ(i.lastDirtyBits, DirtyMask::kDesser);
    EXPECT_EQ(i.appliedParams.desser.ratio, 5.0);
    EXPECT_EQ(i.appliedParams.expander.ratio, 3.0);
}

TEST(ProcessingChain, PrepareStartsFromItsRecordWhateverWasPublishedBefore) {
    Rig rig;
    rig.chain.setParam(rig.config, kRate, "softclip", "knee", 4.0);
    InstanceConfig reopened;
    reopened.stages.softclip.knee = 2.0;
    reopened.stages.brickwall.enabled = true;
    rig.chain.prepare(reopened, 44100, 256, 1);
    EXPECT_EQ(rig.chain.inspect().appliedParams, reopened.stages);
    rig.run(signal(64));
    EXPECT_EQ(rig.chain.inspect().lastDirtyBits, DirtyMask::kAll);
    EXPECT_EQ(rig.chain.inspect().appliedParams, reopened.stages);
}

TEST(ProcessingChain, ChainOrderIsStoredInFullRunAndLogged) {
    using Names = std::vector<std::string>;
    const struct {
        Names given;
        std::array<std::uint8_t, 4> runs;
        const char* log;
    } cases[] = {
        {{"comp", "agc", "desser", "expander"},
         {3, 0, 2, 1},
         "instance 3 chain middle now: comp agc desser expander"},
        {{"comp", "agc"}, {3, 0, 1, 2}, "instance 3 chain middle now: comp agc expander desser"},
        {{"agc", "agc", "bandpass2", "nope", "softclip", "desser"},
         {0, 2, 1, 3},
         "instance 3 chain middle now: agc desser expander comp"},
        {{}, {0, 1, 2, 3}, "instance 3 chain middle now: agc expander desser comp"},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EngineLogCapture capture;
        rig.chain.setChainOrder(rig.config, c.given, 3);
        ASSERT_EQ(rig.config.chainOrder.size(), 9u);
        EXPECT_EQ(rig.config.chainOrder, normaliseChainOrder(c.given));
        EXPECT_EQ(capture.channel().lines(), std::vector<std::string>{c.log});
        EXPECT_EQ(capture.channel().priorities(),
                  std::vector<Poco::Message::Priority>{Poco::Message::PRIO_INFORMATION});
        rig.run(signal(64));
        EXPECT_EQ(rig.chain.inspect().middleOrder, c.runs);
    }
}

TEST(ProcessingChain, PrepareResolvesTheRecordsRawOrderWithoutChangingIt) {
    InstanceConfig config;
    config.chainOrder = {"desser", "comp"};  // as read from a configuration file
    EngineLogCapture capture;
    Rig rig(config, 2);
    EXPECT_EQ(rig.config.chainOrder, config.chainOrder);
    EXPECT_EQ(capture.channel().lines(),
              std::vector<std::string>{"instance 2 chain middle now: desser comp agc expander"});
    rig.run(signal(64));
    EXPECT_EQ(rig.chain.inspect().middleOrder, (std::array<std::uint8_t, 4>{2, 3, 0, 1}));
}

TEST(ProcessingChain, DenoiserDelaysAndMixesAtItsPosition) {
    // Stereo in, stereo out, hop 480 against blocks of 256 frames and a delay of 100, frames
    // inline.
    constexpr std::uint32_t kFrames = 256;
    Rig rig;
    rig.chain.useSampleClock(true);
    rig.attachDenoiser(1.0f, 480, 100);
    rig.chain.attachDenoiser(nullptr, 0, 0);  // a null handle detaches
    EXPECT_FALSE(rig.chain.hasDenoiser());
    auto engine = std::make_unique<FakeDfEngine>(FakeDfSettings{480, 100, -1.0f});
    auto record = engine->record();
    rig.chain.attachDenoiser(std::move(engine), 100, kFrames);
    ASSERT_TRUE(rig.chain.hasDenoiser());
    rig.chain.setParam(rig.config, kRate, "hushwarden", "mix", 0.25);

    const std::size_t dfLag = (480 - 32) + 100;
    const std::size_t lag = dfLag + rig.chain.latencySamples();
    const std::vector<float> mono = signal(kFrames * 20);
    std::vector<float> outMono;
    for (std::size_t at = 0; at < mono.size(); at += kFrames) {
        std::vector<float> in(2 * kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) in[2 * i] = in[2 * i + 1] = mono[at + i];
        std::vector<float> out(2 * kFrames);
        rig.chain.processBlock(1, in.data(), 2, out.data(), 2, kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) outMono.push_back(out[2 * i]);
    }
    for (std::size_t t = 0; t < outMono.size(); ++t) {
        const float delayed = t >= lag ? mono[t - lag] : 0.0f;
        ASSERT_NEAR(outMono[t], 0.25f * -delayed + 0.75f * delayed, 1e-6f) << t;
    }
    EXPECT_EQ(rig.chain.meters().dfSnrDb, 17.5f);

    EXPECT_EQ(rig.chain.denoiserLatencySamples(), dfLag);

    // Switched off: the dry signal, delayed as much as before (after the one-block fade).
    rig.chain.setStageEnabled(rig.config, kRate, "hushwarden", false);
    EXPECT_FALSE(rig.config.dfEnabled);
    std::vector<float> offOut;
    for (std::size_t b = 0; b < 4; ++b) {
        const std::vector<float> block(mono.begin() + b * kFrames,
                                       mono.begin() + (b + 1) * kFrames);
        const std::vector<float> out = rig.run(block);
        offOut.insert(offOut.end(), out.begin(), out.end());
    }
    // The stream continued with mono[0..]; sample t of it is mono[t - lag] of that stream,
    // which still holds the first stream's tail for t < lag.
    // The first block is the switch's fade; it leaves the limiter after its fixed delay.
    for (std::size_t t = kFrames + rig.chain.latencySamples(); t < offOut.size(); ++t) {
        const std::size_t streamAt = mono.size() + t;
        const float expected = streamAt - lag < mono.size() ? mono[streamAt - lag]
                                                            : mono[streamAt - lag - mono.size()];
        ASSERT_EQ(offOut[t], expected) << t;
    }
    EXPECT_EQ(rig.chain.denoiserLatencySamples(), dfLag);

    rig.chain.reset();
    EXPECT_FALSE(rig.chain.hasDenoiser());
    EXPECT_EQ(record->alive.load(), 0);
}

TEST(ProcessingChain, DenoiserSettingsReachTheEngineOncePerChange) {
    Rig rig;
    rig.attachDenoiser(1.0f);
    const std::vector<float> in = signal(256);
    rig.run(in);
    EXPECT_TRUE(rig.fake->attenLimValues.empty());
    EXPECT_TRUE(rig.fake->betaValues.empty());

    rig.chain.setParam(rig.config, kRate, "hushwarden", "atten_lim", 150.0);
    rig.chain.setParam(rig.config, kRate, "hushwarden", "post_filter_beta", 0.5);
    EXPECT_EQ(rig.config.attenLim, 100.0f);  // clamped, and equal to what the engine has
    rig.run(in);
    rig.chain.setParam(rig.config, kRate, "hushwarden", "atten_lim", 40.0);
    rig.run(in);
    rig.run(in);
    EXPECT_EQ(rig.fake->attenLimValues, std::vector<float>{40.0f});
    EXPECT_EQ(rig.fake->betaValues, std::vector<float>{0.5f});
}

TEST(ProcessingChain, AFailedEngineFrameIsSilentAndTheChainGoesOn) {
    Rig rig;
    rig.attachDenoiser(-1.0f);
    rig.fake->failOnProcess = true;
    const std::vector<float> in = signal(256);
    // The failed frame's block plays silence, the next block the engine's output again; both
    // late by the limiter's fixed delay.
    const std::size_t lat = rig.chain.latencySamples();
    std::vector<float> stream = rig.run(in);
    rig.fake->failOnProcess = false;
    for (int b = 0; b < 2; ++b) {
        const std::vector<float> out = rig.run(in);
        stream.insert(stream.end(), out.begin(), out.end());
    }
    for (std::size_t i = lat; i < lat + in.size(); ++i) ASSERT_EQ(stream[i], 0.0f) << i;
    std::vector<float> next(stream.begin() + static_cast<std::ptrdiff_t>(lat + in.size()),
                            stream.begin() + static_cast<std::ptrdiff_t>(lat + 2 * in.size()));
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(next[i], -in[i]) << i;
}

// Control threads change everything while the audio thread runs; once they stop, the next
// block runs exactly what the record says. Meant for ThreadSanitizer as much as for the result.
TEST(ProcessingChain, ConcurrentChangesSettleOnTheLastRecord) {
    Rig rig;
    rig.attachDenoiser(1.0f, 480, 10);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        const std::vector<float> in = signal(2 * 256);
        std::vector<float> out(2 * 256);
        while (!stop.load(std::memory_order_acquire)) {
            rig.chain.processBlock(2, in.data(), 2, out.data(), 2, 256);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });
    const char* stages[] = {"bandpass1", "bandpass2", "desser",    "expander",
                            "comp",      "softclip",  "brickwall", "agc"};
    const char* keys[] = {"ratio", "threshold_db", "freq_lo", "ceiling_db", "q", "knee"};
    const std::vector<std::vector<std::string>> orders = {
        {"comp", "agc"}, {"desser"}, {"expander", "comp", "desser", "agc"}};
    // Keep changing until the audio thread has run a good number of blocks alongside.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool stalled = false;
    for (int i = 0; i < 3000 || blocks.load(std::memory_order_acquire) < 200; ++i) {
        if (std::chrono::steady_clock::now() > deadline) {
            stalled = true;
            break;
        }
        const std::string stage = stages[i % 8];
        rig.chain.setParam(rig.config, kRate, stage, keys[i % 6], (i % 37) * 0.5);
        rig.chain.setStageEnabled(rig.config, kRate, stage, i % 3 == 0);
        rig.chain.setParam(rig.config, kRate, "hushwarden", "mix", (i % 11) / 10.0);
        if (i % 97 == 0) rig.chain.setBypass(rig.config, !rig.config.bypass);
        if (i % 300 == 0) rig.chain.setChainOrder(rig.config, orders[(i / 300) % 3], 3);
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    ASSERT_FALSE(stalled) << "the audio thread ran only " << blocks.load() << " blocks";

    rig.run(signal(64));
    const ChainInspection i = rig.chain.inspect();
    EXPECT_EQ(i.appliedParams, rig.config.stages);
    EXPECT_EQ(i.middleOrder, resolveMiddleOrder(rig.config.chainOrder));
    EXPECT_EQ(i.bypassApplied, rig.config.bypass);
}

// ---- Loudness, AGC, meter readout and spectra -------------------------------------------

// A sine of peak `amplitude`, `seconds` long; at 997 Hz a peak of 0.1 reads -23 LUFS.
std::vector<float> tone(double amplitude, double seconds, double hz = 997.0) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    }
    return v;
}

// Feeds `mono` through the rig in blocks of 256 frames, as an audio thread would.
std::vector<float> runBlocks(Rig& rig, const std::vector<float>& mono) {
    std::vector<float> out(mono.size());
    for (std::size_t i = 0; i < mono.size(); i += 256) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(256, mono.size() - i));
        rig.chain.processBlock(0, mono.data() + i, 1, out.data() + i, 1, n);
    }
    return out;
}

// A rig whose AGC and bypass hold run on the samples processed, so that tests see whole
// seconds of audio however fast they run.
InstanceConfig agcConfig(double upDbPerS) {
    InstanceConfig c;
    c.stages.agc.enabled = true;
    c.stages.agc.upDbPerS = upDbPerS;
    return c;
}

TEST(ProcessingChain, InputLoudnessAfterBandpass1AndOutputLoudnessAtTheVeryEnd) {
    InstanceConfig c;
    c.stages.bandpass1.enabled = true;  // high-pass at 4 kHz, 48 dB/octave: 997 Hz is gone
    c.stages.bandpass1.freqLo = 4000.0;
    c.stages.bandpass1.freqHi = 20000.0;
    c.stages.bandpass1.slope = 48;
    c.bypass = true;  // the output is the untreated input
    Rig rig(c);
    runBlocks(rig, tone(0.1, 3.0));
    const MeterReadout m = rig.chain.readMeters();
    EXPECT_NEAR(m.inPeakDb, -20.0, 0.1);  // the peak meter sits before band-pass 1
    EXPECT_LT(m.inIntegrated, -60.0);
    EXPECT_LT(m.inMomentary, -60.0);
    EXPECT_NEAR(m.outIntegrated, -23.0, 0.1);
    EXPECT_NEAR(m.outMomentary, -23.0, 0.1);
}

TEST(ProcessingChain, LoudnessResetOfARunningStreamTakesEffectAtTheNextBlockEnd) {
    Rig rig;
    runBlocks(rig, tone(0.3, 2.0));  // about -13.5 LUFS
    ASSERT_NEAR(rig.chain.readMeters().inIntegrated, -13.5, 0.2);

    rig.chain.resetLoudness(true);     // control thread
    rig.chain.releaseRetiredMeters();  // monitor thread: nothing handed back yet
    EXPECT_NEAR(rig.chain.readMeters().outIntegrated, -13.5, 0.2);
    runBlocks(rig, tone(0.1, 256.0 / kRate));  // one block: the swap
    EXPECT_EQ(rig.chain.readMeters().inIntegrated, -120.0);
    EXPECT_EQ(rig.chain.readMeters().outIntegrated, -120.0);
    rig.chain.releaseRetiredMeters();  // the old meters are freed here

    runBlocks(rig, tone(0.1, 4.0));
    EXPECT_NEAR(rig.chain.readMeters().inIntegrated, -23.0, 0.1);
    EXPECT_NEAR(rig.chain.readMeters().outIntegrated, -23.0, 0.1);
}

TEST(ProcessingChain, LoudnessResetOfAStoppedStreamTakesEffectAtOnce) {
    Rig rig;
    runBlocks(rig, tone(0.3, 2.0));
    rig.chain.resetLoudness(false);
    EXPECT_EQ(rig.chain.readMeters().inIntegrated, -120.0);
    EXPECT_EQ(rig.chain.readMeters().outIntegrated, -120.0);
    runBlocks(rig, tone(0.1, 4.0));
    EXPECT_NEAR(rig.chain.readMeters().inIntegrated, -23.0, 0.1);
}

TEST(ProcessingChain, AgcTrimsTheOutputTowardsTheTargetAtItsPosition) {
    Rig rig(agcConfig(0.3));  // target -23 LUFS, tolerance 1 LU, down 1 dB/s
    rig.chain.useSampleClock(true);
    const std::vector<float> in = tone(0.1 * std::pow(10.0, -4.0 / 20.0), 25.0);  // -27 LUFS
    const std::vector<float> out = runBlocks(rig, in);
    const MeterReadout m = rig.chain.readMeters();
    // The short-term window lags, so the trim may overshoot a little; it rests within the
    // tolerance band.
    EXPECT_NEAR(m.agcTrimDb, 4.0, 1.0);
    EXPECT_NEAR(m.outMomentary, -23.0, 1.0);
    // Settled: the last second is the input times the trim.
    const float g = static_cast<float>(std::pow(10.0, m.agcTrimDb / 20.0));
    const std::size_t lat = rig.chain.latencySamples();
    for (std::size_t i = out.size() - kRate; i < out.size(); i += 97) {
        EXPECT_NEAR(out[i], in[i - lat] * g, 1e-5f) << i;
    }
}

TEST(ProcessingChain, AgcTrimHoldsWhileBypassedAndThreeSecondsAfter) {
    Rig rig(agcConfig(0.5));
    rig.chain.useSampleClock(true);
    const double quiet = 0.1 * std::pow(10.0, -10.0 / 20.0);  // -33 LUFS: the trim keeps rising
    runBlocks(rig, tone(quiet, 4.0));
    const double rising = rig.chain.readMeters().agcTrimDb;
    ASSERT_GT(rising, 0.1);

    rig.chain.setBypass(rig.config, true);
    runBlocks(rig, tone(quiet, 1.0));
    EXPECT_EQ(rig.chain.readMeters().agcTrimDb, rising);
    rig.chain.setBypass(rig.config, false);
    runBlocks(rig, tone(quiet, 2.9));  // within 3 s of the switching block
    EXPECT_EQ(rig.chain.readMeters().agcTrimDb, rising);
    runBlocks(rig, tone(quiet, 0.5));
    EXPECT_GT(rig.chain.readMeters().agcTrimDb, rising);
}

TEST(ProcessingChain, SpectraShowTheRawInputAndTheFinalOutput) {
    InstanceConfig c;
    c.stages.bandpass1.enabled = true;  // removes 1 kHz from everything after it
    c.stages.bandpass1.freqLo = 4000.0;
    c.stages.bandpass1.freqHi = 20000.0;
    c.stages.bandpass1.slope = 48;
    Rig rig(c);
    runBlocks(rig, tone(1.0, 0.5, 1000.0));
    rig.chain.computeSpectra(kRate);
    MeterReadout m = rig.chain.readMeters();
    EXPECT_NEAR(m.specInDb[33], -1.5, 0.5);  // 1 kHz sits near the top of band 33
    EXPECT_LT(m.specOutDb[33], -60.0);
    EXPECT_EQ(m.specInDb[33], std::round(m.specInDb[33] * 10.0) * 0.1);  // 0.1 dB steps

    rig.chain.computeSpectra(kRate);  // no block since the last tick
    m = rig.chain.readMeters();
    for (std::size_t b = 0; b < MeterReadout::kBands; ++b) {
        EXPECT_EQ(m.specInDb[b], -120.0);
        EXPECT_EQ(m.specOutDb[b], -120.0);
    }

    runBlocks(rig, tone(1.0, 0.5, 1000.0));
    rig.chain.computeSpectra(kRate);
    rig.chain.reset();  // stream closed: its instance is left out of later ticks
    m = rig.chain.readMeters();
    for (std::size_t b = 0; b < MeterReadout::kBands; ++b) EXPECT_EQ(m.specInDb[b], -120.0);
}

TEST(ProcessingChain, MeterReadoutShowsEachTicksExtremesOnce) {
    InstanceConfig c;
    c.stages.softclip.enabled = true;
    c.stages.softclip.thresholdDb = -24.0;
    c.stages.softclip.ceilingDb = -6.0;
    Rig rig(c);
    runBlocks(rig, tone(1.0, 0.1));
    MeterReadout m = rig.chain.readMeters();
    EXPECT_NEAR(m.scPeakInDb, 0.0, 0.1);
    EXPECT_LT(m.scPeakOutDb, -5.9);
    EXPECT_GT(m.scReductionDb, 5.9);
    EXPECT_EQ(m.desserGrDb, 0.0);  // a disabled de-esser
    EXPECT_EQ(m.desserScDb, -100.0);
    EXPECT_FALSE(m.dfActive);

    const double outPeakDb = m.outPeakDb;
    EXPECT_LT(outPeakDb, -5.9);

    m = rig.chain.readMeters();  // nothing since the last readout
    EXPECT_EQ(m.scPeakInDb, -100.0);
    EXPECT_EQ(m.scPeakOutDb, -100.0);
    EXPECT_EQ(m.scReductionDb, 0.0);
    EXPECT_EQ(m.outPeakDb, outPeakDb);  // level words keep the last block's value

    rig.attachDenoiser(1.0f);
    rig.chain.setStageEnabled(rig.config, kRate, "hushwarden", true);
    runBlocks(rig, tone(0.5, 0.1));
    m = rig.chain.readMeters();
    EXPECT_TRUE(m.dfActive);
    EXPECT_EQ(m.dfSnrDb, 17.5);  // the fake engine's per-frame value
}

// A stage switched off, fed other audio and switched back on carries nothing from before: no
// sample of the old audio comes out again (filter states, the limiter's delay line), and a
// dynamics stage does not hold down the new audio with what it heard before. The chain's delay
// is the same with the stage on and off.
TEST(ProcessingChain, StagesSwitchedBackOnCarryNothingFromBefore) {
    enum class After { Silence, QuietTone, LoudTone };
    const struct {
        const char* stage;
        std::vector<std::pair<const char*, double>> params;
        bool loudBefore;  // the old audio: loud noise, or silence
        After after;      // the new audio
    } cases[] = {
        {"bandpass1", {{"freq_lo", 20.0}, {"q", 8.0}, {"slope", 48.0}}, true, After::Silence},
        {"bandpass2", {{"freq_hi", 200.0}, {"q", 8.0}}, true, After::Silence},
        {"brickwall", {{"lookahead_ms", 20.0}}, true, After::Silence},
        {"comp",
         {{"threshold_db", -30.0}, {"ratio", 20.0}, {"release_ms", 5000.0}},
         true,
         After::QuietTone},
        {"desser",
         {{"threshold_db", -40.0}, {"release_ms", 1000.0}, {"freq", 1000.0}},
         true,
         After::QuietTone},
        {"expander",
         {{"threshold_db", -20.0},
          {"release_ms", 5.0},
          {"hold_ms", 0.0},
          {"attack_ms", 100.0},
          {"range_db", -60.0}},
         false,
         After::LoudTone},
    };
    constexpr std::uint32_t kFrames = 256;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        Rig rig;
        for (const auto& [key, value] : c.params) {
            rig.chain.setParam(rig.config, kRate, c.stage, key, value);
        }
        rig.chain.setStageEnabled(rig.config, kRate, c.stage, true);
        const std::uint32_t latencyOn = rig.chain.latencySamples();

        const std::vector<float> before =
            c.loudBefore ? signal(kFrames * 94) : std::vector<float>(kFrames * 94, 0.0f);
        const double amplitude = c.after == After::QuietTone ? 0.003 : 0.5;
        std::vector<float> after(kFrames * 141, 0.0f);
        if (c.after != After::Silence)
            after = tone(amplitude, 0.75, 6000.0);  // in the sibilance band
        after.resize(kFrames * 141);

        std::size_t at = 0;
        const auto feed = [&](const std::vector<float>& audio, std::size_t blocks) {
            std::vector<float> out;
            for (std::size_t b = 0; b < blocks; ++b, at += kFrames) {
                const std::vector<float> block(
                    audio.begin() + static_cast<std::ptrdiff_t>(at),
                    audio.begin() + static_cast<std::ptrdiff_t>(at + kFrames));
                const std::vector<float> o = rig.run(block);
                out.insert(out.end(), o.begin(), o.end());
            }
            return out;
        };
        feed(before, 94);  // about half a second of the old audio, stage on
        at = 0;
        rig.chain.setStageEnabled(rig.config, kRate, c.stage, false);
        EXPECT_EQ(rig.chain.latencySamples(), latencyOn);
        feed(after, 47);  // a quarter second of the new audio, stage off
        rig.chain.setStageEnabled(rig.config, kRate, c.stage, true);
        EXPECT_EQ(rig.chain.latencySamples(), latencyOn);
        const std::vector<float> out = feed(after, 94);

        if (c.after == After::Silence) {
            EXPECT_EQ(testing::peakAbs(out), 0.0f);
        } else {
            // The first 50 ms that went through the stage switched on: the new audio at
            // (nearly) its own level.
            const auto first = static_cast<std::ptrdiff_t>(latencyOn);
            const std::vector<float> start(out.begin() + first, out.begin() + first + 2400);
            EXPECT_NEAR(testing::peakAbs(start), amplitude, amplitude * 0.3);
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
