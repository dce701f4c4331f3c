// Built with Poco's JSON objects, which keep their members in ascending key order, and written
// compactly.

#include "live/EngineDocuments.h"

#include <cmath>
#include <sstream>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "live/StageDocument.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// Stringifies with Poco's default indent of zero, which writes no line breaks or padding. The text
// is complete before the caller sees it, so an exception on the way never hands out half a
// document.
std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Keeps the order and any duplicates of `names`. An empty vector gives an empty array, not null,
// so a reader can loop over the member without testing for it.
Array::Ptr stringArray(const std::vector<std::string>& names) {
    Array::Ptr a = new Array;
    for (const auto& n : names) a->add(n);
    return a;
}

// Shared by both device lists of the devices document, so an input and an output entry have the
// same members. A device that stands in both lists is written out twice.
Object::Ptr deviceObject(const DeviceInfo& info) {
    Object::Ptr device = new Object;
    device->set("id", info.id);
    device->set("name", info.name);
    device->set("input_channels", info.inputChannels);
    device->set("output_channels", info.outputChannels);
    device->set("is_default_input", info.isDefaultInput);
    device->set("is_default_output", info.isDefaultOutput);
    device->set("current_sample_rate", info.currentSampleRate);
    return device;
}

}  // namespace

// Goes through the same addStageObjects as the lanes of the params document, so the stage objects
// have one shape in both places. There is no "type" member here, because the result is a bare set
// of stages and not a message that names itself.
std::string toJson(const std::optional<PresetParams>& params) {
    if (!params) return "{}";
    Object lane;
    addStageObjects(lane, params->config, params->denoiserLoaded);
    return compact(lane);
}

// The stage objects are put straight into each lane, beside the device and model members, not
// under a key of their own. Lanes keep the snapshot's order and carry no instance number, so a
// reader identifies a lane by its position.
std::string toJson(const ParamsSnapshot& snapshot) {
    Object doc;
    doc.set("type", std::string("hushwarden.params"));
    doc.set("model_dir", snapshot.modelDir);
    doc.set("sample_rate", snapshot.sampleRate);
    // Comes from the snapshot's own field, not from the length of `lanes`, so the two agree only
    // as long as whoever fills the snapshot keeps them equal.
    doc.set("instances", static_cast<unsigned>(snapshot.instances));
    doc.set("max_instances", snapshot.maxInstances);
    doc.set("exclusive", snapshot.exclusive);
    doc.set("api", snapshot.api);
    doc.set("libdf_built", snapshot.libdfBuilt);
    Array::Ptr lanes = new Array;
    for (const ParamsSnapshot::Lane& l : snapshot.lanes) {
        Object::Ptr lane = new Object;
        lane->set("device_in", l.deviceIn);
        lane->set("device_out", l.deviceOut);
        lane->set("running", l.running);
        lane->set("error", l.error);
        lane->set("in_channels", l.inChannels);
        lane->set("out_channels", l.outChannels);
        lane->set("model", l.model);
        lane->set("model_loaded", l.modelLoaded);
        lane->set("bypassed", l.bypassed);
        // Runs on the object that already holds the device members. A JSON object has one value
        // per key, so a stage's document name must stay different from the lane keys set above.
        addStageObjects(*lane, l.params.config, l.params.denoiserLoaded);
        lanes->add(lane);
    }
    doc.set("lanes", lanes);
    return compact(doc);
}

