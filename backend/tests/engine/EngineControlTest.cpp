// The engine's settings operations and its state documents, on virtual sound cards.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/VirtualAudio.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using test::LogCapture;

Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

VirtualCard card(const char* name, std::uint32_t in, std::uint32_t out) {
    VirtualCard c;
    c.name = name;
    c.inputChannels = in;
    c.outputChannels = out;
    return c;
}

// Collects what the engine broadcasts.
struct Sink {
    std::mutex mutex;
    std::vector<std::string> messages;
    HushwardenEngine::BroadcastSink callable() {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(m);
        };
    }
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(parseObject(m)->getValue<std::string>("type"));
        return out;
    }
};

class EngineControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio_ = std::make_shared<VirtualAudioBackend>();
        audio_->addCard(card("Headset (USB Audio)", 1, 2));
        audio_->addCard(card("Default Device", 2, 2));
        audio_->addCard(card("PulseAudio Sound Server", 2, 2));
        audio_->addCard(card("Speakers (Realtek Audio)", 0, 2));
    }
    EngineConfig config(std::size_t instances) {
        EngineConfig c;
        c.instances.assign(instances, InstanceConfig{});
        return c;
    }
    std::shared_ptr<VirtualAudioBackend> audio_;
};

TEST_F(EngineControlTest, BufferSizeAndResamplerModeAreBoundedAndNormalised) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(config(1), audio_);
    const struct {
        std::uint32_t asked, stored;
    } sizes[] = {{0, 32}, {10000, 8192}, {256, 256}, {31, 32}};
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
    for (const auto& m : modes) {
        EXPECT_EQ(engine.setAsrcMode(m.asked), m.stored);
        EXPECT_EQ(engine.currentConfig().asrcMode, m.stored);
    }
}

TEST_F(EngineControlTest, InstanceCountIsBoundedAndRemovedInstancesComeBackUnchanged) {
    HushwardenEngine engine(config(3), audio_);
    engine.start();
    engine.setParam(1, "comp", "ratio", 7.0);
    engine.setDevice(2, true, "Realtek");
    const EngineConfig before = engine.currentConfig();

    EXPECT_EQ(engine.setInstanceCount(0), 1u);
    EXPECT_EQ(engine.instanceCount(), 1u);
    EXPECT_TRUE(engine.instanceStatus(0).running);
    EXPECT_FALSE(engine.instanceStatus(1).running);
    EXPECT_EQ(engine.setInstanceCount(3), 3u);
    const EngineConfig after = engine.currentConfig();
    EXPECT_EQ(after.instances[1], before.instances[1]);
    EXPECT_EQ(after.instances[2], before.instances[2]);
    EXPECT_TRUE(engine.instanceStatus(2).running);

    // Entries without parked settings take the baseline record.
    EXPECT_EQ(engine.setInstanceCount(9), 8u);
    EXPECT_EQ(engine.currentConfig().instances[7], baselineInstanceConfig());
    engine.stop();
}

TEST_F(EngineControlTest, ChangingTheApiClearsDevicesAndReportsInOrder) {
    LogCapture log("hushwarden.engine");
    EngineConfig c = config(2);
    c.instances[0].deviceIn = "Headset";
    HushwardenEngine engine(c, audio_);
    Sink sink;
    engine.setBroadcast(sink.callable());

    engine.setAudioApi("WASAPI");  // same API in another case: nothing at all
    EXPECT_TRUE(sink.types().empty());
    EXPECT_EQ(engine.currentConfig().instances[0].deviceIn, "Headset");

    engine.setAudioApi("ASIO");
    EXPECT_EQ(engine.currentConfig().api, "asio");
    EXPECT_EQ(engine.currentConfig().instances[0].deviceIn, "");
    const std::vector<std::string> expected = {"hushwarden.api.result", "hushwarden.devices.list",
                                               "hushwarden.params"};
    EXPECT_EQ(sink.types(), expected);
    EXPECT_EQ(sink.messages[0], R"({"api":"asio","ok":true,"type":"hushwarden.api.result"})");
    EXPECT_TRUE(log.has("HushwardenEngine: audio API switched from 'wasapi' to 'asio'"));

    // Under ASIO one device serves both directions.
    engine.setDevice(0, false, "Headset");
    EXPECT_EQ(engine.currentConfig().instances[0].deviceOut, "Headset");
    EXPECT_EQ(sink.messages.back(),
              R"({"instance":1,"name":"Headset","ok":true,"side":"input","type":"hushwarden.device.result"})");
    EXPECT_TRUE(log.has("HushwardenEngine: instance 1 device input = 'Headset' (ok)"));
}

