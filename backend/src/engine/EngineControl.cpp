// The engine's settings operations: host API, resampler mode, buffer size, devices, instance
// count, model, and parameter patches. Settings that need new streams reopen the affected
// instances when the engine is started; otherwise they only change the configuration.

#include <algorithm>

#include "Poco/Logger.h"
#include "engine/DeviceResolver.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}

constexpr std::uint32_t kMinBufferFrames = 32;
constexpr std::uint32_t kMaxBufferFrames = kLargestBlockFrames;

}  // namespace

void HushwardenEngine::broadcast(EngineEvent event) {
    std::function<void(EngineEvent)> sink;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        sink = broadcast_;
    }
    if (!sink) return;
    try {
        sink(std::move(event));
    } catch (...) {
        // A failing client must not break the operation that reported to it.
    }
}

bool HushwardenEngine::reopenLocked(std::uint32_t index) {
    closeInstance(index);
    return openInstance(index);
}

void HushwardenEngine::setAudioApi(const std::string& name) {
    const std::string wanted = asciiLower(name);
    std::string previous;
    bool changed = false;
    {
        std::lock_guard<std::mutex> instanceLock(instanceMutex_);
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            if (wanted == config_.api) return;
            previous = config_.api;
            config_.api = wanted;
            for (InstanceConfig& instance : config_.instances) {
                instance.deviceIn.clear();
                instance.deviceOut.clear();
            }
            changed = true;
        }
        if (started()) {
            for (std::uint32_t i = 0; i < instances_.size(); ++i) closeInstance(i);
            std::uint32_t ok = 0;
            for (std::uint32_t i = 0; i < instances_.size(); ++i) ok += openInstance(i) ? 1 : 0;
            log().information(
                "HushwardenEngine: audio API changed to %s; reopened %u of %u instance(s)", wanted,
                ok, static_cast<std::uint32_t>(instances_.size()));
        }
    }
    if (changed) {
        bool hasSink = false;
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            hasSink = static_cast<bool>(broadcast_);
        }
        if (hasSink) {
            try {
                broadcast(ApiResult{wanted, true});
            } catch (...) {
            }
            try {
                broadcast(devicesList());
            } catch (...) {
            }
            try {
                broadcast(paramsSnapshot());
            } catch (...) {
            }
        }
        log().information("HushwardenEngine: audio API switched from '%s' to '%s'", previous,
                          wanted);
    }
}

std::string HushwardenEngine::setAsrcMode(const std::string& mode) {
    std::string wanted = asciiLower(mode);
    if (wanted != "off" && wanted != "on" && wanted != "auto") wanted = "auto";
    std::lock_guard<std::mutex> instanceLock(instanceMutex_);
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        if (wanted == config_.asrcMode) return wanted;
        config_.asrcMode = wanted;
    }
    if (started()) {
        for (std::uint32_t i = 0; i < instances_.size(); ++i) reopenLocked(i);
    }
    log().information("HushwardenEngine: ASRC mode -> '%s'", wanted);
    return wanted;
}

std::uint32_t HushwardenEngine::setBufferFrames(std::uint32_t frames) {
    const std::uint32_t stored = std::clamp(frames, kMinBufferFrames, kMaxBufferFrames);
    std::lock_guard<std::mutex> instanceLock(instanceMutex_);
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        config_.bufferFrames = stored;
    }
    if (started()) {
        for (std::uint32_t i = 0; i < instances_.size(); ++i) reopenLocked(i);
    }
    log().information("HushwardenEngine: buffer size -> %u frames requested", stored);
    return stored;
}

