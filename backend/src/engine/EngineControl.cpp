/*
 * Carries out changes to settings while audio may be running. A change that affects streams takes
 * `instanceMutex`, updates the stored configuration under `configMutex` and, if the engine is
 * started, closes and reopens the instances concerned. A change to chain parameters takes only
 * `configMutex` and goes straight to the chain, without reopening a stream. Where both mutexes are
 * needed, `instanceMutex` comes first; the reverse order could deadlock. Clients are told through
 * broadcast once the locks are released.
 */
#include "engine/EngineControl.h"

#include <algorithm>
#include <mutex>

#include "Poco/Logger.h"
#include "engine/DeviceResolver.h"
#include "engine/EngineCallbacks.h"
#include "engine/EngineCore.h"
#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}

// The range for requested block sizes. Its upper end is also the largest block splitOutput
// accepts; a larger one would be played as silence.
constexpr std::uint32_t kMinBufferFrames = kSmallestBufferFrames;
constexpr std::uint32_t kMaxBufferFrames = kLargestBlockFrames;

}  // namespace

// Copies the sink under the lock and calls the copy without it. The sink may then call back into
// the engine without deadlocking, and replacing it meanwhile doesn't destroy the function being
// run. Must not be called with `configMutex` held, as that mutex is not recursive.
void EngineControl::broadcast(EngineEvent event) {
    std::function<void(EngineEvent)> sink;
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        sink = core_.broadcast;
    }
    if (!sink) return;
    try {
        sink(std::move(event));
    } catch (...) {
        // A failing client must not break the operation that reported to it.
    }
}

bool EngineControl::hasSink() const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    return static_cast<bool>(core_.broadcast);
}

// REQUIRES: the caller holds `instanceMutex` and not `configMutex`. The old streams are closed
// before the same index opens again, and the result is that of the open alone.
bool EngineControl::reopenLocked(std::uint32_t index) {
    engine_.closeInstanceLocked(index);
    return engine_.openInstanceLocked(index);
}

// Stores the lower-cased name, drops the device choices, reopens every instance and then informs
// the clients. Naming the API already in use returns early, without interrupting audio or sending
// events.
void EngineControl::setAudioApi(const std::string& name) {
    const std::string wanted = asciiLower(name);
    std::string previous;
    bool changed = false;
    {
        std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
        {
            std::lock_guard<std::mutex> lock(core_.configMutex);
            if (wanted == core_.config.api) return;
            previous = core_.config.api;
            core_.config.api = wanted;
            for (InstanceConfig& instance : core_.config.instances) {
                // Device names belong to the API that listed them. An empty name selects the
                // system default in resolveDevice, so no name of the old API is searched for in
                // the new one.
                instance.deviceIn.clear();
                instance.deviceOut.clear();
            }
            changed = true;
        }
        if (engine_.started()) {
            const auto count = static_cast<std::uint32_t>(core_.instances.size());
            // All instances are closed before the first is opened, so streams of the old and the
            // new API don't run side by side.
            for (std::uint32_t i = 0; i < count; ++i) engine_.closeInstanceLocked(i);
            std::uint32_t ok = 0;
            for (std::uint32_t i = 0; i < count; ++i) ok += engine_.openInstanceLocked(i) ? 1 : 0;
            log().information(
                "HushwardenEngine: audio API changed to %s; reopened %u of %u instance(s)", wanted,
                ok, static_cast<std::uint32_t>(core_.instances.size()));
        }
    }
    if (changed) {
        // Both locks are released by now, which broadcast needs. Asking for a sink first avoids
        // building the device list and the parameter snapshot when nobody listens.
        if (hasSink()) {
            try {
                broadcast(ApiResult{wanted, true});
            } catch (...) {
            }
            // broadcast already swallows what the sink throws; this guards the building of the
            // event, so that a failing device list doesn't keep the snapshot from being sent.
            try {
                broadcast(engine_.devicesList());
            } catch (...) {
            }
            try {
                broadcast(engine_.paramsSnapshot());
            } catch (...) {
            }
        }
        log().information("HushwardenEngine: audio API switched from '%s' to '%s'", previous,
                          wanted);
    }
}

// Returns the mode really stored, which can differ from the one asked for: "ON" gives "on", and an
// unknown word gives "auto". An unchanged mode leaves the streams running.
std::string EngineControl::setAsrcMode(const std::string& mode) {
    std::string wanted = asciiLower(mode);
    if (wanted != "off" && wanted != "on" && wanted != "auto") wanted = "auto";
    std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        if (wanted == core_.config.asrcMode) return wanted;
        core_.config.asrcMode = wanted;
    }
    if (engine_.started()) {
        for (std::uint32_t i = 0; i < core_.instances.size(); ++i) reopenLocked(i);
    }
    log().information("HushwardenEngine: ASRC mode -> '%s'", wanted);
    return wanted;
}

