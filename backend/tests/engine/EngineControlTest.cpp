// The engine's settings operations and its state documents, on virtual sound cards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "chain/FakeDfEngine.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "live/StageDocument.h"
#include "support/Eventually.h"
#include "support/FourCardFixture.h"
#include "support/LogCapture.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using test::LogCapture;

// Drives a HushwardenEngine through its setters and JSON documents on a virtual sound card back
// end, then checks the returned value, the stored configuration, the log text and the broadcast
// documents against each other. Audio moves when a test calls runCallback with a stream name, so a
// test decides which settings are in place before a block is processed. Sink gathers broadcasts
// across threads, and SlowDfFactory holds a model load open so that other calls can be timed
// against it. Setters and instanceStatus take zero-based indices, while stream names, log lines
// and result documents count instances from one.
Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// Collects what the engine broadcasts. The sink runs on the engine's sender thread, so a
// test waits (with a deadline) for what it expects to arrive.
struct Sink {
    // Bounds the wait, so a message that never comes shows up as a short list in the caller's
    // expectation and not as a hung test.
    static constexpr auto kDeadline = std::chrono::seconds(10);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> messages;
    // The returned callable captures this Sink by pointer, so the Sink has to be declared before
    // the engine that calls it and destroyed after it.
    HushwardenEngine::BroadcastSink callable() {
        return [this](const EngineEvent& e) {
            // Serialised before the lock is taken, so a waiting test is held up only for the push.
            std::string m = toJson(e);
            {
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back(std::move(m));
            }
            arrived.notify_all();
        };
    }
    // The first `n` messages other than meter ticks, once they are there (fewer after the
    // deadline).
    std::vector<std::string> documents(std::size_t n) {
        // Reading removes nothing: a later call counts from the first message again, so
        // documents(4) after types(3) returns the same three plus one more.
        std::unique_lock<std::mutex> lock(mutex);
        std::vector<std::string> out;
        // The predicate runs again at each wake-up and once more at the deadline, so it rebuilds
        // the list from scratch; without the clear, earlier messages would be counted twice.
        arrived.wait_for(lock, kDeadline, [&] {
            out.clear();
            for (const auto& m : messages) {
                // Ticks are left out because they would shift the positions at which tests expect
                // the documents.
                if (m.find("hushwarden.meters.tick") == std::string::npos) out.push_back(m);
            }
            return out.size() >= n;
        });
        if (out.size() > n) out.resize(n);
        return out;
    }
    // After a timeout this is shorter than `n`, so comparing it with a full expected list fails.
    std::vector<std::string> types(std::size_t n) {
        std::vector<std::string> out;
        for (const auto& m : documents(n)) {
            out.push_back(parseObject(m)->getValue<std::string>("type"));
        }
        return out;
    }
};

using EngineControlTest = testing::FourCardFixture;

TEST_F(EngineControlTest, BufferSizeAndResamplerModeAreBoundedAndNormalised) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(config(1), audio_);
    const struct {
        std::uint32_t asked, stored;
    } sizes[] = {{0, 32}, {10000, 8192}, {256, 256}, {31, 32}};
    // Out-of-range sizes are clamped, not refused: 0 and 31 both become 32, and 10000 becomes
    // 8192. The return value, the configuration and the log must all carry the clamped number, not
    // the one asked for.
    for (const auto& s : sizes) {
        EXPECT_EQ(engine.setBufferFrames(s.asked), s.stored);
        EXPECT_EQ(engine.currentConfig().bufferFrames, s.stored);
        EXPECT_TRUE(log.has("HushwardenEngine: buffer size -> " + std::to_string(s.stored) +
                            " frames requested"));
    }
    const struct {
        const char* asked;
        const char* stored;
    } modes[] = {{"ON", "on"}, {"split", "auto"}, {"Off", "off"}, {"auto", "auto"}};
    // Case is folded ("ON" is stored as "on"), and a word that is no mode, such as "split", falls
    // back to "auto".
    for (const auto& m : modes) {
        EXPECT_EQ(engine.setAsrcMode(m.asked), m.stored);
        EXPECT_EQ(engine.currentConfig().asrcMode, m.stored);
    }
}

