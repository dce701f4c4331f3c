// The engine's state documents: the parameter snapshot, the device list, the chain order and
// one instance's preset parameters. Built with Poco's JSON objects, which keep their members
// in ascending key order, and written compactly.

#include <cmath>
#include <sstream>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "chain/MeterReadout.h"
#include "chain/ParameterSet.h"
#include "chain/ProcessingChain.h"
#include "engine/DeviceResolver.h"
#include "engine/HushwardenEngine.h"
#include "engine/StageDocument.h"
#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The default indent of 0 makes Poco write everything on one line, with no spaces between members.
std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Keeps the order of `names`. An empty list gives an empty JSON array, not null. The returned
// pointer shares ownership, so a document can hold the array after the caller's copy is gone.
Array::Ptr stringArray(const std::vector<std::string>& names) {
    Array::Ptr a = new Array;
    for (const auto& n : names) a->add(n);
    return a;
}

// Overload for the fixed stage tables. Each view is copied into a std::string, so the array holds
// text of its own and serialises it as a JSON string.
template <std::size_t N>
Array::Ptr stringArray(const std::array<std::string_view, N>& names) {
    Array::Ptr a = new Array;
    for (const auto& n : names) a->add(std::string(n));
    return a;
}

}  // namespace

// Writes the same stage objects as a lane of the parameter snapshot, through the same
// addStageObjects, but without the device, model and status members around them. REQUIRES: the
// configuration mutex held, as `config` refers into the shared configuration.
std::string HushwardenEngine::laneParamsJsonLocked(const InstanceConfig& config,
                                                   bool denoiserLoaded) const {
    Object lane;
    addStageObjects(lane, config, denoiserLoaded);
    return compact(lane);
}

// REQUIRES: the configuration mutex held; it guards the configuration and each instance's
// `lastError` and `modelLoaded`. The mutex is not recursive, so a caller that already holds it
// must use this form and not paramsSnapshotJson.
std::string HushwardenEngine::paramsSnapshotJsonLocked() const {
    Object doc;
    doc.set("type", std::string("hushwarden.params"));
    doc.set("model_dir", config_.modelDir);
    doc.set("sample_rate", config_.sampleRate);
    doc.set("instances", static_cast<unsigned>(config_.instances.size()));
    doc.set("max_instances", kMaxInstances);
    doc.set("exclusive", config_.exclusive);
    doc.set("api", config_.api);
    doc.set("libdf_built", true);
    Array::Ptr lanes = new Array;
    for (std::uint32_t i = 0; i < config_.instances.size(); ++i) {
        const EngineInstance* instance = instanceAt(i);
        // An entry without an instance gets no lane, while "instances" above counts configuration
        // entries. With three entries and the second instance absent, the document says 3 but has
        // two lanes, and the second lane then describes the third entry.
        if (instance == nullptr) continue;
        const InstanceConfig& c = config_.instances[i];
        Object::Ptr lane = new Object;
        lane->set("device_in", c.deviceIn);
        lane->set("device_out", c.deviceOut);
        // Written under the instance mutex while the configuration mutex is not held; read
        // here as a snapshot for the report.
        lane->set("running", instance->running.load());
        lane->set("error", instance->lastError);
        // Relaxed loads are enough: each count is reported as a number by itself and nothing else
        // is read on the strength of it.
        lane->set("in_channels", instance->inChannels.load(std::memory_order_relaxed));
        lane->set("out_channels", instance->outChannels.load(std::memory_order_relaxed));
        lane->set("model", c.model);
        lane->set("model_loaded", instance->modelLoaded);
        lane->set("bypassed", c.bypass);
        // The stage objects go into the lane itself, next to the members above. Setting a key
        // twice replaces its value, so a stage must not share a name with one of them.
        addStageObjects(*lane, c, instance->chain.hasDenoiser());
        lanes->add(lane);
    }
    doc.set("lanes", lanes);
    return compact(doc);
}

// Takes the configuration mutex for the whole build, so all lanes describe one state of the
// configuration. An exception reaches the caller, unlike in presetParamsJson.
std::string HushwardenEngine::paramsSnapshotJson() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return paramsSnapshotJsonLocked();
}

// Answers an empty object for an index beyond the configuration list, for an absent instance and
// for a failure while building, so the caller always gets valid JSON. Both checks are needed
// before the return below: the list access is unchecked and the instance is dereferenced.
std::string HushwardenEngine::presetParamsJson(std::uint32_t index) const {
    try {
        std::lock_guard<std::mutex> lock(configMutex_);
        const EngineInstance* instance = instanceAt(index);
        if (index >= config_.instances.size() || instance == nullptr) return "{}";
        return laneParamsJsonLocked(config_.instances[index], instance->chain.hasDenoiser());
    } catch (const std::exception&) {
        return "{}";
    }
}

