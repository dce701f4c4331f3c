// Instances whose capture and playback devices are different sound cards, on the virtual
// driver: when the engine splits, how the two streams open and fail, the split callbacks'
// limits, a dead input stream, and ten minutes of two cards on two clocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SimulatedClock.h"
#include "support/SineFit.h"
#include "support/TwoClocks.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

using test::eventually;
using test::LogCapture;
using test::SimulatedClock;
using test::SineWatch;
using test::TwoClocks;

const std::string kIn = "vantorell.hushwarden.1.in";
const std::string kOut = "vantorell.hushwarden.1.out";

VirtualCard card(const char* name, std::uint32_t in, std::uint32_t out,
                 std::uint32_t grantedFrames = 0) {
    VirtualCard c;
    c.name = name;
    c.inputChannels = in;
    c.outputChannels = out;
    c.grantedFrames = grantedFrames;
    return c;
}

EngineConfig configFor(const std::string& in, const std::string& out,
                       const std::string& asrc = "auto") {
    EngineConfig config;
    config.asrcMode = asrc;
    config.instances.assign(1, InstanceConfig{});
    config.instances[0].deviceIn = in;
    config.instances[0].deviceOut = out;
    config.instances[0].dfEnabled = false;
    return config;
}

// Pushes input blocks until the output stops priming; returns the input blocks it took.
int primeThroughCallbacks(VirtualAudioBackend& audio, HushwardenEngine& engine,
                          std::uint32_t frames = 256) {
    int blocks = 0;
    while (engine.instanceStatus(0).asrcPriming && blocks < 100) {
        if (!audio.runCallback(kIn, frames)) return -1;
        if (!audio.runCallback(kOut, frames)) return -1;
        ++blocks;
    }
    return blocks;
}

TEST(EngineSplit, SplitsOnlyAcrossCardsOrWhenForcedAndNeverUnderAsio) {
    const struct {
        const char* name;
        AudioApi api;
        const char* asrc;
        const char* in;
        const char* out;
        bool split;
    } cases[] = {
        {"two cards", AudioApi::WindowsWasapi, "auto", "Mic (Card A)", "Speakers (Card B)", true},
        {"one card", AudioApi::WindowsWasapi, "auto", "Mic (Card A)", "Phones (2- Card A)", false},
        {"forced on", AudioApi::WindowsWasapi, "on", "Mic (Card A)", "Phones (2- Card A)", true},
        {"forced off", AudioApi::WindowsWasapi, "off", "Mic (Card A)", "Speakers (Card B)", false},
        {"unknown mode", AudioApi::WindowsWasapi, "split", "Mic (Card A)", "Speakers (Card B)",
         true},
        {"asio", AudioApi::WindowsAsio, "on", "Mic (Card A)", "Speakers (Card B)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = std::make_shared<VirtualAudioBackend>(std::vector<AudioApi>{c.api});
        audio->addCard(card("Mic (Card A)", 2, 0));
        audio->addCard(card("Phones (2- Card A)", 0, 2));
        audio->addCard(card("Speakers (Card B)", 0, 2));
        audio->addCard(card("Duplex (Card C)", 2, 2));  // what ASIO unifies to must be duplex
        EngineConfig config = configFor(c.in, c.out, c.asrc);
        if (c.api == AudioApi::WindowsAsio) {
            config.api = "asio";
            config.instances[0].deviceIn = config.instances[0].deviceOut = "Duplex (Card C)";
        }
        LogCapture log("hushwarden.engine");
        HushwardenEngine engine(config, audio);
        engine.start();
        const auto status = engine.instanceStatus(0);
        ASSERT_TRUE(status.running) << status.lastError;
        EXPECT_EQ(status.splitActive, c.split);
        EXPECT_EQ(status.asrcActive, c.split);
        EXPECT_EQ(log.has("SPLIT -- "), c.split);
        EXPECT_TRUE(log.has(c.split ? "model='(none)', split + ASRC" : "model='(none)', duplex"))
            << log.text();
        const auto opens = audio->opens();
        ASSERT_EQ(opens.size(), c.split ? 2u : 1u);
        if (c.split) {
            // The capture stream opens first, on its own object; each stream is one-sided.
            EXPECT_EQ(opens[0].options.streamName, kIn);
            EXPECT_TRUE(opens[0].input && !opens[0].output);
            EXPECT_EQ(opens[1].options.streamName, kOut);
            EXPECT_TRUE(opens[1].output && !opens[1].input);
            EXPECT_EQ(audio->streams().size(), 2u);
        }
        engine.stop();
        EXPECT_FALSE(engine.instanceStatus(0).splitActive);
    }
}

TEST(EngineSplit, UsesTheGrantedBlocksOfBothStreams) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    audio->addCard(card("Mic (Card A)", 1, 0, 480));
    audio->addCard(card("Speakers (Card B)", 0, 2, 1024));
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
    engine.start();
    const auto status = engine.instanceStatus(0);
    ASSERT_TRUE(status.running) << status.lastError;
    EXPECT_EQ(status.streamFrames, 1024u);
    EXPECT_EQ(status.inChannels, 1u);
    EXPECT_TRUE(
        log.has("HushwardenEngine: instance 1 SPLIT -- 'Mic (Card A)' -> ASRC -> "
                "'Speakers (Card B)' (in 480 / out 1024 frames, about 79.7 ms between "
                "the cards, pre-buffer 3072 frames, ring 32768 samples)"))
        << log.text();
    EXPECT_TRUE(
        log.has("HushwardenEngine: instance 1 streaming -- in 1 ch -> mono -> out 2 ch, "
                "frames=1024, sr=48000, model='(none)', split + ASRC"));
    for (const auto& open : audio->opens()) EXPECT_EQ(open.requestedFrames, 256u);
}

