// The engine's state reports: the parameter snapshot, the device list, the chain order, one
// instance's parameter record and the meter tick, copied out under the engine's locks.

#include <exception>

#include "chain/MeterReadout.h"
#include "chain/ParameterSet.h"
#include "chain/ProcessingChain.h"
#include "engine/DeviceResolver.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {

namespace {

// Copies the fixed name arrays into owned strings, because the report structs hold std::string and
// outlive the call. The order of the array is kept, and an array of zero names gives an empty
// list.
template <std::size_t N>
std::vector<std::string> stringList(const std::array<std::string_view, N>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.emplace_back(n);
    return out;
}

}  // namespace

// Builds the snapshot for a caller that already holds the configuration mutex. It must not lock
// that mutex itself, since std::mutex is not recursive and paramsSnapshot() calls in with it held.
ParamsSnapshot HushwardenEngine::paramsSnapshotLocked() const {
    ParamsSnapshot doc;
    doc.modelDir = core_.config.modelDir;
    doc.sampleRate = core_.config.sampleRate;
    // This is the configured count. A configured entry whose instance is absent gets no lane
    // below, so `lanes` can be shorter than `instances`, and a lane's position need not equal the
    // instance index.
    doc.instances = static_cast<std::uint32_t>(core_.config.instances.size());
    doc.maxInstances = kMaxInstances;
    doc.exclusive = core_.config.exclusive;
    doc.api = core_.config.api;
    doc.libdfBuilt = true;
    for (std::uint32_t i = 0; i < core_.config.instances.size(); ++i) {
        const EngineInstance* instance = instanceAt(i);
        if (instance == nullptr) continue;
        const InstanceConfig& c = core_.config.instances[i];
        ParamsSnapshot::Lane lane;
        lane.deviceIn = c.deviceIn;
        lane.deviceOut = c.deviceOut;
        // Written under the instance mutex while the configuration mutex is not held; read
        // here as a snapshot for the report.
        lane.running = instance->running.load();
        lane.error = instance->lastError;
        lane.inChannels = instance->inChannels.load(std::memory_order_relaxed);
        lane.outChannels = instance->outChannels.load(std::memory_order_relaxed);
        lane.model = c.model;
        lane.modelLoaded = instance->modelLoaded;
        lane.bypassed = c.bypass;
        // Copies the whole configuration record and pairs it with the live state of the chain, so
        // the caller can read the settings after the lock is gone.
        lane.params = PresetParams{c, instance->chain.hasDenoiser()};
        doc.lanes.push_back(std::move(lane));
    }
    return doc;
}

ParamsSnapshot HushwardenEngine::paramsSnapshot() const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    return paramsSnapshotLocked();
}