TEST_F(EngineControlTest, InstanceCountIsBoundedAndRemovedInstancesComeBackUnchanged) {
    HushwardenEngine engine(config(3), audio_);
    engine.start();
    // Gives the two instances about to be removed settings of their own, so that coming back
    // unchanged can be told from coming back as the baseline.
    engine.setParam(1, "comp", "ratio", 7.0);
    engine.setDevice(2, true, "Realtek");
    const EngineConfig before = engine.currentConfig();

    // Zero is raised to one, so the first instance keeps running whatever count is asked for.
    EXPECT_EQ(engine.setInstanceCount(0), 1u);
    EXPECT_EQ(engine.instanceCount(), 1u);
    EXPECT_TRUE(engine.instanceStatus(0).running);
    EXPECT_FALSE(engine.instanceStatus(1).running);
    EXPECT_EQ(engine.setInstanceCount(3), 3u);
    const EngineConfig after = engine.currentConfig();
    // Whole records are compared, so a setting lost while the instance was parked would show even
    // if this test never touched it.
    EXPECT_EQ(after.instances[1], before.instances[1]);
    EXPECT_EQ(after.instances[2], before.instances[2]);
    EXPECT_TRUE(engine.instanceStatus(2).running);

    // Entries without parked settings take the baseline record.
    EXPECT_EQ(engine.setInstanceCount(9), 8u);
    // Nine is cut to eight. Index 7 has not existed before in this engine, so nothing is parked
    // for it.
    EXPECT_EQ(engine.currentConfig().instances[7], baselineInstanceConfig());
    engine.stop();
}

TEST_F(EngineControlTest, ChangingTheCountOpensAndClosesOnlyTheInstancesThatChange) {
    HushwardenEngine engine(config(2), audio_);
    engine.start();
    // A stream open publishes a fresh snapshot, so an unchanged count shows no reopen.
    const std::uint64_t snapshots[2] = {engine.instanceStatus(0).paramSnapshots,
                                        engine.instanceStatus(1).paramSnapshots};
    // Shared by the steps up and down: both original instances must still run, show the snapshot
    // count taken after start, and answer a callback on their one-based stream name.
    auto expectUntouched = [&] {
        for (std::uint32_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto status = engine.instanceStatus(i);
            EXPECT_TRUE(status.running);
            EXPECT_EQ(status.paramSnapshots, snapshots[i]);
            EXPECT_TRUE(audio_->runCallback("vantorell.hushwarden." + std::to_string(i + 1), 256));
        }
    };
    // Forgets the two opens made by start(), so the list below holds only what the count changes
    // cause.
    audio_->clearOpens();

    EXPECT_EQ(engine.setInstanceCount(3), 3u);
    const auto opens = audio_->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].options.streamName, "vantorell.hushwarden.3");
    EXPECT_TRUE(engine.instanceStatus(2).running);
    expectUntouched();

    EXPECT_EQ(engine.setInstanceCount(2), 2u);
    // Still the single open of instance 3 from the step before: shrinking must not reopen the
    // streams that stay.
    EXPECT_TRUE(audio_->opens().size() == 1u);  // nothing opened again
    for (const auto& stream : audio_->streams()) {
        EXPECT_NE(stream.streamName, "vantorell.hushwarden.3");
    }
    EXPECT_FALSE(audio_->runCallback("vantorell.hushwarden.3", 256));
    expectUntouched();
    engine.stop();
}

