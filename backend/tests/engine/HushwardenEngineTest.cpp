/*
 * Drives a whole engine on virtual sound cards and checks what it streams, logs and reports when
 * opens, callbacks, cards or the denoiser fail. A test arranges the cards and the config, starts
 * the engine, then plays the driver itself by calling runCallback() with the stream's name.
 * Recovery runs on the engine's monitor thread, so those tests move a simulated clock and then
 * wait for a status, a log line or a finished monitor pass before they judge the result. The clock
 * is attached before start(), and the backend is shared with the engine so that cards and failures
 * can change under a running instance.
 */
#include "engine/HushwardenEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "chain/FakeDfEngine.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SimulatedClock.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

using test::eventually;
using test::SimulatedClock;

// Nanoseconds in a millisecond, the unit of the engine clock: 1500 * kMs is the 1.5 s stall limit.
constexpr std::int64_t kMs = 1'000'000;

// Waits until the monitor has run at least one whole pass after this call: the second meter
// tick posted from now on comes from a pass that started after the first. Needs a sink.
bool monitorPassed(HushwardenEngine& engine) {
    const std::uint64_t posted = engine.broadcastStats().posted;
    return eventually([&] { return engine.broadcastStats().posted >= posted + 2; });
}

// Builds a card from its channel counts; 0 in one direction makes it capture-only or
// playback-only. Fields not set here keep the defaults of VirtualCard.
VirtualCard card(const char* name, std::uint32_t in, std::uint32_t out, bool defIn = false,
                 bool defOut = false) {
    VirtualCard c;
    c.name = name;
    c.inputChannels = in;
    c.outputChannels = out;
    c.isDefaultInput = defIn;
    c.isDefaultOutput = defOut;
    return c;
}

// The denoiser switch is off in every instance, but that does not keep an open from looking up and
// loading a model: the load failure test below sets only a model name and still gets the loader's
// log lines.
EngineConfig configWith(std::size_t instances) {
    EngineConfig config;
    config.instances.assign(instances, InstanceConfig{});
    for (auto& instance : config.instances) instance.dfEnabled = false;
    return config;
}

// A microphone and speakers that count as one sound card, since the "2- " in front of the second
// card's name does not make it a different one. Instances therefore open as one duplex stream
// named "vantorell.hushwarden.N", not as a split pair.
class EngineTest : public ::testing::Test {
  protected:
    // Replaces the backend as a whole, so a test can call it again to drop removed cards and armed
    // failures.
    void SetUp() override {
        audio_ = std::make_shared<VirtualAudioBackend>();
        audio_->addCard(card("Microphone (USB Audio)", 2, 0, true, false));
        audio_->addCard(card("Speakers (2- USB Audio)", 0, 4, false, true));
    }

    // Shared with the engine under test: blocks are pushed through it, and cards come and go,
    // while the engine holds it.
    std::shared_ptr<VirtualAudioBackend> audio_;
};