TEST_F(EngineControlTest, AFailedReopenIsReportedByTheDeviceResult) {
    LogCapture log("hushwarden.engine");
    HushwardenEngine engine(config(1), audio_);
    Sink sink;
    engine.setBroadcast(sink.callable());
    engine.start();
    audio_->failOpen(AudioError::DriverError, "device busy");
    engine.setDevice(0, true, "");
    const auto result = parseObject(sink.messages.back());
    EXPECT_FALSE(result->getValue<bool>("ok"));
    EXPECT_EQ(result->getValue<std::string>("error"), "rtaudio openStream: device busy");
    EXPECT_TRUE(log.has("HushwardenEngine: instance 1 device output = '(system default)' "
                        "(FAILED: rtaudio openStream: device busy)"));

    engine.setModel(0, "");
    EXPECT_TRUE(log.has("DeepFilterNet: instance 1 model -> '(none -- pass-through)' (ok)"));
    engine.stop();
}

TEST_F(EngineControlTest, ChainOrderAndPresetsFollowTheBaseline) {
    HushwardenEngine engine(config(1), audio_);
    const std::vector<std::string> order =
        engine.setChainOrder(0, {"comp", "agc", "nonsense", "comp", "softclip"});
    const std::vector<std::string> expected = {"bandpass1", "hushwarden", "bandpass2",
                                               "comp",      "agc",        "expander",
                                               "desser",    "softclip",   "brickwall"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(engine.currentConfig().instances[0].chainOrder, expected);

    engine.setParam(0, "comp", "ratio", 9.0);
    engine.setParam(0, "expander", "hold_ms", 900.0);
    engine.setBypass(0, false);
    engine.applyPreset(0, R"({"agc_r128":{"enabled":false},"bypassed":true,"comp":{"knee_db":3}})");
    const InstanceConfig after = engine.currentConfig().instances[0];
    InstanceConfig wanted = baselineInstanceConfig();
    wanted.stages.agc.enabled = false;
    wanted.stages.comp.kneeDb = 3.0;
    EXPECT_EQ(after.stages, wanted.stages);
    EXPECT_TRUE(after.dfEnabled);
    EXPECT_FALSE(after.bypass);  // a top-level "bypassed" is not a stage

    EXPECT_FALSE(engine.applyParamsJson(0, "[1,2]"));
    EXPECT_THROW(engine.applyParamsJson(0, "{nope"), Poco::Exception);
    EXPECT_THROW(engine.applyParamsJson(0, R"({"comp":{"enabled":null}})"), Poco::Exception);
    EXPECT_EQ(engine.presetParamsJson(99), "{}");
}

// Every member of a document with the JSON type it must have.
void expectMembers(const Object::Ptr& object,
                   const std::vector<std::pair<std::string, const char*>>& members) {
    ASSERT_TRUE(object);
    EXPECT_EQ(object->size(), members.size());
    for (const auto& [name, kind] : members) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(object->has(name));
        const Poco::Dynamic::Var v = object->get(name);
        const std::string k = kind;
        bool typed = false;
        if (k == "string") typed = v.isString();
        if (k == "bool") typed = v.isBoolean();
        if (k == "integer") typed = v.isInteger();
        if (k == "number") typed = v.isNumeric();
        if (k == "array") typed = object->isArray(name);
        if (k == "object") typed = object->isObject(name);
        EXPECT_TRUE(typed) << "expected a JSON " << k;
    }
}