// Flattens each lane's stream state, its MeterReadout and its load figures into one object, so
// member names must be unique across all three sources. No step here fails on an empty tick: it
// gives an empty `lanes` array and `instances` 0.
std::string toJson(const MetersTick& tick) {
    Object doc;
    doc.set("type", std::string("hushwarden.meters.tick"));
    doc.set("sample_rate", tick.sampleRate);
    // Channels and format are constants of the document and do not follow the tick. The channel
    // counts that vary are the lane's own in_channels and out_channels below.
    doc.set("channels", 1);
    doc.set("format", std::string("FLOAT32"));
    doc.set("exclusive", tick.exclusive);
    Array::Ptr lanes = new Array;
    for (const MetersTick::Lane& l : tick.lanes) {
        const MeterReadout& m = l.meters;
        Object::Ptr lane = new Object;
        lane->set("running", l.running);
        lane->set("in_channels", l.inChannels);
        lane->set("out_channels", l.outChannels);
        lane->set("asrc_active", l.asrcActive);
        lane->set("asrc_drift_ppm", l.asrcDriftPpm);
        lane->set("asrc_fill_pct", l.asrcFillPct);
        lane->set("in_peak_db", m.inPeakDb);
        lane->set("out_peak_db", m.outPeakDb);
        lane->set("in_momentary", m.inMomentary);
        lane->set("in_integrated", m.inIntegrated);
        lane->set("out_momentary", m.outMomentary);
        lane->set("out_integrated", m.outIntegrated);
        lane->set("df_active", m.dfActive);
        lane->set("df_snr_db", m.dfSnrDb);
        lane->set("desser_gr_db", m.desserGrDb);
        lane->set("exp_gr_db", m.expGrDb);
        lane->set("comp_gr_db", m.compGrDb);
        lane->set("agc_trim_db", m.agcTrimDb);
        lane->set("sc_peak_in_db", m.scPeakInDb);
        lane->set("sc_peak_out_db", m.scPeakOutDb);
        lane->set("sc_reduction_db", m.scReductionDb);
        lane->set("bwl_gr_db", m.bwlGrDb);
        lane->set("bwl_peak_tp_db", m.bwlPeakTpDb);
        lane->set("exp_sc_db", m.expScDb);
        lane->set("desser_sc_db", m.desserScDb);
        lane->set("comp_sc_db", m.compScDb);
        // New arrays for each lane: the lane object keeps a reference to them, so one array reused
        // across lanes would show the last lane's spectrum in all of them. Their length is
        // whatever the readout holds.
        Array::Ptr specIn = new Array;
        Array::Ptr specOut = new Array;
        for (const double v : m.specInDb) specIn->add(v);
        for (const double v : m.specOutDb) specOut->add(v);
        lane->set("spec_in_db", specIn);
        lane->set("spec_out_db", specOut);
        // Processing load since the last tick: mean and worst callback time against the
        // block period, and the denoiser hops that came back from its worker too late.
        const LoadFigures& load = l.load;
        // Scaling, rounding and scaling back keeps one decimal: 123.456 becomes 1234.56, then
        // 1235, then 123.5. Halves round away from zero.
        lane->set("cb_mean_us", std::round(load.meanUs() * 10.0) / 10.0);
        lane->set("cb_max_us", std::round(load.maxUs * 10.0) / 10.0);
        lane->set("cb_period_us", std::round(load.periodUs * 10.0) / 10.0);
        // The share needs three decimals because it is a small fraction: 0.12345 becomes 123.45,
        // then 123, then 0.123. One decimal, as for the times above, would leave only 0.1.
        lane->set("dsp_load", std::round(load.load() * 1000.0) / 1000.0);
        lane->set("df_late_frames", l.dfLateFrames);
        lanes->add(lane);
    }
    doc.set("lanes", lanes);
    // Counted from the list just written, so here `instances` always matches the number of lanes;
    // two lanes give 2.
    doc.set("instances", static_cast<unsigned>(tick.lanes.size()));
    return compact(doc);
}