// Follows known samples from the interleaved input through the mono mix and the chain to both
// output channels, after checking how the two streams were opened.
TEST_F(EngineTest, DuplexInstancesStreamTheMonoSumToEveryOutputChannel) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configWith(2), audio_);
    engine.start();
    ASSERT_TRUE(engine.started());
    EXPECT_TRUE(
        log.has("HushwardenEngine: 2 of 2 instance(s) streaming (api=wasapi, sr=48000, "
                "exclusive=no)"));
    EXPECT_TRUE(
        log.has("HushwardenEngine: instance 1 streaming -- in 2 ch -> mono -> out 2 ch, "
                "frames=256, sr=48000, model='(none)', duplex"));
    EXPECT_TRUE(
        log.has("HushwardenEngine: instance 1 input = 'Microphone (USB Audio)' (system "
                "default, id="));

    const auto opens = audio_->opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].options.streamName, "vantorell.hushwarden.1");
    EXPECT_EQ(opens[1].options.streamName, "vantorell.hushwarden.2");
    EXPECT_TRUE(opens[0].options.scheduleRealtime);
    EXPECT_FALSE(opens[0].options.hogDevice);
    ASSERT_TRUE(opens[0].output && opens[0].input);
    EXPECT_EQ(opens[0].output->channels, 2u);  // a 4-channel card is opened with 2
    EXPECT_EQ(opens[0].input->channels, 2u);
    EXPECT_EQ(opens[0].sampleRate, 48000u);
    EXPECT_EQ(opens[0].requestedFrames, 256u);

    // Four stereo frames whose channel means are (1.0 + 0.5) / 2 = 0.75, then 0, 0 and 0. One
    // frame alone carries signal, and the opposite samples of the second and fourth frames show
    // that the channels are averaged.
    const std::vector<float> input = {1.0f, 0.5f, -0.25f, 0.25f, 0.0f, 0.0f, 0.5f, -0.5f};
    const auto output = audio_->runCallback("vantorell.hushwarden.2", 4, 0, input);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 8u);
    // The input meter sees the mono mix, so its peak is 0.75 (about -2.5 dB) and not the 1.0 of
    // the left channel. It is read before the silent block below goes in.
    EXPECT_NEAR(engine.instanceStatus(1).meters.inPeakDb, 20.0 * std::log10(0.75), 1e-4);
    // The chain's output limiter delays by its look-ahead plus 12 samples (84 at 48 kHz with
    // the default 1.5 ms), on or off: the four frames come out of a later block of silence.
    constexpr std::uint32_t kChainDelay = 84;
    // The first block produced output frames 0 to 3, so this one covers frames 4 to 87. With a
    // delay of 84 the four input frames come out as frames 84 to 87, the last eight samples of the
    // block.
    const auto later = audio_->runCallback("vantorell.hushwarden.2", kChainDelay, 0, {});
    ASSERT_TRUE(later);
    const std::vector<float> tail(later->end() - 8, later->end());
    // The comparison is exact: the idle chain has to pass the mono samples on unchanged, the same
    // value in both channels.
    const std::vector<float> expected = {0.75f, 0.75f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(tail, expected);

    const auto status = engine.instanceStatus(1);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.inChannels, 2u);
    EXPECT_EQ(status.outChannels, 2u);
    EXPECT_NEAR(status.meters.outPeakDb, 20.0 * std::log10(0.75), 1e-4);

    engine.stop();
    EXPECT_TRUE(log.has("HushwardenEngine: stopped"));
    EXPECT_FALSE(engine.instanceStatus(0).running);
    // Accepts either outcome of a stop: the stream objects are gone, or the first one is still
    // there but closed.
    EXPECT_TRUE(audio_->streams().empty() || !audio_->streams().front().open);
}