TEST(EngineSplit, AFailingStreamLeavesNeitherStreamNorBridgeBehind) {
    const struct {
        const char* name;
        std::function<void(VirtualAudioBackend&)> arrange;
        const char* lastError;
    } cases[] = {
        {"input open",
         [](VirtualAudioBackend& a) { a.failOpen(AudioError::DriverError, "busy", 1, kIn); },
         "rtaudio openStream (input): busy"},
        {"output open",
         [](VirtualAudioBackend& a) { a.failOpen(AudioError::InvalidDevice, "gone", 1, kOut); },
         "rtaudio openStream (output): gone"},
        {"output open without text",
         [](VirtualAudioBackend& a) { a.failOpen(AudioError::SystemError, "", 1, kOut); },
         "rtaudio openStream (output): error code 10"},
        {"input start",
         [](VirtualAudioBackend& a) { a.failStart(AudioError::SystemError, "no", 1, kIn); },
         "rtaudio startStream (input): no"},
        {"output start after the input started",
         [](VirtualAudioBackend& a) { a.failStart(AudioError::DriverError, "stuck", 1, kOut); },
         "rtaudio startStream (output): stuck"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = std::make_shared<VirtualAudioBackend>();
        audio->addCard(card("Mic (Card A)", 2, 0));
        audio->addCard(card("Speakers (Card B)", 0, 2));
        c.arrange(*audio);
        LogCapture log("hushwarden.engine");
        HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
        engine.start();
        auto status = engine.instanceStatus(0);
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.lastError, c.lastError);
        EXPECT_TRUE(log.has(std::string("HushwardenEngine: instance 1 -- ") + c.lastError));
        EXPECT_FALSE(status.splitActive);
        EXPECT_FALSE(status.asrcActive);
        EXPECT_TRUE(audio->streams().empty());  // both audio-API objects are gone
        EXPECT_FALSE(audio->runCallback(kIn, 256));

        // The next open builds everything afresh.
        audio->clearFailures();
        ASSERT_TRUE(engine.reopenInstance(0));
        status = engine.instanceStatus(0);
        EXPECT_TRUE(status.splitActive);
        EXPECT_TRUE(status.asrcPriming);
        ASSERT_GT(primeThroughCallbacks(*audio, engine), 0);
        engine.stop();
    }
}

TEST(EngineSplit, BlocksOverTheLargestSizeAreRefusedAndCountedOnBothSides) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    audio->addCard(card("Mic (Card A)", 1, 0));
    audio->addCard(card("Speakers (Card B)", 0, 2));
    HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running);

    const struct {
        const std::string* stream;
        std::uint32_t frames;
        std::uint64_t overflows, underflows;  // totals after the block
    } blocks[] = {
        {&kIn, 8193, 1, 0},   // dropped: the output keeps priming
        {&kOut, 8193, 1, 1},  // silence, one underflow
        {&kOut, 8192, 1, 1},  // an accepted size, still priming: silence, no xrun
        {&kIn, 8192, 1, 1},   // accepted; the level an 8192-frame output block needs to start
        {&kIn, 8192, 1, 1},   // is 256 + 480 + 8192 + 100 frames, so one more
        {&kOut, 8192, 1, 1},  // plays
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(*b.stream + " " + std::to_string(b.frames));
        std::vector<float> input;
        if (b.stream == &kIn) input.assign(b.frames, 0.5f);
        const auto out = audio->runCallback(*b.stream, b.frames, 0, input);
        ASSERT_TRUE(out);
        const auto status = engine.instanceStatus(0);
        EXPECT_EQ(status.xrunOverflows, b.overflows);
        EXPECT_EQ(status.xrunUnderflows, b.underflows);
        if (b.stream == &kOut) {
            ASSERT_EQ(out->size(), 2u * b.frames);
            const bool silent =
                std::all_of(out->begin(), out->end(), [](float x) { return x == 0.0f; });
            EXPECT_EQ(silent, status.asrcPriming || b.frames > 8192);
        }
    }
    EXPECT_FALSE(engine.instanceStatus(0).asrcPriming);
}