// Returns the clamped size. There is no early return for an equal value, so setting the same size
// again still reopens the streams.
std::uint32_t EngineControl::setBufferFrames(std::uint32_t frames) {
    const std::uint32_t stored = std::clamp(frames, kMinBufferFrames, kMaxBufferFrames);
    std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        core_.config.bufferFrames = stored;
    }
    if (engine_.started()) {
        for (std::uint32_t i = 0; i < core_.instances.size(); ++i) reopenLocked(i);
    }
    log().information("HushwardenEngine: buffer size -> %u frames requested", stored);
    return stored;
}

// Stores the name and reopens just this instance. An unknown index returns without an event. On an
// engine that isn't started the name is only stored, and the event reports success because nothing
// was opened that could fail.
void EngineControl::setDevice(std::uint32_t index, bool output, const std::string& name) {
    std::string error;
    {
        std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
        {
            std::lock_guard<std::mutex> lock(core_.configMutex);
            if (index >= core_.config.instances.size()) return;
            InstanceConfig& instance = core_.config.instances[index];
            // With ASIO both directions take the same name whichever side was asked for, so input
            // and output can't end up on different drivers.
            if (apiFromName(core_.config.api) == AudioApi::WindowsAsio) {
                instance.deviceIn = name;
                instance.deviceOut = name;
            } else if (output) {
                instance.deviceOut = name;
            } else {
                instance.deviceIn = name;
            }
        }
        if (engine_.started() && index < core_.instances.size() && !reopenLocked(index)) {
            std::lock_guard<std::mutex> lock(core_.configMutex);
            // Copied under `configMutex`, because the text is used after both locks are gone.
            error = core_.instances[index]->lastError;
            // An empty error means success in the event and the log line below, so a failed open
            // without a text needs one.
            if (error.empty()) error = "device open failed";
        }
    }
    const char* side = output ? "output" : "input";
    try {
        broadcast(DeviceResult{index + 1, side, name, error.empty(), error});
    } catch (...) {
    }
    log().information("HushwardenEngine: instance %u device %s = '%s' (%s)", index + 1,
                      std::string(side), name.empty() ? std::string("(system default)") : name,
                      error.empty() ? std::string("ok") : "FAILED: " + error);
}

// Shrinking closes the surplus instances, parks their settings and destroys them; growing creates
// instances, gives them parked or baseline settings and opens them. Going from 4 to 2 parks the
// settings of indexes 2 and 3, and going back to 3 restores index 2 while 3 stays parked.
std::uint32_t EngineControl::setInstanceCount(std::uint32_t count) {
    const std::uint32_t wanted = std::clamp<std::uint32_t>(count, 1, kMaxInstances);
    std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
    std::uint32_t before = 0;
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        before = static_cast<std::uint32_t>(core_.config.instances.size());
        if (wanted == before) return wanted;
    }
    // Only the instances that go or come are touched; the others keep streaming.
    for (std::uint32_t i = wanted; i < before; ++i) engine_.closeInstanceLocked(i);
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        for (std::uint32_t i = wanted; i < before; ++i) {
            core_.parkedConfigs[i] = core_.config.instances[i];
        }
        // New entries start from the baseline, which stays in force for an index that has nothing
        // parked.
        core_.config.instances.resize(wanted, baselineInstanceConfig());
        for (std::uint32_t i = before; i < wanted; ++i) {
            const auto parked = core_.parkedConfigs.find(i);
            if (parked != core_.parkedConfigs.end()) {
                core_.config.instances[i] = parked->second;
                // Taken out once restored, since the live entry is now the one that changes.
                core_.parkedConfigs.erase(parked);
            }
        }
        // Removed instances leave the lock-free lookup before they are destroyed; they are
        // closed, so no callback can be running on them.
        for (std::size_t i = wanted; i < core_.instances.size(); ++i) {
            callbacks_.publish(static_cast<std::uint32_t>(i), nullptr);
        }
        // Must stay under `configMutex`: applyPatch, setParam and the other chain setters find the
        // instance through the table and use it under that mutex alone, so destroying it elsewhere
        // could pull it from under them.
        if (core_.instances.size() > wanted) core_.instances.resize(wanted);
        while (core_.instances.size() < wanted) {
            // Each instance is a heap object of its own, so the published pointers stay valid when
            // the vector grows.
            core_.instances.push_back(std::make_unique<EngineInstance>());
            callbacks_.publish(static_cast<std::uint32_t>(core_.instances.size() - 1),
                               core_.instances.back().get());
        }
    }
    if (engine_.started()) {
        // Opened only after publication, since a callback that finds no instance in the table
        // returns without doing any work.
        for (std::uint32_t i = before; i < wanted; ++i) engine_.openInstanceLocked(i);
    }
    log().information("HushwardenEngine: instance count -> %u", wanted);
    return wanted;
}

