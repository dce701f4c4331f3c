// The engine's state written as the live channel's documents: every member with its JSON type,
// on virtual sound cards, stopped and running.

#include "live/EngineDocuments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "support/Eventually.h"
#include "support/FourCardFixture.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

using Poco::JSON::Object;

// Poco keeps the JSON type of each value in its Var, which is what expectMembers asks for. Bad
// text or a root that is not an object throws, and GoogleTest reports that as a failure of the
// test.
Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

using LiveDocuments = testing::FourCardFixture;

// Every member of a document with the JSON type it must have.
void expectMembers(const Object::Ptr& object,
                   const std::vector<std::pair<std::string, const char*>>& members) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on
    // with its next check.
    ASSERT_TRUE(object);
    // The equal count together with the has check below makes the match exact: a member added to
    // the document but not to the list fails here, and one that was renamed fails at its name.
    // This needs the names in the list to be distinct.
    EXPECT_EQ(object->size(), members.size());
    for (const auto& [name, kind] : members) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(object->has(name));
        const Poco::Dynamic::Var v = object->get(name);
        const std::string k = kind;
        bool typed = false;
        // The kinds are not exclusive. A whole number such as 0 passes as "number" as well as
        // "integer", so a level that happens to be written without a fraction is accepted, while
        // 0.5 fails where "integer" is expected.
        if (k == "string") typed = v.isString();
        if (k == "bool") typed = v.isBoolean();
        if (k == "integer") typed = v.isInteger();
        if (k == "number") typed = v.isNumeric();
        if (k == "array") typed = object->isArray(name);
        if (k == "object") typed = object->isObject(name);
        // A kind that matches none of the names above leaves typed false, so a misspelt kind in a
        // list fails here instead of being passed over.
        EXPECT_TRUE(typed) << "expected a JSON " << k;
    }
}