TEST(EngineSplit, ADeadInputStreamIsFoundWhileTheOutputRunsAndTheInstanceReopened) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    audio->addCard(card("Mic (Card A)", 2, 0));
    audio->addCard(card("Speakers (Card B)", 0, 2));
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
    SimulatedClock clock(engine);
    engine.start();
    ASSERT_GT(primeThroughCallbacks(*audio, engine), 0);

    // From here only the output card calls back, one 256-frame block of simulated time apart.
    // It keeps the output stream's stamp fresh, plays out what was buffered and then
    // zero-completed blocks, each counted, until the watchdog sees the input stall and reopens
    // the instance.
    const auto reopened = [&] {
        for (int block = 0; block < 20; ++block) {
            clock.advance(256 * 1'000'000'000LL / 48000);
            audio->runCallback(kOut, 256);
        }
        return engine.instanceStatus(0).resyncCount == 1;
    };
    ASSERT_TRUE(eventually(reopened)) << log.text();
    EXPECT_TRUE(
        log.has("HushwardenEngine: Auto-recovery resync triggered for instance 1 "
                "(callback stall > 1.5s). Reopening stream..."));
    EXPECT_TRUE(log.has("HushwardenEngine: Instance 1 resynced successfully (total resyncs: 1)."));
    const auto status = engine.instanceStatus(0);
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.splitActive);
    EXPECT_TRUE(status.asrcPriming);       // a new bridge primes again
    EXPECT_GT(status.xrunUnderflows, 5u);  // the starved blocks before the reopen
    EXPECT_EQ(status.xrunOverflows, 0u);
    EXPECT_EQ(log.count("SPLIT -- "), 2);
    engine.stop();
}

TEST(EngineSplit, TheDevicesDocumentCarriesTheBridgeFiguresWhileItRuns) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    audio->addCard(card("Mic (Card A)", 2, 0));
    audio->addCard(card("Speakers (Card B)", 0, 2));
    HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
    const auto lane = [&] {
        const auto doc = Poco::JSON::Parser()
                             .parse(toJson(engine.devicesList()))
                             .extract<Poco::JSON::Object::Ptr>();
        return doc->getArray("lanes")->getObject(0);
    };
    EXPECT_FALSE(lane()->getValue<bool>("asrc_active"));

    engine.start();
    ASSERT_GT(primeThroughCallbacks(*audio, engine), 0);
    // Ten more input blocks than output blocks: the level is above its target.
    for (int i = 0; i < 10; ++i) audio->runCallback(kIn, 256);
    for (int i = 0; i < 20; ++i) {
        audio->runCallback(kIn, 256);
        audio->runCallback(kOut, 256);
    }
    const auto running = engine.instanceStatus(0);
    EXPECT_TRUE(running.asrcActive);
    EXPECT_LT(running.asrcDriftPpm, -100.0f);  // consume faster to come down
    EXPECT_GT(running.asrcFillPct, 5.0f);
    auto l = lane();
    EXPECT_TRUE(l->getValue<bool>("asrc_active"));
    EXPECT_FLOAT_EQ(static_cast<float>(l->getValue<double>("asrc_drift_ppm")),
                    running.asrcDriftPpm);
    EXPECT_FLOAT_EQ(static_cast<float>(l->getValue<double>("asrc_fill_pct")), running.asrcFillPct);

    engine.stop();
    const auto stopped = engine.instanceStatus(0);
    EXPECT_FALSE(stopped.asrcActive);
    EXPECT_EQ(stopped.asrcDriftPpm, 0.0f);
    l = lane();
    EXPECT_FALSE(l->getValue<bool>("asrc_active"));
    EXPECT_EQ(l->getValue<double>("asrc_drift_ppm"), 0.0);
    EXPECT_EQ(l->getValue<double>("asrc_fill_pct"), 0.0);
}