// Reports the figures that the monitor's tick has prepared. The configuration mutex keeps the
// instances alive during the loop and guards `loadTick`, which EngineMonitor::takeLoad writes
// under it. The caller must not hold that mutex.
std::string HushwardenEngine::metersTickJson() {
    std::lock_guard<std::mutex> lock(configMutex_);
    Object doc;
    doc.set("type", std::string("hushwarden.meters.tick"));
    doc.set("sample_rate", config_.sampleRate);
    doc.set("channels", 1);
    doc.set("format", std::string("FLOAT32"));
    doc.set("exclusive", config_.exclusive);
    Array::Ptr lanes = new Array;
    unsigned count = 0;
    // Walks the instance slots rather than the configuration list, and `count` rises only for a
    // slot in use. "instances" therefore equals the number of lanes here, which the parameter
    // snapshot does not promise.
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
        EngineInstance* instance = instanceAt(i);
        if (instance == nullptr) continue;
        ++count;
        const MeterReadout m = instance->chain.readMeters();
        Object::Ptr lane = new Object;
        lane->set("running", instance->running.load());
        lane->set("in_channels", instance->inChannels.load(std::memory_order_relaxed));
        lane->set("out_channels", instance->outChannels.load(std::memory_order_relaxed));
        // The flag is read once, so the three bridge members of a lane agree even if it changes
        // meanwhile. Without the bridge, drift and fill are reported as 0 instead of whatever
        // `asrc` still holds.
        const bool bridge = instance->asrcOn.load(std::memory_order_acquire);
        lane->set("asrc_active", bridge);
        lane->set("asrc_drift_ppm", bridge ? static_cast<double>(instance->asrc.driftPpm()) : 0.0);
        lane->set("asrc_fill_pct",
                  bridge ? static_cast<double>(instance->asrc.fillPercent()) : 0.0);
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
        Array::Ptr specIn = new Array;
        Array::Ptr specOut = new Array;
        for (const double v : m.specInDb) specIn->add(v);
        for (const double v : m.specOutDb) specOut->add(v);
        lane->set("spec_in_db", specIn);
        lane->set("spec_out_db", specOut);
        // Processing load since the last tick: mean and worst callback time against the
        // block period, and the denoiser hops that came back from its worker too late.
        const LoadFigures& load = instance->loadTick;
        // Times are rounded to 0.1 us and the load to 0.001, which keeps the document short:
        // 123.456 us becomes 1234.56, then 1235, then 123.5. A mean of 500 us against a period of
        // 10000 us gives a load of 0.05. A tick without callbacks gives a mean and load of 0, as
        // LoadFigures guards both divisions.
        lane->set("cb_mean_us", std::round(load.meanUs() * 10.0) / 10.0);
        lane->set("cb_max_us", std::round(load.maxUs * 10.0) / 10.0);
        lane->set("cb_period_us", std::round(load.periodUs * 10.0) / 10.0);
        lane->set("dsp_load", std::round(load.load() * 1000.0) / 1000.0);
        lane->set("df_late_frames", instance->chain.denoiserLateFrames());
        lanes->add(lane);
    }
    doc.set("lanes", lanes);
    doc.set("instances", count);
    return compact(doc);
}

std::string HushwardenEngine::chainOrderJson() const {
    try {
        std::lock_guard<std::mutex> lock(configMutex_);
        Object doc;
        doc.set("type", std::string("hushwarden.chain.order"));
        // The default order is the head, middle and tail tables joined in that sequence. "head"
        // and "tail" are also sent separately below, so a client can tell those stages from the
        // middle ones.
        std::vector<std::string> defaults;
        for (auto n : kHeadStages) defaults.emplace_back(n);
        for (auto n : kMiddleStages) defaults.emplace_back(n);
        for (auto n : kTailStages) defaults.emplace_back(n);
        doc.set("default", stringArray(defaults));
        doc.set("head", stringArray(kHeadStages));
        doc.set("tail", stringArray(kTailStages));
        doc.set("instances", static_cast<unsigned>(config_.instances.size()));
        Array::Ptr lanes = new Array;
        for (std::uint32_t i = 0; i < config_.instances.size(); ++i) {
            Object::Ptr lane = new Object;
            // Instance numbers in the documents start at 1, while the engine's operations take an
            // index from 0: index 0 is reported as instance 1.
            lane->set("instance", i + 1);
            // Reports the normalised order, so the lane can differ from the text stored in the
            // configuration.
            lane->set("order", stringArray(normaliseChainOrder(config_.instances[i].chainOrder)));
            lanes->add(lane);
        }
        doc.set("lanes", lanes);
        return compact(doc);
    } catch (const std::exception&) {
        // Keeps the type, the count and the lanes, so a client finds an empty list where it
        // expects one; "default", "head" and "tail" are absent from this answer.
        return R"({"type":"hushwarden.chain.order","instances":0,"lanes":[]})";
    }
}