TEST_F(EngineControlTest, DocumentsCarryEveryMemberWithItsType) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        SetUp();
        EngineConfig c = config(2);
        c.modelDir = "/models/";
        HushwardenEngine engine(c, audio_);
        if (running) engine.start();

        const auto params = parseObject(engine.paramsSnapshotJson());
        expectMembers(params, {{"type", "string"}, {"model_dir", "string"},
                               {"sample_rate", "integer"}, {"instances", "integer"},
                               {"max_instances", "integer"}, {"exclusive", "bool"},
                               {"api", "string"}, {"libdf_built", "bool"}, {"lanes", "array"}});
        EXPECT_EQ(params->getValue<int>("max_instances"), 8);
        const auto lanes = params->getArray("lanes");
        ASSERT_EQ(lanes->size(), 2u);
        const auto lane = lanes->getObject(0);
        expectMembers(lane, {{"device_in", "string"}, {"device_out", "string"},
                             {"running", "bool"}, {"error", "string"}, {"in_channels", "integer"},
                             {"out_channels", "integer"}, {"model", "string"},
                             {"model_loaded", "string"}, {"bypassed", "bool"},
                             {"bandpass1", "object"}, {"hushwarden", "object"},
                             {"bandpass2", "object"}, {"agc_r128", "object"},
                             {"desser", "object"}, {"expander", "object"}, {"comp", "object"},
                             {"softclip", "object"}, {"brickwall", "object"}});
        EXPECT_EQ(lane->getValue<bool>("running"), running);
        expectMembers(lane->getObject("bandpass1"), {{"enabled", "bool"}, {"freq_lo", "number"},
                                                     {"freq_hi", "number"}, {"q", "number"},
                                                     {"slope", "integer"}});
        expectMembers(lane->getObject("hushwarden"),
                      {{"enabled", "bool"}, {"mix", "number"}, {"atten_lim", "number"},
                       {"post_filter_beta", "number"}, {"libdf_loaded", "bool"}});
        expectMembers(lane->getObject("comp"),
                      {{"enabled", "bool"}, {"threshold_db", "number"}, {"ratio", "number"},
                       {"attack_ms", "number"}, {"release_ms", "number"}, {"knee_db", "number"},
                       {"makeup_db", "number"}, {"sc_hp_hz", "number"}, {"prog", "number"},
                       {"detector_mode", "integer"}});
        expectMembers(lane->getObject("brickwall"),
                      {{"enabled", "bool"}, {"ceiling_db", "number"}, {"release_ms", "number"},
                       {"attack_ms", "number"}, {"lookahead_ms", "number"},
                       {"oversample", "bool"}});

        const auto preset = parseObject(engine.presetParamsJson(1));
        EXPECT_EQ(preset->size(), 9u);
        EXPECT_FALSE(preset->has("device_in"));

        const auto devices = parseObject(engine.devicesListJson());
        expectMembers(devices, {{"type", "string"}, {"api", "string"},
                                {"buffer_frames", "integer"}, {"asrc_mode", "string"},
                                {"asrc_available", "bool"}, {"available_apis", "array"},
                                {"lanes", "array"}, {"inputs", "array"}, {"outputs", "array"}});
        const auto dlane = devices->getArray("lanes")->getObject(0);
        expectMembers(dlane, {{"instance", "integer"}, {"input", "string"}, {"output", "string"},
                              {"running", "bool"}, {"error", "string"},
                              {"stream_frames", "integer"}, {"xrun_underflows", "integer"},
                              {"xrun_overflows", "integer"}, {"resync_count", "integer"},
                              {"asrc_active", "bool"}, {"asrc_drift_ppm", "number"},
                              {"asrc_fill_pct", "number"}});
        // "Default ..." and "Pulse..." devices are left out; a duplex device is in both lists.
        const auto inputs = devices->getArray("inputs");
        const auto outputs = devices->getArray("outputs");
        ASSERT_EQ(inputs->size(), 1u);
        ASSERT_EQ(outputs->size(), 2u);
        EXPECT_EQ(inputs->getObject(0)->getValue<std::string>("name"), "Headset (USB Audio)");
        EXPECT_EQ(outputs->getObject(0)->getValue<std::string>("name"), "Headset (USB Audio)");
        expectMembers(inputs->getObject(0),
                      {{"id", "integer"}, {"name", "string"}, {"input_channels", "integer"},
                       {"output_channels", "integer"}, {"is_default_input", "bool"},
                       {"is_default_output", "bool"}, {"current_sample_rate", "integer"}});
        const auto apis = devices->getArray("available_apis");
        ASSERT_EQ(apis->size(), 2u);

        const auto order = parseObject(engine.chainOrderJson());
        expectMembers(order, {{"type", "string"}, {"default", "array"}, {"head", "array"},
                              {"tail", "array"}, {"instances", "integer"}, {"lanes", "array"}});
        EXPECT_EQ(order->getArray("lanes")->getObject(1)->getValue<int>("instance"), 2);
        EXPECT_EQ(order->getArray("lanes")->getObject(1)->getArray("order")->size(), 9u);
        if (running) engine.stop();
    }
}