// The one overload here that catches its own failures. Poco's exceptions derive from
// std::exception, so a JSON error and a failed allocation both end in the fallback text.
std::string toJson(const ChainOrder& order) {
    try {
        Object doc;
        doc.set("type", std::string("hushwarden.chain.order"));
        doc.set("default", stringArray(order.defaults));
        doc.set("head", stringArray(order.head));
        doc.set("tail", stringArray(order.tail));
        doc.set("instances", static_cast<unsigned>(order.instances));
        Array::Ptr lanes = new Array;
        for (std::uint32_t i = 0; i < order.lanes.size(); ++i) {
            Object::Ptr lane = new Object;
            // Instances are numbered from 1 while the vector is indexed from 0, so order.lanes[0]
            // is written as instance 1.
            lane->set("instance", i + 1);
            lane->set("order", stringArray(order.lanes[i]));
            lanes->add(lane);
        }
        doc.set("lanes", lanes);
        return compact(doc);
    } catch (const std::exception&) {
        // A constant text, so nothing that failed above is tried again. Its count of 0 agrees with
        // its empty lanes, but "default", "head" and "tail" are missing, so a reader has to cope
        // without them.
        return R"({"type":"hushwarden.chain.order","instances":0,"lanes":[]})";
    }
}

// Each lane brings its own instance number from the report, unlike the chain order, where the
// position decides it. Leaving out or reordering lanes in the report therefore does not renumber
// them.
std::string toJson(const DevicesList& devices) {
    Object doc;
    doc.set("type", std::string("hushwarden.devices.list"));
    doc.set("asrc_available", devices.asrcAvailable);
    doc.set("api", devices.api);
    doc.set("buffer_frames", devices.bufferFrames);
    doc.set("asrc_mode", devices.asrcMode);
    Array::Ptr lanes = new Array;
    for (const DevicesList::Lane& l : devices.lanes) {
        Object::Ptr lane = new Object;
        lane->set("instance", l.instance);
        lane->set("input", l.input);
        lane->set("output", l.output);
        lane->set("running", l.running);
        lane->set("error", l.error);
        lane->set("stream_frames", l.streamFrames);
        // The 64-bit type keeps large running counters whole. A cast to unsigned, as used for the
        // instance counts, would wrap to 0 at 4294967296.
        lane->set("xrun_underflows", static_cast<Poco::UInt64>(l.xrunUnderflows));
        lane->set("xrun_overflows", static_cast<Poco::UInt64>(l.xrunOverflows));
        lane->set("resync_count", l.resyncCount);
        lane->set("asrc_active", l.asrcActive);
        lane->set("asrc_drift_ppm", l.asrcDriftPpm);
        lane->set("asrc_fill_pct", l.asrcFillPct);
        lanes->add(lane);
    }
    doc.set("lanes", lanes);
    doc.set("available_apis", stringArray(devices.availableApis));
    Array::Ptr inputs = new Array;
    Array::Ptr outputs = new Array;
    for (const DeviceInfo& d : devices.inputs) inputs->add(deviceObject(d));
    for (const DeviceInfo& d : devices.outputs) outputs->add(deviceObject(d));
    doc.set("inputs", inputs);
    doc.set("outputs", outputs);
    return compact(doc);
}

// Echoes instance, side and name, so a reader can match the answer to its request without further
// state.
std::string toJson(const DeviceResult& result) {
    Object doc;
    doc.set("type", std::string("hushwarden.device.result"));
    doc.set("instance", result.instance);
    doc.set("side", result.side);
    doc.set("name", result.name);
    doc.set("ok", result.ok);
    // Written only when there is a text, independently of `ok`. A reader must decide by `ok`: a
    // failure with an empty error has no "error" member at all.
    if (!result.error.empty()) doc.set("error", result.error);
    return compact(doc);
}

std::string toJson(const ApiResult& result) {
    Object doc;
    doc.set("type", std::string("hushwarden.api.result"));
    doc.set("api", result.api);
    doc.set("ok", result.ok);
    return compact(doc);
}

// The overload is chosen at compile time for each type the variant can hold. A type added to
// EngineEvent needs its own toJson declared in the header: without one, the value would convert
// back to an EngineEvent and this function would call itself without end.
std::string toJson(const EngineEvent& event) {
    return std::visit([](const auto& e) { return toJson(e); }, event);
}

}  // namespace vantorell::hushwarden