// Works in two steps: the lanes are copied under both mutexes, then the devices are enumerated
// under the instance mutex alone. The locks are released in between, so the two halves can
// describe slightly different moments. REQUIRES: neither mutex held, since both are taken here and
// neither is recursive.
std::string HushwardenEngine::devicesListJson() {
    Object doc;
    doc.set("type", std::string("hushwarden.devices.list"));
    doc.set("asrc_available", true);
    // Copied out under the lock, because the probe further down needs the API name when the
    // configuration mutex is no longer held.
    std::string api;
    {
        // Taken in the engine's lock order. The instance mutex covers `streamFrames`, the
        // configuration mutex the settings and `lastError`.
        std::lock_guard<std::mutex> instanceLock(instanceMutex_);
        std::lock_guard<std::mutex> lock(configMutex_);
        api = config_.api;
        doc.set("api", config_.api);
        doc.set("buffer_frames", config_.bufferFrames);
        doc.set("asrc_mode", config_.asrcMode);
        Array::Ptr lanes = new Array;
        for (std::uint32_t i = 0; i < config_.instances.size(); ++i) {
            const InstanceConfig& c = config_.instances[i];
            // A configuration entry without an instance still gets a lane, with zeros, an empty
            // error and "running" false, so the lanes match the configuration entries one to one.
            const EngineInstance* instance = i < instances_.size() ? instances_[i].get() : nullptr;
            Object::Ptr lane = new Object;
            lane->set("instance", i + 1);
            lane->set("input", c.deviceIn);
            lane->set("output", c.deviceOut);
            lane->set("running", instance != nullptr && instance->running.load());
            lane->set("error", instance != nullptr ? instance->lastError : std::string());
            lane->set("stream_frames", instance != nullptr ? instance->streamFrames : 0u);
            lane->set("xrun_underflows",
                      static_cast<Poco::UInt64>(instance != nullptr ? instance->xrunUnderflows.load(
                                                                          std::memory_order_relaxed)
                                                                    : 0));
            lane->set("xrun_overflows",
                      static_cast<Poco::UInt64>(instance != nullptr ? instance->xrunOverflows.load(
                                                                          std::memory_order_relaxed)
                                                                    : 0));
            lane->set("resync_count", instance != nullptr
                                          ? instance->resyncCount.load(std::memory_order_relaxed)
                                          : 0u);
            // The null test is part of the flag, so a true `bridge` also proves that `instance`
            // may be dereferenced in the two members below.
            const bool bridge =
                instance != nullptr && instance->asrcOn.load(std::memory_order_acquire);
            lane->set("asrc_active", bridge);
            lane->set("asrc_drift_ppm",
                      bridge ? static_cast<double>(instance->asrc.driftPpm()) : 0.0);
            lane->set("asrc_fill_pct",
                      bridge ? static_cast<double>(instance->asrc.fillPercent()) : 0.0);
            lanes->add(lane);
        }
        doc.set("lanes", lanes);
    }

    Array::Ptr apis = new Array;
    for (const AudioApi compiled : audio_->compiledApis()) {
        const std::string name = audio_->apiName(compiled);
        // Placeholder names are left out, so the list offers only real audio APIs. Being listed
        // means that an API is compiled in, not that it is running on this machine.
        if (name.empty() || name == "dummy" || name == "unspecified") continue;
        apis->add(name);
    }
    doc.set("available_apis", apis);

    Array::Ptr inputs = new Array;
    Array::Ptr outputs = new Array;
    {
        // Holding the instance mutex keeps streams from being opened or closed during the probe.
        // The configuration mutex stays free, so parameter changes need not wait for a slow
        // enumeration.
        std::lock_guard<std::mutex> instanceLock(instanceMutex_);
        try {
            // A temporary device object, used only to ask questions. It is destroyed at the end of
            // the try block, before the instance mutex is released.
            std::unique_ptr<AudioDevice> probe = audio_->create(apiFromName(api));
            const std::uint32_t defaultIn = probe->defaultInputDevice();
            const std::uint32_t defaultOut = probe->defaultOutputDevice();
            for (const std::uint32_t id : probe->deviceIds()) {
                const AudioDeviceInfo info = probe->deviceInfo(id);
                const std::string lower = asciiLower(info.name);
                // The match ignores case and looks anywhere in the name, so "PulseAudio Sound
                // Server" is skipped. If the default device itself is skipped, no listed device
                // carries the default mark.
                if (lower.find("default") != std::string::npos ||
                    lower.find("pulse") != std::string::npos) {
                    continue;
                }
                Object::Ptr device = new Object;
                device->set("id", id);
                device->set("name", info.name);
                device->set("input_channels", info.inputChannels);
                device->set("output_channels", info.outputChannels);
                device->set("is_default_input", id == defaultIn);
                device->set("is_default_output", id == defaultOut);
                device->set("current_sample_rate", info.preferredSampleRate);
                // A device with both directions appears in both lists under the same id, as one
                // shared object; one with no channels appears in neither.
                if (info.inputChannels > 0) inputs->add(device);
                if (info.outputChannels > 0) outputs->add(device);
            }
        } catch (const std::exception&) {
            // No audio API object: the lists stay empty.
        }
    }
    // Both arrays exist whether or not the probe succeeded, so these members are always present.
    // Serialising happens after the locks are released.
    doc.set("inputs", inputs);
    doc.set("outputs", outputs);
    return compact(doc);
}

}  // namespace vantorell::hushwarden