// Gives one instance's settings, or nullopt when there is nothing to report: with two configured
// instances, index 1 yields a record and index 2 yields nullopt. An exception while locking or
// copying also ends as nullopt, so the caller cannot tell it from an index out of range.
std::optional<PresetParams> HushwardenEngine::presetParams(std::uint32_t index) const {
    try {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        const EngineInstance* instance = instanceAt(index);
        if (index >= core_.config.instances.size() || instance == nullptr) return std::nullopt;
        return PresetParams{core_.config.instances[index], instance->chain.hasDenoiser()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gathers the meter lanes with only the configuration mutex held, so a tick does not wait while
// openInstance loads a model under the instance mutex. The chain and `loadTick` are covered by
// that same configuration mutex; the remaining values come from atomics.
MetersTick HushwardenEngine::metersTick() {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    MetersTick doc;
    doc.sampleRate = core_.config.sampleRate;
    doc.exclusive = core_.config.exclusive;
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
        EngineInstance* instance = instanceAt(i);
        if (instance == nullptr) continue;
        MetersTick::Lane lane;
        lane.meters = instance->chain.readMeters();
        lane.running = instance->running.load();
        lane.inChannels = instance->inChannels.load(std::memory_order_relaxed);
        lane.outChannels = instance->outChannels.load(std::memory_order_relaxed);
        // Loaded once, so the flag and the two figures below agree within a lane. The bridge's
        // figures are read only when it is on; otherwise they are reported as 0.
        const bool bridge = instance->asrcOn.load(std::memory_order_acquire);
        lane.asrcActive = bridge;
        lane.asrcDriftPpm = bridge ? static_cast<double>(instance->asrc.driftPpm()) : 0.0;
        lane.asrcFillPct = bridge ? static_cast<double>(instance->asrc.fillPercent()) : 0.0;
        lane.load = instance->loadTick;
        lane.dfLateFrames = instance->chain.denoiserLateFrames();
        doc.lanes.push_back(std::move(lane));
    }
    return doc;
}

// Reports the order from the configuration alone, so it needs no instance and no open stream.
// `defaults` is the head, middle and tail names joined in that order, and each lane is the
// configured order after normaliseChainOrder.
ChainOrder HushwardenEngine::chainOrder() const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    ChainOrder doc;
    for (auto n : kHeadStages) doc.defaults.emplace_back(n);
    for (auto n : kMiddleStages) doc.defaults.emplace_back(n);
    for (auto n : kTailStages) doc.defaults.emplace_back(n);
    doc.head = stringList(kHeadStages);
    doc.tail = stringList(kTailStages);
    doc.instances = static_cast<std::uint32_t>(core_.config.instances.size());
    for (std::uint32_t i = 0; i < core_.config.instances.size(); ++i) {
        doc.lanes.push_back(normaliseChainOrder(core_.config.instances[i].chainOrder));
    }
    return doc;
}

// Works in steps to keep the locks short: settings and stream status under both mutexes, the API
// names under neither, then the device probe under the instance mutex alone. Querying devices can
// be slow, and leaving the configuration mutex free lets settings and meter ticks go on meanwhile.
// REQUIRES: neither mutex is held by the caller.
DevicesList HushwardenEngine::devicesList() {
    DevicesList doc;
    doc.asrcAvailable = true;
    std::string api;
    {
        // The instance mutex comes first, as the lock order demands. It is needed here as well
        // because `streamFrames` is a plain field that openInstance writes under that mutex only.
        std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
        std::lock_guard<std::mutex> lock(core_.configMutex);
        api = core_.config.api;
        doc.api = core_.config.api;
        doc.bufferFrames = core_.config.bufferFrames;
        doc.asrcMode = core_.config.asrcMode;
        for (std::uint32_t i = 0; i < core_.config.instances.size(); ++i) {
            const InstanceConfig& c = core_.config.instances[i];
            const EngineInstance* instance =
                i < core_.instances.size() ? core_.instances[i].get() : nullptr;
            DevicesList::Lane lane;
            // Reports number instances from 1, while the engine's own index starts at 0: index 0
            // is sent as instance 1.
            lane.instance = i + 1;
            lane.input = c.deviceIn;
            lane.output = c.deviceOut;
            // A configured entry without an instance still gets a lane with its device names; its
            // status fields keep their defaults.
            if (instance != nullptr) {
                lane.running = instance->running.load();
                lane.error = instance->lastError;
                lane.streamFrames = instance->streamFrames;
                lane.xrunUnderflows = instance->xrunUnderflows.load(std::memory_order_relaxed);
                lane.xrunOverflows = instance->xrunOverflows.load(std::memory_order_relaxed);
                lane.resyncCount = instance->resyncCount.load(std::memory_order_relaxed);
            }
            const bool bridge =
                instance != nullptr && instance->asrcOn.load(std::memory_order_acquire);
            lane.asrcActive = bridge;
            lane.asrcDriftPpm = bridge ? static_cast<double>(instance->asrc.driftPpm()) : 0.0;
            lane.asrcFillPct = bridge ? static_cast<double>(instance->asrc.fillPercent()) : 0.0;
            doc.lanes.push_back(std::move(lane));
        }
    }

    for (const AudioApi compiled : audio_->compiledApis()) {
        const std::string name = audio_->apiName(compiled);
        // The names "dummy" and "unspecified" stand for no usable audio system, so they are not
        // offered as a choice.
        if (name.empty() || name == "dummy" || name == "unspecified") continue;
        doc.availableApis.push_back(name);
    }

    {
        std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
        try {
            // A separate device object is created for the queries and destroyed at the end of this
            // block, so the objects that own running streams are not used for them. `api` is the
            // name copied earlier, so a change made since then shows only in the next report.
            std::unique_ptr<AudioDevice> probe = audio_->create(apiFromName(api));
            const std::uint32_t defaultIn = probe->defaultInputDevice();
            const std::uint32_t defaultOut = probe->defaultOutputDevice();
            for (const std::uint32_t id : probe->deviceIds()) {
                const AudioDeviceInfo info = probe->deviceInfo(id);
                const std::string lower = asciiLower(info.name);
                // The match is on the lowered name, so "Default Output" is left out just like
                // "pulse". If the system default is such an alias, no listed device carries the
                // default flag.
                if (lower.find("default") != std::string::npos ||
                    lower.find("pulse") != std::string::npos) {
                    continue;
                }
                DeviceInfo device;
                device.id = id;
                device.name = info.name;
                device.inputChannels = info.inputChannels;
                device.outputChannels = info.outputChannels;
                device.isDefaultInput = id == defaultIn;
                device.isDefaultOutput = id == defaultOut;
                // This is the rate the device prefers, not the rate a stream was opened with.
                device.currentSampleRate = info.preferredSampleRate;
                // A device is listed once per direction it supports: one with 2 inputs and 2
                // outputs appears in both lists, one with 2 inputs and 0 outputs only among the
                // inputs.
                if (info.inputChannels > 0) doc.inputs.push_back(device);
                if (info.outputChannels > 0) doc.outputs.push_back(device);
            }
        } catch (const std::exception&) {
            // No audio API object: the lists stay empty.
        }
    }
    return doc;
}

}  // namespace vantorell::hushwarden