TEST_F(EngineControlTest, MeterTickCarriesEveryMeterAndTheSpectra) {
    HushwardenEngine engine(config(2), audio_);
    engine.start();
    std::vector<float> tone(256);  // the default input is the mono headset
    for (std::size_t n = 0; n < 256; ++n) {
        tone[n] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0));
    }
    ASSERT_TRUE(audio_->runCallback("vantorell.hushwarden.1", 256, 0, tone));

    const auto tick = parseObject(engine.metersTickJson());
    expectMembers(tick, {{"type", "string"}, {"lanes", "array"}, {"instances", "integer"},
                         {"sample_rate", "integer"}, {"channels", "integer"},
                         {"format", "string"}, {"exclusive", "bool"}});
    EXPECT_EQ(tick->getValue<int>("instances"), 2);
    EXPECT_EQ(tick->getValue<std::string>("format"), "FLOAT32");
    const auto lane = tick->getArray("lanes")->getObject(0);
    std::vector<std::pair<std::string, const char*>> members = {
        {"running", "bool"}, {"in_channels", "integer"}, {"out_channels", "integer"},
        {"asrc_active", "bool"}, {"asrc_drift_ppm", "number"}, {"asrc_fill_pct", "number"},
        {"df_active", "bool"}, {"spec_in_db", "array"}, {"spec_out_db", "array"},
        {"df_late_frames", "integer"}};
    for (const char* name :
         {"in_peak_db", "out_peak_db", "in_momentary", "in_integrated", "out_momentary",
          "out_integrated", "df_snr_db", "desser_gr_db", "exp_gr_db", "comp_gr_db",
          "agc_trim_db", "sc_peak_in_db", "sc_peak_out_db", "sc_reduction_db", "bwl_gr_db",
          "bwl_peak_tp_db", "exp_sc_db", "desser_sc_db", "comp_sc_db", "cb_mean_us",
          "cb_max_us", "cb_period_us", "dsp_load"}) {
        members.emplace_back(name, "number");
    }
    expectMembers(lane, members);
    EXPECT_EQ(lane->getArray("spec_in_db")->size(), 60u);
    EXPECT_NEAR(lane->getValue<double>("in_peak_db"), 20.0 * std::log10(0.5), 0.1);

    // The monitor takes the callback's load at its tick: the figures of a tick that saw
    // callbacks show the block period and a time taken.
    Object::Ptr loaded;
    ASSERT_TRUE(test::eventually([&] {
        if (!audio_->runCallback("vantorell.hushwarden.1", 256, 0, tone)) return false;
        const auto l = parseObject(engine.metersTickJson())->getArray("lanes")->getObject(0);
        if (l->getValue<double>("cb_max_us") <= 0.0) return false;
        loaded = l;
        return true;
    }));
    EXPECT_NEAR(loaded->getValue<double>("cb_period_us"), 5333.3, 0.1);
    EXPECT_GE(loaded->getValue<double>("cb_max_us"), loaded->getValue<double>("cb_mean_us"));
    EXPECT_NEAR(loaded->getValue<double>("dsp_load"),
                loaded->getValue<double>("cb_mean_us") / 5333.3, 0.002);
    EXPECT_EQ(loaded->getValue<int>("df_late_frames"), 0);
    engine.stop();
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
    EXPECT_FLOAT_EQ(before->back(), 0.1f);

    engine.setStageEnabled(0, "comp", true);
    engine.setParam(0, "comp", "makeup_db", 6.0);
    const auto after = audio_->runCallback("vantorell.hushwarden.1", 256, 0, input);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->back(), 0.1f * std::pow(10.0f, 6.0f / 20.0f), 1e-3);
    engine.stop();
}

// Plays `seconds` of a 1 kHz sine at `amplitude` into instance 1 (mono input), in 256-frame
// blocks.
void play(VirtualAudioBackend& audio, double amplitude, double seconds) {
    std::vector<float> block(256);
    std::size_t n = 0;
    const auto blocks = static_cast<int>(seconds * 48000.0 / 256.0);
    for (int b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < 256; ++i, ++n) {
            block[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0));
        }
        ASSERT_TRUE(audio.runCallback("vantorell.hushwarden.1", 256, 0, block));
    }
}

double integratedIn(HushwardenEngine& engine) {
    return parseObject(engine.metersTickJson())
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
    EXPECT_NEAR(integratedIn(engine), loud, 0.5);

    engine.resetLoudness(0);
    play(*audio_, 0.05, 2.0);
    EXPECT_NEAR(integratedIn(engine), loud - 20.0, 0.5);

    // A closed instance starts over at once.
    engine.stop();
    engine.resetLoudness(0);
    EXPECT_EQ(integratedIn(engine), -120.0);
    engine.resetLoudness(7);  // beyond the list: nothing
}

}  // namespace
}  // namespace vantorell::hushwarden