// Each case breaks one step of the open, from creating the audio object to starting the stream,
// and expects that step's error text. Where the driver gives no text, the message carries the
// error number instead, 10 for SystemError.
TEST_F(EngineTest, OpenFailuresLeaveTheInstanceClosedWithItsError) {
    // An empty lastError marks a case in which the open has to succeed despite the arrangement.
    struct Case {
        const char* name;
        std::function<void(VirtualAudioBackend&, InstanceConfig&)> arrange;
        const char* lastError;
    };
    const Case cases[] = {
        {"construction",
         [](VirtualAudioBackend& a, InstanceConfig&) { a.failCreate("driver gone"); },
         "rtaudio init: driver gone"},
        {"no devices",
         [](VirtualAudioBackend& a, InstanceConfig&) {
             a.removeCard("Microphone (USB Audio)");
             a.removeCard("Speakers (2- USB Audio)");
         },
         "no audio devices available"},
        {"output as input",
         [](VirtualAudioBackend& a, InstanceConfig& c) {
             a.removeCard("Microphone (USB Audio)");
             a.addCard(card("Line (Other)", 1, 0));
             c.deviceIn = "Speakers";  // no capture endpoint on that card: default input
         },
         ""},
        {"open error",
         [](VirtualAudioBackend& a, InstanceConfig&) {
             a.failOpen(AudioError::DriverError, "device busy");
         },
         "rtaudio openStream: device busy"},
        {"open error without text",
         [](VirtualAudioBackend& a, InstanceConfig&) { a.failOpen(AudioError::SystemError, ""); },
         "rtaudio openStream: error code 10"},
        {"start error",
         [](VirtualAudioBackend& a, InstanceConfig&) {
             a.failStart(AudioError::SystemError, "cannot start");
         },
         "rtaudio startStream: cannot start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already run this once for the test; running it for each case keeps one
        // case's missing cards and armed failures out of the next.
        SetUp();
        EngineConfig config = configWith(1);
        // Done before the engine is built, because a case may edit the instance's config as well
        // as the backend.
        c.arrange(*audio_, config.instances[0]);
        LogCapture log("hushwarden.engine");
        HushwardenEngine engine(config, audio_);
        engine.start();
        EXPECT_TRUE(engine.started());  // zero successes still count as started
        const auto status = engine.instanceStatus(0);
        EXPECT_EQ(status.lastError, c.lastError);
        // For these cases an error text and a running stream exclude each other. That is no
        // general rule: an instance whose model has the wrong sample rate streams with an error
        // text.
        EXPECT_EQ(status.running, std::string(c.lastError).empty());
        if (!std::string(c.lastError).empty()) {
            EXPECT_TRUE(log.has(std::string("HushwardenEngine: instance 1 -- ") + c.lastError));
            EXPECT_TRUE(log.has("HushwardenEngine: 0 of 1 instance(s) streaming"));
        }
    }
}

// The single card is marked as default for both directions though it has channels in only one. The
// device is therefore found, and the open fails on its channel count instead of on a missing
// device.
TEST(EngineOpen, CapturelessAndPlaybacklessDevicesFailTheOpen) {
    const struct {
        VirtualCard only;
        const char* lastError;
    } cases[] = {
        {card("Only Speakers", 0, 2, true, true), "capture device has no input channels"},
        {card("Only Mic", 1, 0, true, true), "playback device has no output channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.only.name);
        auto audio = std::make_shared<VirtualAudioBackend>();
        audio->addCard(c.only);
        HushwardenEngine engine(configWith(1), audio);
        engine.start();
        EXPECT_EQ(engine.instanceStatus(0).lastError, c.lastError);
    }
}

// Checks the length of the streak, what breaks it, that both kinds of xrun feed it, and the exact
// edge of the hold-off between two recoveries.
TEST_F(EngineTest, TwentyXrunCallbacksInARowTriggerOneRecoveryAndTheHoldOffDropsTheNext) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configWith(1), audio_);
    SimulatedClock clock(engine);
    engine.setBroadcast([](const EngineEvent&) {});
    engine.start();
    const std::string stream = "vantorell.hushwarden.1";
    // Time moves in steps the stall limit allows, each followed by a clean callback, so that
    // only the xruns can trigger anything.
    const auto pass = [&](std::int64_t ns) {
        // A wait of 5 s less 1 ns becomes four steps of 1 s and one of 999,999,999 ns. No gap
        // between callbacks reaches 1.5 s, so the stall check stays quiet.
        for (; ns > 0; ns -= 1000 * kMs) {
            clock.advance(std::min<std::int64_t>(ns, 1000 * kMs));
            ASSERT_TRUE(audio_->runCallback(stream, 64, 0));
        }
    };

    // A clean callback after 19 xruns resets the streak.
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(audio_->runCallback(stream, 64, kStatusOutputUnderflow));
    ASSERT_TRUE(audio_->runCallback(stream, 64, 0));
    // Overflows after underflows, again one short of the limit: if the clean callback had not
    // reset the streak, it would stand at 38 by now.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(audio_->runCallback(stream, 64, kStatusInputOverflow));
    EXPECT_FALSE(engine.instanceStatus(0).sustainedXruns);
    // The twentieth callback in a row carries both flags. It completes the streak and adds one to
    // each total, which makes 19 + 1 = 20 underflows and 20 overflows.
    ASSERT_TRUE(audio_->runCallback(stream, 64, kStatusOutputUnderflow | kStatusInputOverflow));
    EXPECT_TRUE(engine.instanceStatus(0).sustainedXruns);

    // The reopen happens on the monitor thread, so the count is waited for.
    ASSERT_TRUE(eventually([&] { return engine.instanceStatus(0).resyncCount == 1; }))
        << log.text();
    EXPECT_TRUE(
        log.has("HushwardenEngine: Auto-recovery resync triggered for instance 1 "
                "(sustained xruns/buffer drift). Reopening stream..."));
    EXPECT_TRUE(log.has("HushwardenEngine: Instance 1 resynced successfully (total resyncs: 1)."));
    auto status = engine.instanceStatus(0);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.xrunUnderflows, 20u);  // totals survive the reopen
    EXPECT_EQ(status.xrunOverflows, 20u);

    // Up to 1 ns short of the 5 s hold-off a new run of xruns is dropped at the next tick.
    pass(5000 * kMs - 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(audio_->runCallback(stream, 64, kStatusOutputUnderflow));
    // (The monitor may already have dropped the run: the flag is only waited for to clear.)
    EXPECT_EQ(engine.instanceStatus(0).xrunUnderflows, 40u);
    // A cleared flag with an unchanged resync count shows that the run was discarded, not kept
    // until the hold-off ends. Otherwise the recovery would follow as soon as time reached 5 s.
    ASSERT_TRUE(eventually([&] { return !engine.instanceStatus(0).sustainedXruns; }));
    EXPECT_EQ(engine.instanceStatus(0).resyncCount, 1u);
    EXPECT_EQ(log.count("Auto-recovery resync triggered"), 1);

    // From 5 s on, the next run recovers again.
    pass(1);
    // Time now stands at exactly 5 s after the recovery, so the limit itself already allows the
    // next one.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(audio_->runCallback(stream, 64, kStatusOutputUnderflow));
    ASSERT_TRUE(eventually([&] { return engine.instanceStatus(0).resyncCount == 2; }))
        << log.text();
    EXPECT_EQ(log.count("(sustained xruns/buffer drift). Reopening stream..."), 2);
    // Proves that both recoveries came from xruns and that the stepped clock never caused a stall.
    EXPECT_EQ(log.count("callback stall"), 0);
}