TEST_F(EngineControlTest, ADocumentReachesTheAudioThreadInOneSnapshot) {
    HushwardenEngine engine(config(1), audio_);
    engine.start();
    const struct {
        const char* what;
        bool preset;
        const char* json;
        std::uint64_t snapshots;
    } cases[] = {
        {"preset over the baseline", true,
         R"({"comp":{"ratio":2,"makeup_db":3},"agc_r128":{"enabled":false},)"
         R"("brickwall":{"lookahead_ms":3},"hushwarden":{"mix":0.5}})",
         1},
        {"document over several stages", false,
         R"({"comp":{"ratio":4},"expander":{"enabled":true,"hold_ms":80}})", 1},
        {"document that changes nothing", false, R"({"comp":{"ratio":4}})", 0},
        {"denoiser words only", false, R"({"hushwarden":{"mix":0.25,"enabled":false}})", 0},
        {"refused member only", false, R"({"comp":{"ratio":"x"}})", 0},
    };
    // The cases build on one another, so their order matters: "changes nothing" yields 0 snapshots
    // only because the case before it already set the ratio to 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = engine.instanceStatus(0).paramSnapshots;
        if (c.preset) {
            applyPresetJson(engine, 0, c.json);
        } else {
            // True means the document was taken as a whole. A member with an unusable value, like
            // the ratio "x", is skipped without turning the result false.
            EXPECT_TRUE(applyParamsJson(engine, 0, c.json));
        }
        // Counted as a difference, since opening the stream has already published a snapshot.
        EXPECT_EQ(engine.instanceStatus(0).paramSnapshots - before, c.snapshots);
    }
    const InstanceConfig after = engine.currentConfig().instances[0];
    // The later document's 4 replaces the preset's 2, while the make-up gain of 3 below survives
    // because no later document names it. In the same way the mix goes from 0.5 to 0.25.
    EXPECT_EQ(after.stages.comp.ratio, 4.0);
    EXPECT_EQ(after.stages.comp.makeupDb, 3.0);
    EXPECT_EQ(after.stages.brickwall.lookaheadMs, 3.0);
    EXPECT_TRUE(after.stages.expander.enabled);
    EXPECT_FALSE(after.stages.agc.enabled);
    EXPECT_EQ(after.mix, 0.25);
    EXPECT_FALSE(after.dfEnabled);

    // A document that fails half-way changes nothing.
    EXPECT_THROW(
        applyParamsJson(engine, 0, R"({"agc_r128":{"enabled":true},"comp":{"enabled":null}})"),
        Poco::Exception);
    // The preset had switched this stage off. The refused document turns it on in a valid member
    // beside the bad one, so applying members as they are read could leave it on here.
    EXPECT_FALSE(engine.currentConfig().instances[0].stages.agc.enabled);
    engine.stop();
}

// A model factory whose first handle creation blocks until the test releases it, counting the
// archive checks and the creations.
class SlowDfFactory final : public DfEngineFactory {
  public:
    // Checks and creates in one call. A load that used this for both of its handles would count
    // two archive checks where the test expects one.
    std::unique_ptr<DfEngine> create(const std::string& path, float attenLimDb) override {
        if (!archiveProblem(path).empty()) return nullptr;
        return createChecked(path, attenLimDb);
    }
    std::string archiveProblem(const std::string&) override {
        ++archiveChecks;
        return {};
    }
    std::unique_ptr<DfEngine> createChecked(const std::string&, float) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only the first creation blocks. The wait gives up the mutex, which lets waitEntered()
        // and release() get in meanwhile; later creations pass straight through.
        if (creations++ == 0) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        // An engine that cannot tell its delay: the load measures it on a first handle and
        // attaches a second, fresh one, both from the one checked archive.
        return std::make_unique<testing::FakeDfEngine>(testing::FakeDfSettings{.knowsDelay = false},
                                                       record);
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits on a flag, so a load that got there before this call is noticed too.
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    std::shared_ptr<testing::FakeDfRecord> record = std::make_shared<testing::FakeDfRecord>();
    // Atomic because archiveProblem() counts without taking the mutex.
    std::atomic<int> archiveChecks{0};
    int creations = 0;  // under mutex_

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(EngineControlTest, AModelLoadHoldsUpNoSnapshotSetterOrMeterTick) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side out of each other's directory.
    const fs::path models =
        fs::temp_directory_path() / ("hw-slow-models-" + std::to_string(::getpid()));
    fs::create_directories(models);
    // The content does not matter to the factory, whose archive check accepts any path.
    std::ofstream(models / "slow.tar.gz") << "archive";
    auto factory = std::make_shared<SlowDfFactory>();
    EngineConfig c = config(2);
    c.modelDir = models.string();
    c.instances[0].model = "slow";
    HushwardenEngine engine(c, audio_, factory);