// Both callbacks on their own threads at once, while a control thread reads the figures and
// documents and reopens the instance (new ring, new resampler) under them. Run under
// ThreadSanitizer too.
TEST(EngineSplit, TwoCallbackThreadsReadersAndReopensRaceCleanly) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    audio->addCard(card("Mic (Card A)", 2, 0));
    audio->addCard(card("Speakers (Card B)", 0, 2));
    HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).splitActive);

    std::atomic<bool> stop{false};
    std::atomic<int> inputBlocks{0};
    std::atomic<int> soundingBlocks{0};
    std::thread input([&] {
        const std::vector<float> block(2 * 256, 0.25f);
        while (!stop.load(std::memory_order_relaxed)) {
            if (audio->runCallback(kIn, 256, 0, block)) inputBlocks.fetch_add(1);
        }
    });
    std::thread output([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const auto out = audio->runCallback(kOut, 256);
            if (out && (*out)[511] != 0.0f) soundingBlocks.fetch_add(1);
        }
    });
    for (int reopen = 0; reopen < 4; ++reopen) {
        const int sounding = soundingBlocks.load();
        ASSERT_TRUE(eventually([&] {
            const auto status = engine.instanceStatus(0);
            (void)toJson(engine.devicesList());
            return soundingBlocks.load() > sounding + 50 && status.asrcActive;
        })) << "no sound after reopen "
            << reopen;
        ASSERT_TRUE(engine.reopenInstance(0));
    }
    stop.store(true);
    input.join();
    output.join();
    engine.stop();
    EXPECT_GT(inputBlocks.load(), 200);
    EXPECT_EQ(engine.instanceStatus(0).silencedBlocks, 0u);
}

// The time of the simulated cards, read by the bridge through the engine's bridge clock and by
// the watchdog through the engine clock; 0 (before the first block) stamps nothing.
std::atomic<std::int64_t> gCardTimeNs{0};
std::int64_t cardTimeNs() noexcept {
    return gCardTimeNs.load(std::memory_order_acquire);
}