// Pins both time limits to the nanosecond: a stall needs more than 1.5 s, while the hold-off is
// over at exactly 5 s.
TEST_F(EngineTest, AStalledStreamIsReopenedAndAFailedReopenIsReported) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configWith(1), audio_);
    SimulatedClock clock(engine);
    // The sink does nothing, but there has to be one: monitorPassed() counts posted meter ticks.
    engine.setBroadcast([](const EngineEvent&) {});
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running);

    // No callbacks: 1.5 s after the open's stamp is not yet a stall, 1 ns more is.
    clock.advance(1500 * kMs);
    // That no recovery was logged means something only once the monitor has judged the new time,
    // hence the wait for a whole pass before counting.
    ASSERT_TRUE(monitorPassed(engine));
    EXPECT_EQ(log.count("Auto-recovery resync triggered"), 0);
    clock.advance(1);
    ASSERT_TRUE(
        log.waitFor("HushwardenEngine: Auto-recovery resync triggered for instance 1 "
                    "(callback stall > 1.5s). Reopening stream..."))
        << log.text();
    ASSERT_TRUE(eventually([&] { return engine.instanceStatus(0).resyncCount == 1; }));
    EXPECT_TRUE(engine.instanceStatus(0).running);
    EXPECT_TRUE(log.has("HushwardenEngine: Instance 1 resynced successfully (total resyncs: 1)."));

    // The card is gone now and the stall lasts; inside the 5 s hold-off nothing is reopened.
    audio_->removeCard("Microphone (USB Audio)");
    audio_->removeCard("Speakers (2- USB Audio)");
    // Far beyond the 1.5 s stall limit, so the hold-off alone keeps the monitor from reopening
    // here.
    clock.advance(5000 * kMs - 1);
    ASSERT_TRUE(monitorPassed(engine));
    EXPECT_EQ(log.count("Auto-recovery resync triggered"), 1);
    // Removing the cards does not by itself close the instance; the engine learns of it when it
    // tries to reopen.
    EXPECT_TRUE(engine.instanceStatus(0).running);

    // At 5 s the next recovery runs, fails, and leaves the instance closed.
    clock.advance(1);
    ASSERT_TRUE(
        log.waitFor("HushwardenEngine: Instance 1 auto-recovery reopen failed: no audio "
                    "devices available"))
        << log.text();
    const auto status = engine.instanceStatus(0);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.lastError, "no audio devices available");
    // Only successful reopens are counted: two recoveries were triggered by now, and the second
    // one failed.
    EXPECT_EQ(status.resyncCount, 1u);
    EXPECT_EQ(log.count("Auto-recovery resync triggered"), 2);

    // A closed instance is left alone: no retry however long it stays closed.
    clock.advance(60'000 * kMs);
    ASSERT_TRUE(monitorPassed(engine));
    // This counts the trigger line alone. Retries after a failed recovery do not log it again, as
    // the next test shows, where it stays at 1 through eleven retries.
    EXPECT_EQ(log.count("Auto-recovery resync triggered"), 2);
}