TEST_F(LiveDocuments, DocumentsCarryEveryMemberWithItsType) {
    // Both rounds check the same member lists, so a document has to keep its full shape while
    // stopped: a value that has no meaning then must still be present with its type.
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        // GoogleTest has already run SetUp once before the test body; this call runs it again for
        // each round. The engine of the previous round is local to the loop body, so it is gone by
        // now.
        SetUp();
        EngineConfig c = config(2);
        c.modelDir = "/models/";
        HushwardenEngine engine(c, audio_);
        if (running) engine.start();

        const auto params = parseObject(toJson(engine.paramsSnapshot()));
        // The top level describes the whole engine; what belongs to one instance sits in lanes,
        // one entry for each configured instance.
        expectMembers(params, {{"type", "string"},
                               {"model_dir", "string"},
                               {"sample_rate", "integer"},
                               {"instances", "integer"},
                               {"max_instances", "integer"},
                               {"exclusive", "bool"},
                               {"api", "string"},
                               {"libdf_built", "bool"},
                               {"lanes", "array"}});
        // The upper limit is 8 although two instances are configured, so it is a limit and not the
        // current count. The dispatcher's refusal text "count must be 1..8" names the same figure.
        EXPECT_EQ(params->getValue<int>("max_instances"), 8);
        const auto lanes = params->getArray("lanes");
        // Must stop the test on a mismatch, because the next line takes the first lane and reads
        // through it.
        ASSERT_EQ(lanes->size(), 2u);
        const auto lane = lanes->getObject(0);
        // Nine plain members and nine stage objects, 18 in all. The loudness stage is called
        // agc_r128 here but agc in the chain order, and a params.set message with the kind
        // agc_r128 has no effect, so the two names are not interchangeable.
        expectMembers(lane, {{"device_in", "string"},
                             {"device_out", "string"},
                             {"running", "bool"},
                             {"error", "string"},
                             {"in_channels", "integer"},
                             {"out_channels", "integer"},
                             {"model", "string"},
                             {"model_loaded", "string"},
                             {"bypassed", "bool"},
                             {"bandpass1", "object"},
                             {"hushwarden", "object"},
                             {"bandpass2", "object"},
                             {"agc_r128", "object"},
                             {"desser", "object"},
                             {"expander", "object"},
                             {"comp", "object"},
                             {"softclip", "object"},
                             {"brickwall", "object"}});
        // Ties the flag to the engine's real state: false in the first round, true in the second,
        // after start.
        EXPECT_EQ(lane->getValue<bool>("running"), running);
        expectMembers(lane->getObject("bandpass1"), {{"enabled", "bool"},
                                                     {"freq_lo", "number"},
                                                     {"freq_hi", "number"},
                                                     {"q", "number"},
                                                     {"slope", "integer"}});
        // Besides its settings this stage carries libdf_loaded, a flag of the lane, while
        // libdf_built stands at the top level of the same document.
        expectMembers(lane->getObject("hushwarden"), {{"enabled", "bool"},
                                                      {"mix", "number"},
                                                      {"atten_lim", "number"},
                                                      {"post_filter_beta", "number"},
                                                      {"libdf_loaded", "bool"}});
        expectMembers(lane->getObject("comp"), {{"enabled", "bool"},
                                                {"threshold_db", "number"},
                                                {"ratio", "number"},
                                                {"attack_ms", "number"},
                                                {"release_ms", "number"},
                                                {"knee_db", "number"},
                                                {"makeup_db", "number"},
                                                {"sc_hp_hz", "number"},
                                                {"prog", "number"},
                                                {"detector_mode", "integer"}});
        expectMembers(lane->getObject("brickwall"), {{"enabled", "bool"},
                                                     {"ceiling_db", "number"},
                                                     {"release_ms", "number"},
                                                     {"attack_ms", "number"},
                                                     {"lookahead_ms", "number"},
                                                     {"oversample", "bool"}});

        // A preset has nine members, as many as a lane has stage objects. It must not name a
        // device, since presets are applied to other instances as well.
        const auto preset = parseObject(toJson(engine.presetParams(1)));
        EXPECT_EQ(preset->size(), 9u);
        EXPECT_FALSE(preset->has("device_in"));

        const auto devices = parseObject(toJson(engine.devicesList()));
        expectMembers(devices, {{"type", "string"},
                                {"api", "string"},
                                {"buffer_frames", "integer"},
                                {"asrc_mode", "string"},
                                {"asrc_available", "bool"},
                                {"available_apis", "array"},
                                {"lanes", "array"},
                                {"inputs", "array"},
                                {"outputs", "array"}});
        // The device document has lanes of its own with stream counters and clock drift figures;
        // they are not the lanes of the parameter document above, so a member moved between them
        // has to be moved in both lists.
        const auto dlane = devices->getArray("lanes")->getObject(0);
        expectMembers(dlane, {{"instance", "integer"},
                              {"input", "string"},
                              {"output", "string"},
                              {"running", "bool"},
                              {"error", "string"},
                              {"stream_frames", "integer"},
                              {"xrun_underflows", "integer"},
                              {"xrun_overflows", "integer"},
                              {"resync_count", "integer"},
                              {"asrc_active", "bool"},
                              {"asrc_drift_ppm", "number"},
                              {"asrc_fill_pct", "number"}});
        // "Default ..." and "Pulse..." devices are left out; a duplex device is in both lists.
        const auto inputs = devices->getArray("inputs");
        const auto outputs = devices->getArray("outputs");
        // With the two sizes settled, the reads of element 0 below have something to read. The
        // headset comes first in both lists because it can record and play; the second output has
        // no input side.
        ASSERT_EQ(inputs->size(), 1u);
        ASSERT_EQ(outputs->size(), 2u);
        EXPECT_EQ(inputs->getObject(0)->getValue<std::string>("name"), "Headset (USB Audio)");
        EXPECT_EQ(outputs->getObject(0)->getValue<std::string>("name"), "Headset (USB Audio)");
        // An entry of the input list also carries its output channels and both default flags, so a
        // client can recognise a duplex device from either list.
        expectMembers(inputs->getObject(0), {{"id", "integer"},
                                             {"name", "string"},
                                             {"input_channels", "integer"},
                                             {"output_channels", "integer"},
                                             {"is_default_input", "bool"},
                                             {"is_default_output", "bool"},
                                             {"current_sample_rate", "integer"}});
        const auto apis = devices->getArray("available_apis");
        ASSERT_EQ(apis->size(), 2u);

        const auto order = parseObject(toJson(engine.chainOrder()));
        expectMembers(order, {{"type", "string"},
                              {"default", "array"},
                              {"head", "array"},
                              {"tail", "array"},
                              {"instances", "integer"},
                              {"lanes", "array"}});
        // Instances are counted from 1 in the documents but lanes from 0 in the array, so index 1
        // must say instance 2.
        EXPECT_EQ(order->getArray("lanes")->getObject(1)->getValue<int>("instance"), 2);
        // An order lists all nine stages, including those with a fixed place in head and tail.
        EXPECT_EQ(order->getArray("lanes")->getObject(1)->getArray("order")->size(), 9u);
        if (running) engine.stop();
    }
}