struct ClockCase {
    const char* name;
    std::uint32_t micChannels;
    double inPpm, outPpm;  // each card's clock against the nominal 48 kHz
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineSplitClocks : public ::testing::TestWithParam<ClockCase> {};

// Ten minutes of card time through the whole engine: the input card plays a 1 kHz sine, both
// cards call back with 256-frame blocks on their own clocks. After priming there is no xrun,
// the drift figure settles within 20 ppm of the true offset, the fill percent stays put near
// its target, and the sine comes out clean.
TEST_P(EngineSplitClocks, TwoCardsOnTwoClocksRunTenMinutesWithoutAGlitch) {
    const ClockCase& c = GetParam();
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint32_t kFrames = 256;
    constexpr double kToneHz = 1000.0;
    constexpr double kRunSeconds = 600.0;
    constexpr double kSteadyFrom = 300.0;
    const double truePpm = ((1.0 + c.outPpm * 1e-6) / (1.0 + c.inPpm * 1e-6) - 1.0) * 1e6;

    auto audio = std::make_shared<VirtualAudioBackend>();
    audio->addCard(card("Mic (Card A)", c.micChannels, 0, kFrames));
    audio->addCard(card("Speakers (Card B)", 0, 2, kFrames));
    HushwardenEngine engine(configFor("Mic", "Speakers"), audio);
    gCardTimeNs.store(0);
    engine.setBridgeClock(&cardTimeNs);
    // The watchdog too judges stalls in card time: ten minutes of it pass in seconds, and a
    // descheduled test thread on a busy machine is no stall of the simulated cards.
    engine.setEngineClock(&cardTimeNs);
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).splitActive);

    TwoClocks clocks(kRate, {kFrames, c.inPpm}, {kFrames, c.outPpm});
    SineWatch watch(kToneHz / kRate * (1.0 + c.inPpm * 1e-6) / (1.0 + c.outPpm * 1e-6));
    std::vector<float> input(static_cast<std::size_t>(kFrames) * c.micChannels);
    std::uint64_t inputFrame = 0;
    double onset = -1.0;
    double settledAt = -1.0;
    double nextLook = 0.0;
    double nextFill = kSteadyFrom;
    std::vector<double> fill;  // percent, once a second from kSteadyFrom on
    bool watching = false;
    for (;;) {
        const TwoClocks::Event event = clocks.next();
        const double t = clocks.seconds(event);
        if (t >= kRunSeconds) break;
        gCardTimeNs.store(event.timeNs, std::memory_order_release);
        if (event.input) {
            for (std::uint32_t i = 0; i < kFrames; ++i, ++inputFrame) {
                const float x =
                    0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                       static_cast<double>(inputFrame) / kRate));
                for (std::uint32_t ch = 0; ch < c.micChannels; ++ch) {
                    input[i * c.micChannels + ch] = x;
                }
            }
            ASSERT_TRUE(audio->runCallback(kIn, kFrames, 0, input));
            continue;
        }
        const auto out = audio->runCallback(kOut, kFrames);
        ASSERT_TRUE(out);
        if (onset < 0.0 && std::any_of(out->begin(), out->end(), [](float x) { return x != 0; })) {
            onset = t;
        }
        // The sine is fitted over the first minute after the output starts (skipping the
        // converter's start from silence), where the ratio moves most, and over the last one.
        const bool look =
            onset >= 0.0 && ((t > onset + 0.1 && t < onset + 60.0) || t >= kRunSeconds - 60.0);
        if (look && !watching) watch.restart();
        watching = look;
        if (look) watch.add(out->data(), kFrames, 2);

        if (t < nextLook) continue;
        // The figures, as the documents read them, ten times a second of card time.
        nextLook += 0.1;
        const auto status = engine.instanceStatus(0);
        if (status.asrcPriming) continue;
        const bool within = std::fabs(status.asrcDriftPpm - truePpm) <= 20.0;
        if (!within) settledAt = -1.0;
        if (within && settledAt < 0.0) settledAt = t;
        if (t >= nextFill) {
            nextFill += 1.0;
            fill.push_back(status.asrcFillPct);
        }
    }
    const auto status = engine.instanceStatus(0);
    engine.stop();
    engine.setBridgeClock(nullptr);

    ASSERT_FALSE(fill.empty());
    const auto [low, high] = std::minmax_element(fill.begin(), fill.end());
    const std::size_t half = fill.size() / 2;
    double firstMean = 0.0, secondMean = 0.0;
    for (std::size_t i = 0; i < fill.size(); ++i) (i < half ? firstMean : secondMean) += fill[i];
    firstMean /= half;
    secondMean /= fill.size() - half;
    // The target: 2 x 836 pre-buffer samples of a 32768-sample ring; the level swings by up to
    // one block of each card around it.
    const double target = 100.0 * 1672 / 32768;
    const double swing = 100.0 * 2 * (kFrames + kFrames) / 32768;

    RecordProperty(std::string(c.name) + "_settle_s", std::to_string(settledAt));
    std::printf(
        "[ clocks   ] %s: true offset %+.1f ppm, drift figure %+.2f ppm, settled within "
        "20 ppm after %.1f s of card time; fill %.2f..%.2f %% (means %.3f, %.3f; target "
        "%.2f %%); output from %.3f s; worst sine residual %.2g over %zu windows\n",
        c.name, truePpm, status.asrcDriftPpm, settledAt, *low, *high, firstMean, secondMean, target,
        onset, watch.worstResidual(), watch.windows());

    EXPECT_EQ(status.xrunUnderflows, 0u);
    EXPECT_EQ(status.xrunOverflows, 0u);
    EXPECT_EQ(status.silencedBlocks, 0u);
    EXPECT_EQ(status.resyncCount, 0u);
    EXPECT_GE(settledAt, 0.0) << "the drift figure never settled";
    EXPECT_LT(settledAt, kSteadyFrom);
    EXPECT_NEAR(status.asrcDriftPpm, truePpm, 2.0);
    EXPECT_GT(*low, target - swing);
    EXPECT_LT(*high, target + swing);
    EXPECT_NEAR(firstMean, secondMean, 0.25);  // no walk of the level
    EXPECT_NEAR((firstMean + secondMean) / 2, target, 1.0);
    EXPECT_GT(watch.windows(), 1150u);
    EXPECT_LT(watch.worstResidual(), 1e-3);
    EXPECT_NEAR(watch.smallestAmplitude(), 0.5, 0.005);
}

INSTANTIATE_TEST_SUITE_P(VirtualCards, EngineSplitClocks,
                         ::testing::Values(ClockCase{"output_300ppm_faster_mono_mic", 1, -150.0,
                                                     150.0},
                                           ClockCase{"output_300ppm_slower", 2, 150.0, -150.0},
                                           ClockCase{"same_clock", 2, 0.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantorell::hushwarden