// A recovery whose reopen keeps failing is retried after every hold-off; each failure is
// logged once per change of its text, not at every retry.
TEST_F(EngineTest, ARetriedRecoveryLogsEachFailureOncePerChangeOfText) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configWith(1), audio_);
    SimulatedClock clock(engine);
    engine.setBroadcast([](const EngineEvent&) {});
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running);

    audio_->removeCard("Microphone (USB Audio)");
    audio_->removeCard("Speakers (2- USB Audio)");
    clock.advance(1500 * kMs + 1);  // a stall: recovered, and the reopen fails
    ASSERT_TRUE(
        log.waitFor("HushwardenEngine: Instance 1 auto-recovery reopen failed: no audio "
                    "devices available"))
        << log.text();
    const auto retry = [&] {
        // One whole hold-off per call makes exactly one further attempt due.
        clock.advance(HushwardenEngine::kResyncHoldOffNs);
        // Without this wait several advances could fall into one monitor pass, and fewer retries
        // would run than the test counts on.
        ASSERT_TRUE(monitorPassed(engine));
    };
    // The audio server goes away for four retries, then comes back still without the cards.
    audio_->failCreate("audio server gone", 4);
    // Uses up the four armed failures, one for each retry, so the attempts after them reach the
    // device list again.
    for (int i = 0; i < 4; ++i) retry();
    ASSERT_TRUE(log.waitFor("HushwardenEngine: instance 1 -- rtaudio init: audio server gone"));
    for (int i = 0; i < 6; ++i) retry();
    // Waits for the second line with this text; the first came from the failed recovery at the
    // start.
    ASSERT_TRUE(log.waitFor("HushwardenEngine: instance 1 -- no audio devices available", 2));

    // Eleven attempts have failed by now: one without devices, four without the server, six
    // without devices. The text changed twice, so three failures are logged, each with an open
    // line and a recovery line.
    EXPECT_EQ(log.count("HushwardenEngine: instance 1 -- rtaudio init: audio server gone"), 1);
    EXPECT_EQ(log.count("HushwardenEngine: instance 1 -- no audio devices available"), 2);
    EXPECT_EQ(log.count("auto-recovery reopen failed: rtaudio init: audio server gone"), 1);
    EXPECT_EQ(log.count("auto-recovery reopen failed: no audio devices available"), 2);
    EXPECT_FALSE(engine.instanceStatus(0).running);

    // The cards come back: the next retry brings the instance back.
    audio_->addCard(card("Microphone (USB Audio)", 2, 0, true, false));
    audio_->addCard(card("Speakers (2- USB Audio)", 0, 4, false, true));
    retry();
    ASSERT_TRUE(eventually([&] { return engine.instanceStatus(0).running; })) << log.text();
    EXPECT_EQ(log.count("Auto-recovery resync triggered"), 1);
}