    // Needs a thread of its own: start() does not return until the blocked creation is released
    // further down.
    auto starting = std::async(std::launch::async, [&] { engine.start(); });
    ASSERT_TRUE(factory->waitEntered());  // instance 1's load is under way and blocked

    const auto deadline = std::chrono::seconds(5);
    auto snapshot = std::async(std::launch::async, [&] { return toJson(engine.paramsSnapshot()); });
    auto setter = std::async(std::launch::async, [&] {
        engine.setParam(1, "comp", "ratio", 5.0);
        engine.setParam(0, "hushwarden", "atten_lim", 40.0);  // changed while its model loads
    });
    auto tick = std::async(std::launch::async, [&] { return toJson(engine.metersTick()); });
    // These are expectations, not assertions, so that release() is always reached. Returning early
    // would destroy the futures, and a future from std::async waits for its task, here a start()
    // still blocked in the factory.
    EXPECT_EQ(snapshot.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(setter.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(tick.wait_for(deadline), std::future_status::ready);

    factory->release();
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(engine.instanceStatus(0).modelLoaded, "slow");
    EXPECT_EQ(engine.currentConfig().instances[1].stages.comp.ratio, 5.0);
    // The handle attached follows the record as it is at install time.
    EXPECT_EQ(factory->record->lastAttenLim.load(), 40.0f);
    // One archive check for the load, two handles (delay probe and the one attached).
    EXPECT_EQ(factory->archiveChecks.load(), 1);
    // Read without the mutex, which is fine only because start() has finished by now.
    EXPECT_EQ(factory->creations, 2);
    engine.stop();
    fs::remove_all(models);
}

TEST_F(EngineControlTest, ChangingTheApiClearsDevicesAndReportsInOrder) {
    LogCapture log("hushwarden.engine");
    EngineConfig c = config(2);
    // A device name is set so that its clearing by the API change can be seen.
    c.instances[0].deviceIn = "Headset";
    Sink sink;  // outlives the engine, whose sender thread calls it
    HushwardenEngine engine(c, audio_);
    engine.setBroadcast(sink.callable());

    engine.setAudioApi("WASAPI");  // same API in another case: nothing at all
    EXPECT_EQ(engine.currentConfig().instances[0].deviceIn, "Headset");

    engine.setAudioApi("ASIO");
    EXPECT_EQ(engine.currentConfig().api, "asio");
    EXPECT_EQ(engine.currentConfig().instances[0].deviceIn, "");
    // The first document is the API result: the unchanged API sent nothing.
    const std::vector<std::string> expected = {"hushwarden.api.result", "hushwarden.devices.list",
                                               "hushwarden.params"};
    // The order is part of the check: the result comes first, then the new API's devices, then the
    // parameters with the device names cleared.
    EXPECT_EQ(sink.types(3), expected);
    EXPECT_EQ(sink.documents(1)[0], R"({"api":"asio","ok":true,"type":"hushwarden.api.result"})");
    EXPECT_TRUE(log.has("HushwardenEngine: audio API switched from 'wasapi' to 'asio'"));

    // Under ASIO one device serves both directions.
    engine.setDevice(0, false, "Headset");
    // The call named only the input side (false), yet the output follows.
    EXPECT_EQ(engine.currentConfig().instances[0].deviceOut, "Headset");
    // The three documents of the API change, then the one for the device.
    const std::vector<std::string> all = sink.documents(4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(
        all.back(),
        R"({"instance":1,"name":"Headset","ok":true,"side":"input","type":"hushwarden.device.result"})");
    EXPECT_TRUE(log.has("HushwardenEngine: instance 1 device input = 'Headset' (ok)"));
}

TEST_F(EngineControlTest, AFailedReopenIsReportedByTheDeviceResult) {
    LogCapture log("hushwarden.engine");
    Sink sink;  // outlives the engine, whose sender thread calls it
    HushwardenEngine engine(config(1), audio_);
    engine.setBroadcast(sink.callable());
    engine.start();
    // Armed after start(), so the first open succeeds and the reopen caused by setDevice is the
    // one that fails.
    audio_->failOpen(AudioError::DriverError, "device busy");
    // True selects the output side, and an empty name stands for the system default, as the log
    // line below spells out.
    engine.setDevice(0, true, "");
    const std::vector<std::string> documents = sink.documents(1);
    ASSERT_EQ(documents.size(), 1u);
    const auto result = parseObject(documents[0]);
    EXPECT_FALSE(result->getValue<bool>("ok"));
    EXPECT_EQ(result->getValue<std::string>("error"), "rtaudio openStream: device busy");
    EXPECT_TRUE(
        log.has("HushwardenEngine: instance 1 device output = '(system default)' "
                "(FAILED: rtaudio openStream: device busy)"));

    // An empty model name is a valid choice, reported as ok even though the device reopen has just
    // failed.
    engine.setModel(0, "");
    EXPECT_TRUE(log.has("DeepFilterNet: instance 1 model -> '(none -- pass-through)' (ok)"));
    engine.stop();
}

TEST_F(EngineControlTest, ChainOrderAndPresetsFollowTheBaseline) {
    HushwardenEngine engine(config(1), audio_);
    // The unknown name and the second "comp" are dropped, and the stages not mentioned are filled
    // in. The three names asked for keep their relative order, with "expander" and "desser" placed
    // between "agc" and "softclip".
    const std::vector<std::string> order =
        engine.setChainOrder(0, {"comp", "agc", "nonsense", "comp", "softclip"});
    const std::vector<std::string> expected = {"bandpass1", "hushwarden", "bandpass2",
                                               "comp",      "agc",        "expander",
                                               "desser",    "softclip",   "brickwall"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(engine.currentConfig().instances[0].chainOrder, expected);

    // Neither value is named by the preset below, so both must go back to the baseline; a preset
    // replaces the stages and is not merged into them.
    engine.setParam(0, "comp", "ratio", 9.0);
    engine.setParam(0, "expander", "hold_ms", 900.0);
    engine.setBypass(0, false);
    applyPresetJson(engine, 0,
                    R"({"agc_r128":{"enabled":false},"bypassed":true,"comp":{"knee_db":3}})");
    const InstanceConfig after = engine.currentConfig().instances[0];
    InstanceConfig wanted = baselineInstanceConfig();
    wanted.stages.agc.enabled = false;
    wanted.stages.comp.kneeDb = 3.0;
    EXPECT_EQ(after.stages, wanted.stages);
    EXPECT_TRUE(after.dfEnabled);
    EXPECT_FALSE(after.bypass);  // a top-level "bypassed" is not a stage

    // Three kinds of bad input: valid JSON that is no object returns false, while malformed text
    // and a null switch throw.
    EXPECT_FALSE(applyParamsJson(engine, 0, "[1,2]"));
    EXPECT_THROW(applyParamsJson(engine, 0, "{nope"), Poco::Exception);
    EXPECT_THROW(applyParamsJson(engine, 0, R"({"comp":{"enabled":null}})"), Poco::Exception);
    // An index beyond the list gives an empty document, not an error.
    EXPECT_EQ(toJson(engine.presetParams(99)), "{}");
}

TEST_F(EngineControlTest, AParameterChangedWhileAudioRunsIsHeardInTheNextBlock) {
    EngineConfig c = config(1);
    c.instances[0].stages.comp.thresholdDb = 0.0;
    c.instances[0].stages.comp.ratio = 1.0;  // no reduction: only the make-up gain acts
    HushwardenEngine engine(c, audio_);
    engine.start();
    const std::vector<float> input(256, 0.1f);
    const auto before = audio_->runCallback("vantorell.hushwarden.1", 256, 0, input);
    ASSERT_TRUE(before);
    // The last sample of the block is compared here and below, so a change has the whole block in
    // which to take effect.
    EXPECT_FLOAT_EQ(before->back(), 0.1f);

    engine.setStageEnabled(0, "comp", true);
    engine.setParam(0, "comp", "makeup_db", 6.0);
    const auto after = audio_->runCallback("vantorell.hushwarden.1", 256, 0, input);
    ASSERT_TRUE(after);
    // 6 dB is a factor of 10^(6/20), about 1.995, so 0.1 comes out near 0.1995.
    EXPECT_NEAR(after->back(), 0.1f * std::pow(10.0f, 6.0f / 20.0f), 1e-3);
    engine.stop();
}

// Plays `seconds` of a 1 kHz sine at `amplitude` into instance 1 (mono input), in 256-frame
// blocks.
void play(VirtualAudioBackend& audio, double amplitude, double seconds) {
    std::vector<float> block(256);
    // Runs on across blocks to keep the sine's phase continuous; restarting it in each block would
    // add clicks.
    std::size_t n = 0;
    // Whole blocks only, a remainder is dropped: 2 seconds make 96000 / 256 = 375 blocks.
    const auto blocks = static_cast<int>(seconds * 48000.0 / 256.0);
    for (int b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < 256; ++i, ++n) {
            block[i] = static_cast<float>(amplitude *
                                          std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0));
        }
        ASSERT_TRUE(audio.runCallback("vantorell.hushwarden.1", 256, 0, block));
    }
}

// Reads the value from the meter document, so the tests also cover the way it is published. Lane 0
// is the first instance.
double integratedIn(HushwardenEngine& engine) {
    return parseObject(toJson(engine.metersTick()))
        ->getArray("lanes")
        ->getObject(0)
        ->getValue<double>("in_integrated");
}

TEST_F(EngineControlTest, ResetLoudnessRestartsTheIntegratedMeasurement) {
    HushwardenEngine engine(config(1), audio_);
    engine.start();
    play(*audio_, 0.5, 2.0);
    const double loud = integratedIn(engine);
    ASSERT_GT(loud, -20.0);

    // Without a reset the quieter part is gated out of the integrated loudness.
    play(*audio_, 0.05, 2.0);
    // The quiet part lies 20 dB down. With equal lengths the ungated mean is about 3 dB below the
    // loud part and the relative gate 10 below that, so at -20 the quiet blocks fall under the
    // gate near -13.
    EXPECT_NEAR(integratedIn(engine), loud, 0.5);

    engine.resetLoudness(0);
    play(*audio_, 0.05, 2.0);
    // With the loud part forgotten, only the quiet sine counts: 20 * log10(0.05 / 0.5) = -20 dB
    // against the first reading.
    EXPECT_NEAR(integratedIn(engine), loud - 20.0, 0.5);

    // A closed instance starts over at once.
    engine.stop();
    engine.resetLoudness(0);
    // No callback runs after stop(), so the reset cannot wait for the audio thread; -120 is the
    // reading with nothing measured.
    EXPECT_EQ(integratedIn(engine), -120.0);
    engine.resetLoudness(7);  // beyond the list: nothing
}

}  // namespace
}  // namespace vantorell::hushwarden