// Stores the model name first, then reopens the instance so that the change reaches its streams.
// An unknown index is ignored without a log line; on an engine that isn't started the name waits
// for the next open.
void EngineControl::setModel(std::uint32_t index, const std::string& model) {
    std::string status = "ok";
    {
        std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
        {
            std::lock_guard<std::mutex> lock(core_.configMutex);
            if (index >= core_.config.instances.size()) return;
            core_.config.instances[index].model = model;
        }
        if (engine_.started() && index < core_.instances.size() && !reopenLocked(index)) {
            std::lock_guard<std::mutex> lock(core_.configMutex);
            const std::string& error = core_.instances[index]->lastError;
            status = "FAILED: " + (error.empty() ? std::string("stream restart failed") : error);
        }
    }
    log().information("DeepFilterNet: instance %u model -> '%s' (%s)", index + 1,
                      model.empty() ? std::string("(none -- pass-through)") : model, status);
}

void EngineControl::applyParams(std::uint32_t index, const StagePatch& patch) {
    applyPatch(index, patch, false);
}

// Builds the complete new settings in a copy and hands old and new to the chain in one call, so
// the live settings are not half changed while the patch is walked. With `fromBaseline`, whatever
// the patch doesn't name returns to the baseline; without it, such values stay as they are.
void EngineControl::applyPatch(std::uint32_t index, const StagePatch& patch, bool fromBaseline) {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    EngineInstance* instance = callbacks_.instanceAt(index);
    if (index >= core_.config.instances.size() || instance == nullptr) return;
    InstanceConfig& current = core_.config.instances[index];
    InstanceConfig next = fromBaseline ? baselineInstanceConfig() : current;
    for (const StageEntry& e : patch) {
        // A refused entry is only logged; the entries after it are still applied.
        if (!applyStageEntry(next, e)) {
            log().warning("HushwardenEngine: instance %u parameter %s.%s %s -- kept as it was",
                          index + 1, e.member, e.key, e.why);
        }
    }
    instance->chain.replaceParams(current, next, core_.config.sampleRate);
}

// `instanceMutex` is held throughout, so the instance can't start, stop or vanish between the test
// of `running` and the reset. The chain is told which case applies, and for a stopped instance
// `configMutex` is held as well.
void EngineControl::resetLoudness(std::uint32_t index) {
    std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
    if (index >= core_.instances.size()) return;
    EngineInstance& instance = *core_.instances[index];
    if (instance.running) {
        instance.chain.resetLoudness(true);
        return;
    }
    std::lock_guard<std::mutex> lock(core_.configMutex);
    instance.chain.resetLoudness(false);
}

// A preset describes the whole sound, so it starts from the baseline and nothing of the earlier
// settings shines through.
void EngineControl::applyPreset(std::uint32_t index, const StagePatch& patch) {
    applyPatch(index, patch, true);
}

// The index is checked against both the stored list and the published table, because the chain and
// its configuration entry are needed together. The same check guards the setters below.
void EngineControl::setParam(std::uint32_t index, const std::string& stage, const std::string& key,
                             double value) {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    EngineInstance* instance = callbacks_.instanceAt(index);
    if (index >= core_.config.instances.size() || instance == nullptr) return;
    instance->chain.setParam(core_.config.instances[index], core_.config.sampleRate, stage, key,
                             value);
}

void EngineControl::setStageEnabled(std::uint32_t index, const std::string& stage, bool enabled) {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    EngineInstance* instance = callbacks_.instanceAt(index);
    if (index >= core_.config.instances.size() || instance == nullptr) return;
    instance->chain.setStageEnabled(core_.config.instances[index], core_.config.sampleRate, stage,
                                    enabled);
}

void EngineControl::setBypass(std::uint32_t index, bool on) {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    EngineInstance* instance = callbacks_.instanceAt(index);
    if (index >= core_.config.instances.size() || instance == nullptr) return;
    instance->chain.setBypass(core_.config.instances[index], on);
}

// Returns the order read back from the configuration after the chain has dealt with `names`, so
// the caller learns what is in force rather than what was asked for. An unknown index gives an
// empty list.
std::vector<std::string> EngineControl::setChainOrder(std::uint32_t index,
                                                      const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    EngineInstance* instance = callbacks_.instanceAt(index);
    if (index >= core_.config.instances.size() || instance == nullptr) return {};
    instance->chain.setChainOrder(core_.config.instances[index], names, index + 1);
    return core_.config.instances[index].chainOrder;
}

}  // namespace vantorell::hushwarden