// With no DeepFilterNet engine at all (the runtime was asked for and is missing; the host says
// so once), an open with a model runs pass-through without a denoiser line of its own.
TEST_F(EngineTest, WithoutADenoiserEngineOpensLogNoDenoiserLine) {
    // The process id keeps test processes running at the same time apart, and the differing
    // prefixes do the same for the tests of this file.
    const fs::path models =
        fs::temp_directory_path() / ("hw-models3-" + std::to_string(::getpid()));
    fs::create_directories(models);
    // The archive exists, so that the only thing the instances lack is an engine to run it.
    std::ofstream(models / "standard.tar.gz") << "x";
    EngineConfig config = configWith(2);
    config.modelDir = models.string();
    for (auto& instance : config.instances) instance.model = "standard";

    LogCapture log("hushwarden.engine");
    // The third argument is the denoiser factory; null stands for the missing runtime.
    HushwardenEngine engine(config, audio_, nullptr);
    engine.start();
    // A later open has to be as quiet as the first, so the log count below covers three opens: two
    // from start() and this one.
    ASSERT_TRUE(engine.reopenInstance(0));
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto status = engine.instanceStatus(i);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.modelLoaded, "");
        EXPECT_EQ(status.lastError, "");
    }
    EXPECT_EQ(log.count("DeepFilterNet"), 0) << log.text();
    engine.stop();
    fs::remove_all(models);
}

// The engine reports failure by value: a failed hop plays silence on the processed path, the
// stream goes on, no block is silenced and nothing reaches the callback's exception path.
TEST_F(EngineTest, AFailingDenoiserFrameNeitherSilencesTheBlockNorStopsTheStream) {
    const fs::path models = fs::temp_directory_path() / ("hw-models-" + std::to_string(::getpid()));
    fs::create_directories(models);
    // The file only has to exist under the model's name; the fake factory makes its engine without
    // a usable archive.
    std::ofstream(models / "fake.tar.gz") << "not a real archive";

    testing::FakeDfSettings settings;
    // As long as the blocks pushed below, so every callback brings one full hop.
    settings.hopSamples = 64;
    settings.delaySamples = 0;
    auto factory = std::make_shared<testing::FakeDfEngineFactory>(settings);
    EngineConfig config = configWith(1);
    config.modelDir = models.string();
    config.instances[0].model = "fake";
    // Needed because configWith() switches the denoiser off, and this test wants frames to reach
    // it.
    config.instances[0].dfEnabled = true;

    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(config, audio_, factory);
    engine.start();
    ASSERT_EQ(engine.instanceStatus(0).modelLoaded, "fake");

    // Set after the start, so that creating the engine succeeds and only the processing fails.
    factory->record->failOnProcess.store(true);
    const std::vector<float> loud(2 * 64, 0.5f);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(audio_->runCallback("vantorell.hushwarden.1", 64, 0, loud));
    }
    // Ten blocks make ten hops. Waiting for five of them ensures that the failure has really been
    // hit before the switch is cleared.
    ASSERT_TRUE(eventually([&] { return factory->record->frames.load() >= 5; }));
    factory->record->failOnProcess.store(false);
    // One more block after the failures shows that the callback still accepts audio.
    ASSERT_TRUE(audio_->runCallback("vantorell.hushwarden.1", 64, 0, loud));
    const auto status = engine.instanceStatus(0);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.silencedBlocks, 0u);
    engine.stop();
    // Counted after stop(), so a line logged while closing would show up too.
    EXPECT_EQ(log.count("audio block(s) silenced"), 0);
    fs::remove_all(models);
}