void HushwardenEngine::setDevice(std::uint32_t index, bool output, const std::string& name) {
    std::string error;
    {
        std::lock_guard<std::mutex> instanceLock(instanceMutex_);
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            if (index >= config_.instances.size()) return;
            InstanceConfig& instance = config_.instances[index];
            if (apiFromName(config_.api) == AudioApi::WindowsAsio) {
                instance.deviceIn = name;
                instance.deviceOut = name;
            } else if (output) {
                instance.deviceOut = name;
            } else {
                instance.deviceIn = name;
            }
        }
        if (started() && index < instances_.size() && !reopenLocked(index)) {
            std::lock_guard<std::mutex> lock(configMutex_);
            error = instances_[index]->lastError;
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

std::uint32_t HushwardenEngine::setInstanceCount(std::uint32_t count) {
    const std::uint32_t wanted = std::clamp<std::uint32_t>(count, 1, kMaxInstances);
    std::lock_guard<std::mutex> instanceLock(instanceMutex_);
    std::uint32_t before = 0;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        before = static_cast<std::uint32_t>(config_.instances.size());
        if (wanted == before) return wanted;
    }
    // Only the instances that go or come are touched; the others keep streaming.
    for (std::uint32_t i = wanted; i < before; ++i) closeInstance(i);
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        for (std::uint32_t i = wanted; i < before; ++i) parkedConfigs_[i] = config_.instances[i];
        config_.instances.resize(wanted, baselineInstanceConfig());
        for (std::uint32_t i = before; i < wanted; ++i) {
            const auto parked = parkedConfigs_.find(i);
            if (parked != parkedConfigs_.end()) {
                config_.instances[i] = parked->second;
                parkedConfigs_.erase(parked);
            }
        }
        // Removed instances leave the lock-free lookup before they are destroyed; they are
        // closed, so no callback can be running on them.
        for (std::size_t i = wanted; i < instances_.size(); ++i) {
            slots_[i].store(nullptr, std::memory_order_release);
        }
        if (instances_.size() > wanted) instances_.resize(wanted);
        while (instances_.size() < wanted) {
            instances_.push_back(std::make_unique<EngineInstance>());
            slots_[instances_.size() - 1].store(instances_.back().get(), std::memory_order_release);
        }
    }
    if (started()) {
        for (std::uint32_t i = before; i < wanted; ++i) openInstance(i);
    }
    log().information("HushwardenEngine: instance count -> %u", wanted);
    return wanted;
}

void HushwardenEngine::setModel(std::uint32_t index, const std::string& model) {
    std::string status = "ok";
    {
        std::lock_guard<std::mutex> instanceLock(instanceMutex_);
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            if (index >= config_.instances.size()) return;
            config_.instances[index].model = model;
        }
        if (started() && index < instances_.size() && !reopenLocked(index)) {
            std::lock_guard<std::mutex> lock(configMutex_);
            const std::string& error = instances_[index]->lastError;
            status = "FAILED: " + (error.empty() ? std::string("stream restart failed") : error);
        }
    }
    log().information("DeepFilterNet: instance %u model -> '%s' (%s)", index + 1,
                      model.empty() ? std::string("(none -- pass-through)") : model, status);
}

void HushwardenEngine::applyParams(std::uint32_t index, const StagePatch& patch) {
    applyPatch(index, patch, false);
}

void HushwardenEngine::applyPatch(std::uint32_t index, const StagePatch& patch, bool fromBaseline) {
    std::lock_guard<std::mutex> lock(configMutex_);
    EngineInstance* instance = instanceAt(index);
    if (index >= config_.instances.size() || instance == nullptr) return;
    InstanceConfig& current = config_.instances[index];
    InstanceConfig next = fromBaseline ? baselineInstanceConfig() : current;
    for (const StageEntry& e : patch) {
        if (!applyStageEntry(next, e)) {
            log().warning("HushwardenEngine: instance %u parameter %s.%s %s -- kept as it was",
                          index + 1, e.member, e.key, e.why);
        }
    }
    instance->chain.replaceParams(current, next, config_.sampleRate);
}

void HushwardenEngine::resetLoudness(std::uint32_t index) {
    std::lock_guard<std::mutex> instanceLock(instanceMutex_);
    if (index >= instances_.size()) return;
    EngineInstance& instance = *instances_[index];
    if (instance.running) {
        instance.chain.resetLoudness(true);
        return;
    }
    std::lock_guard<std::mutex> lock(configMutex_);
    instance.chain.resetLoudness(false);
}

void HushwardenEngine::applyPreset(std::uint32_t index, const StagePatch& patch) {
    applyPatch(index, patch, true);
}

}  // namespace vantorell::hushwarden