// Plays a known tone through one callback, checks the shape of the meter document, then goes on
// feeding callbacks until a tick carries timing figures that can be compared with the block size.
TEST_F(LiveDocuments, MeterTickCarriesEveryMeterAndTheSpectra) {
    HushwardenEngine engine(config(2), audio_);
    engine.start();
    std::vector<float> tone(256);  // the default input is the mono headset
    for (std::size_t n = 0; n < 256; ++n) {
        // At 48000 samples a second a 1000 Hz sine takes 48 samples, so 256 samples hold a little
        // over five periods. Sample 12 lies on the crest, where the value is 0.5, so the peak of
        // this single block is known exactly.
        tone[n] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0));
    }
    // The engine has to be started before this call, and the block has to pass before the tick is
    // read, otherwise there would be no tone for the input peak to show. Only the first instance's
    // stream is driven.
    ASSERT_TRUE(audio_->runCallback("vantorell.hushwarden.1", 256, 0, tone));

    const auto tick = parseObject(toJson(engine.metersTick()));
    expectMembers(tick, {{"type", "string"},
                         {"lanes", "array"},
                         {"instances", "integer"},
                         {"sample_rate", "integer"},
                         {"channels", "integer"},
                         {"format", "string"},
                         {"exclusive", "bool"}});
    EXPECT_EQ(tick->getValue<int>("instances"), 2);
    EXPECT_EQ(tick->getValue<std::string>("format"), "FLOAT32");
    const auto lane = tick->getArray("lanes")->getObject(0);
    // Members that are not plain numbers, or that sit beside such ones, are listed here with their
    // kinds; the loop below adds the 23 remaining meters as "number". The total of 33 is what
    // expectMembers compares with the size of the lane, so a new meter has to be added to one of
    // the two lists.
    std::vector<std::pair<std::string, const char*>> members = {
        {"running", "bool"},          {"in_channels", "integer"},   {"out_channels", "integer"},
        {"asrc_active", "bool"},      {"asrc_drift_ppm", "number"}, {"asrc_fill_pct", "number"},
        {"df_active", "bool"},        {"spec_in_db", "array"},      {"spec_out_db", "array"},
        {"df_late_frames", "integer"}};
    for (const char* name :
         {"in_peak_db",     "out_peak_db",   "in_momentary",   "in_integrated",   "out_momentary",
          "out_integrated", "df_snr_db",     "desser_gr_db",   "exp_gr_db",       "comp_gr_db",
          "agc_trim_db",    "sc_peak_in_db", "sc_peak_out_db", "sc_reduction_db", "bwl_gr_db",
          "bwl_peak_tp_db", "exp_sc_db",     "desser_sc_db",   "comp_sc_db",      "cb_mean_us",
          "cb_max_us",      "cb_period_us",  "dsp_load"}) {
        members.emplace_back(name, "number");
    }
    expectMembers(lane, members);
    // The length of the spectrum is part of the format: 60 values.
    EXPECT_EQ(lane->getArray("spec_in_db")->size(), 60u);
    // An amplitude of 0.5 is 20 * log10(0.5), about -6.02 dB, so anything from about -6.12 to
    // -5.92 passes.
    EXPECT_NEAR(lane->getValue<double>("in_peak_db"), 20.0 * std::log10(0.5), 0.1);

    // The monitor takes the callback's load at its tick: the figures of a tick that saw
    // callbacks show the block period and a time taken.
    Object::Ptr loaded;
    // Tries again until a tick shows a time above zero. Each try sends another block first,
    // because a tick without callbacks since the last one has no load to show; a refused callback
    // or a zero maximum just means another try.
    ASSERT_TRUE(test::eventually([&] {
        if (!audio_->runCallback("vantorell.hushwarden.1", 256, 0, tone)) return false;
        const auto l = parseObject(toJson(engine.metersTick()))->getArray("lanes")->getObject(0);
        if (l->getValue<double>("cb_max_us") <= 0.0) return false;
        // Keeps the very tick that was accepted. Asking the engine again could give the figures of
        // a later tick, and the checks below have to compare values taken together.
        loaded = l;
        return true;
    }));
    // 256 frames at 48000 a second last 256 / 48000 s, which is 5333.3 microseconds.
    EXPECT_NEAR(loaded->getValue<double>("cb_period_us"), 5333.3, 0.1);
    EXPECT_GE(loaded->getValue<double>("cb_max_us"), loaded->getValue<double>("cb_mean_us"));
    // The load is the mean callback time as a share of the block period: a mean of 533.3
    // microseconds gives 0.1. The tolerance of 0.002 leaves room for figures rounded when they are
    // written.
    EXPECT_NEAR(loaded->getValue<double>("dsp_load"),
                loaded->getValue<double>("cb_mean_us") / 5333.3, 0.002);
    EXPECT_EQ(loaded->getValue<int>("df_late_frames"), 0);
    engine.stop();
}

}  // namespace
}  // namespace vantorell::hushwarden