// Three ways to end up without a denoiser: no archive, an engine that cannot be created, and a
// model made for another sample rate. In each the instance streams with no model loaded.
TEST_F(EngineTest, DenoiserLoadFailuresFallBackToPassThrough) {
    const fs::path models =
        fs::temp_directory_path() / ("hw-models2-" + std::to_string(::getpid()));
    fs::create_directories(models);
    std::ofstream(models / "broken.tar.gz") << "x";
    auto factory = std::make_shared<testing::FakeDfEngineFactory>();
    factory->failCreate.store(true);

    testing::FakeDfSettings at44k;
    at44k.modelRateHz = 44100;
    auto otherRate = std::make_shared<testing::FakeDfEngineFactory>(at44k);
    std::ofstream(models / "at44k.tar.gz") << "x";

    // Only the rate mismatch also appears in the instance's error text; the other two are found in
    // the log alone.
    const struct {
        const char* model;
        std::shared_ptr<testing::FakeDfEngineFactory> factory;
        const char* line;
        const char* error;  // the instance's error text while it streams
    } cases[] = {
        {"missing", factory, "DeepFilterNet: instance 1 -- model 'missing' not found in ", ""},
        {"broken", factory, "DeepFilterNet: df_create failed for instance 1 ('", ""},
        {"at44k", otherRate,
         "DeepFilterNet: instance 1 -- model 'at44k' is made for 44100 Hz but the stream runs at "
         "48000 Hz -- instance runs pass-through",
         "denoiser off: model 'at44k' is made for 44100 Hz but the stream runs at 48000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // A new config and engine for each case, so no model or error text carries over.
        EngineConfig config = configWith(1);
        config.modelDir = models.string();
        config.instances[0].model = c.model;
        LogCapture log("hushwarden.engine");
        HushwardenEngine engine(config, audio_, c.factory);
        engine.start();
        const auto status = engine.instanceStatus(0);
        EXPECT_TRUE(status.running);  // the stream starts anyway
        EXPECT_EQ(status.modelLoaded, "");
        EXPECT_EQ(status.lastError, c.error);
        EXPECT_TRUE(log.has(c.line)) << log.text();
    }
    fs::remove_all(models);
}

// Index 5 does not exist in an engine with one instance. The setters have to ignore it, and its
// status comes back with an empty error.
TEST_F(EngineTest, IndicesBeyondTheListAreIgnoredAndStartStopAreIdempotent) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(configWith(1), audio_);
    engine.setParam(5, "comp", "ratio", 4.0);
    engine.setStageEnabled(5, "comp", true);
    engine.setBypass(5, true);
    engine.setChainOrder(5, {"comp"});
    float out[4] = {9, 9, 9, 9};
    const float in[4] = {1, 1, 1, 1};
    // Two channels in, two out, two frames, which fills the four-sample arrays exactly. The 9 that
    // stays in the output shows that an unknown index leaves the buffer untouched, not even
    // silenced.
    engine.processBlock(5, in, 2, out, 2, 2);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(engine.instanceStatus(5).lastError, "");

    engine.stop();  // not started: nothing
    EXPECT_FALSE(log.has("HushwardenEngine: stopped"));
    engine.start();
    // The second start must neither log a summary nor open a stream again; both counts below stay
    // at 1.
    engine.start();
    EXPECT_EQ(log.count("instance(s) streaming"), 1);
    EXPECT_EQ(audio_->opens().size(), 1u);
}

// An empty list becomes one instance and twelve become eight, while three, inside the range, stay
// three. The clamp happens in the constructor, as none of these engines is started.
TEST(EngineConstruction, ClampsTheInstanceListToOneToEight) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    EngineConfig none;
    none.instances.clear();
    EXPECT_EQ(HushwardenEngine(none, audio).instanceCount(), 1u);
    EXPECT_EQ(HushwardenEngine(configWith(12), audio).instanceCount(), 8u);
    EXPECT_EQ(HushwardenEngine(configWith(3), audio).instanceCount(), 3u);
}

}  // namespace
}  // namespace vantorell::hushwarden
