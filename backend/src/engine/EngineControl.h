// The engine's control operations: the parameter operations, which change one instance's
// record and hand it to the audio thread lock-free, and the settings, which change the
// configuration and reopen the instances that need new streams. HushwardenEngine's public
// setters are these; its header describes each one's effect, this one the contract below.
//
// Locking contract (EngineCore.h has the order: instanceMutex before configMutex):
//  - parameter operations (setParam, setStageEnabled, setBypass, setChainOrder, applyParams,
//    applyPreset) take only the configuration mutex and never block an audio thread;
//  - settings (setAudioApi, setAsrcMode, setBufferFrames, setDevice, setInstanceCount,
//    setModel) hold the instance mutex for the whole call and the configuration mutex only
//    while changing the configuration; when the engine is started they close and reopen the
//    affected instances inside that hold, so a model load never holds the configuration mutex;
//  - resetLoudness holds the instance mutex, and the configuration mutex too for a closed
//    instance;
//  - the events they report (setAudioApi, setDevice) go to the broadcast sink after both
//    mutexes are released; a failing sink or report never fails the operation.
// An index beyond the configuration list, or beyond the instance list where an instance is
// needed, makes an operation do nothing. Exceptions other than those of a reopen (which are
// caught and left in the instance's `lastError`) reach the caller.
//
// Threads: any thread except the audio threads and the broadcast sender's.
// REQUIRES: the caller holds neither engine mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/EngineState.h"
#include "engine/StagePatch.h"

namespace vantorell::hushwarden {

class EngineCallbacks;
struct EngineCore;

// What the settings need of the engine besides its shared state.
class ControlledEngine {
  public:
    virtual ~ControlledEngine() = default;
    // Whether the instances are meant to stream (only then do settings reopen them).
    virtual bool started() const noexcept = 0;
    // Closes, or opens, instance `index`; the open returns its result and leaves `lastError`.
    // REQUIRES: the instance mutex held, the configuration mutex not held.
    virtual void closeInstanceLocked(std::uint32_t index) = 0;
    virtual bool openInstanceLocked(std::uint32_t index) = 0;
    // The reports a setting broadcasts. REQUIRES: neither mutex held.
    virtual DevicesList devicesList() = 0;
    virtual ParamsSnapshot paramsSnapshot() const = 0;
};

class EngineControl {
  public:
    // REQUIRES: all three outlive this object.
    EngineControl(EngineCore& core, EngineCallbacks& callbacks, ControlledEngine& engine)
        : core_(core), callbacks_(callbacks), engine_(engine) {}
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    // Parameter operations: configuration mutex only.
    void setParam(std::uint32_t index, const std::string& stage, const std::string& key,
                  double value);
    void setStageEnabled(std::uint32_t index, const std::string& stage, bool enabled);
    void setBypass(std::uint32_t index, bool on);
    std::vector<std::string> setChainOrder(std::uint32_t index,
                                           const std::vector<std::string>& names);
    void applyParams(std::uint32_t index, const StagePatch& patch);
    void applyPreset(std::uint32_t index, const StagePatch& patch);

    // Settings: instance mutex for the whole call, configuration mutex while changing it.
    void setAudioApi(const std::string& name);
    std::string setAsrcMode(const std::string& mode);
    std::uint32_t setBufferFrames(std::uint32_t frames);
    void setDevice(std::uint32_t index, bool output, const std::string& name);
    std::uint32_t setInstanceCount(std::uint32_t count);
    void setModel(std::uint32_t index, const std::string& model);

    void resetLoudness(std::uint32_t index);

  private:
    // Closes and opens instance `index`; returns the open's result.
    // REQUIRES: instance mutex held, configuration mutex not held.
    bool reopenLocked(std::uint32_t index);
    // Applies `patch` over a copy of instance `index`'s record (of the baseline record with
    // `fromBaseline`) and installs the result in one hand-over. REQUIRES: neither mutex held.
    void applyPatch(std::uint32_t index, const StagePatch& patch, bool fromBaseline);
    // Whether a broadcast sink is installed. REQUIRES: configuration mutex not held.
    bool hasSink() const;
    // Sends `event` through the broadcast sink when one is installed; never throws.
    // REQUIRES: neither mutex held.
    void broadcast(EngineEvent event);

    EngineCore& core_;
    EngineCallbacks& callbacks_;
    ControlledEngine& engine_;
};

}  // namespace vantorell::hushwarden
