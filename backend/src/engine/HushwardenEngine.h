// The audio engine: 1 to 8 independent processing instances, each capturing from one device,
// running its chain and playing to another, plus the monitor thread that watches them.
//
// The engine is a facade over its units, each with its own contract:
//  - EngineCore.h: the shared state and its two locks (instance mutex before configuration
//    mutex, always);
//  - EngineControl.h: the parameter and setting operations below and their locking contract;
//  - EngineCallbacks.h: the stream callbacks and the lock-free instance table (audio threads);
//  - EngineMonitor.h: the monitor thread (50 ms grid): watchdog and recovery, meter hand-back,
//    load reports and the meter tick;
//  - BroadcastSender.h: the thread that calls the broadcast sink.
// This class opens and closes the instances' streams and builds the state reports.
//
// Threads:
//  - host thread: construction, start, stop, destruction;
//  - request and live-channel threads: the parameter and setting operations;
//  - the monitor thread; the audio API's callback threads, one per open stream, which take no
//    lock.
// Locks: the instance mutex guards the instance list and every stream open and close; the
// configuration mutex guards the configuration, the instance settings, the broadcast sink and
// the chains' parameter updates. A model load runs with only the instance mutex held, so
// snapshots, setters and the meter tick do not wait for it.
// Owns: the instances (with their streams and chains), the monitor thread and the broadcast
// sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/InstanceConfig.h"
#include "common/AudioLimits.h"
#include "engine/BroadcastSender.h"
#include "engine/EngineCallbacks.h"
#include "engine/EngineConfig.h"
#include "engine/EngineControl.h"
#include "engine/EngineCore.h"
#include "engine/EngineInstance.h"
#include "engine/EngineMonitor.h"
#include "engine/EngineState.h"
#include "engine/StagePatch.h"
#include "engine/SteadyClock.h"
#include "engine/Watchdog.h"
#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

class DfEngineFactory;

class HushwardenEngine : private MonitoredEngine, private ControlledEngine {
  public:
    static constexpr std::uint32_t kXrunStreakLimit = EngineCallbacks::kXrunStreakLimit;
    static constexpr std::int64_t kTickNs = EngineMonitor::kTickNs;
    static constexpr std::int64_t kStallNs = Watchdog::kStallNs;
    static constexpr std::int64_t kResyncHoldOffNs = Watchdog::kHoldOffNs;
    static constexpr std::int64_t kReopenPauseNs = EngineMonitor::kReopenPauseNs;

    using BroadcastSink = std::function<void(const EngineEvent&)>;

    // Clamps the instance list to 1..8 and creates one instance per entry. Touches no device.
    // `audio` creates the audio-API objects (RtAudio, or virtual cards in tests); `denoiser`
    // creates DeepFilterNet handles from model archives and may be null (pass-through).
    HushwardenEngine(EngineConfig config, std::shared_ptr<AudioBackend> audio,
                     std::shared_ptr<DfEngineFactory> denoiser = nullptr);
    ~HushwardenEngine() override;  // stops, then drops the broadcast sink
    HushwardenEngine(const HushwardenEngine&) = delete;
    HushwardenEngine& operator=(const HushwardenEngine&) = delete;

    // Opens every instance and starts the monitor thread; nothing when already started.
    // Start and stop run one at a time (the lifecycle mutex, taken before the instance mutex):
    // a stop called while a start is under way waits for it and then stops, so after any mix of
    // overlapping calls the engine is either started, with every instance opened and the
    // monitor running, or stopped, with every instance closed and no monitor thread.
    // REQUIRES: not called from the monitor thread or the broadcast sink.
    void start();
    // Stops the monitor thread and closes every instance; nothing when not started.
    void stop();
    bool started() const noexcept override { return started_.load(std::memory_order_acquire); }

    // Installs the sink every engine event goes to (null: none). The engine never calls it
    // on its own threads: events are queued and a sender thread calls the sink, one at a
    // time, in the order they were sent; a full queue drops the oldest meter tick first
    // (BroadcastSender.h).
    // REQUIRES: the sink returns promptly and never waits on network I/O (queue a slow
    // client's frames instead); it must not call back into the engine's setters; what it
    // refers to lives until the engine is destroyed (a sink replaced here may still be
    // finishing its last call on the sender thread).
    void setBroadcast(BroadcastSink sink);
    // What the broadcast queue has done so far; for reports and tests.
    struct BroadcastStats {
        std::uint64_t posted = 0;
        std::uint64_t delivered = 0;
        std::uint64_t droppedTicks = 0;
        std::uint64_t droppedDocuments = 0;
    };
    BroadcastStats broadcastStats() const;

    // Parameter operations of one instance (index from 0); an index beyond the list does
    // nothing. They hold the configuration mutex and reach the audio thread lock-free
    // (EngineControl.h has the locking contract of every operation down to resetLoudness).
    void setParam(std::uint32_t index, const std::string& stage, const std::string& key,
                  double value) {
        control_.setParam(index, stage, key, value);
    }
    void setStageEnabled(std::uint32_t index, const std::string& stage, bool enabled) {
        control_.setStageEnabled(index, stage, enabled);
    }
    void setBypass(std::uint32_t index, bool on) { control_.setBypass(index, on); }
    // Stores and applies the effective nine-name order for `names`; returns it (empty for an
    // index beyond the list).
    std::vector<std::string> setChainOrder(std::uint32_t index,
                                           const std::vector<std::string>& names) {
        return control_.setChainOrder(index, names);
    }

    // Settings that reopen instances when the engine is started. They hold the instance mutex
    // for the whole call and the configuration mutex only while changing the configuration;
    // their events are broadcast after both are released.
    void setAudioApi(const std::string& name) { control_.setAudioApi(name); }
    // Returns the mode stored.
    std::string setAsrcMode(const std::string& mode) { return control_.setAsrcMode(mode); }
    // Returns the value stored.
    std::uint32_t setBufferFrames(std::uint32_t frames) { return control_.setBufferFrames(frames); }
    void setDevice(std::uint32_t index, bool output, const std::string& name) {
        control_.setDevice(index, output, name);
    }
    // Opens or closes only the instances added or removed; returns the count in force.
    std::uint32_t setInstanceCount(std::uint32_t count) { return control_.setInstanceCount(count); }
    void setModel(std::uint32_t index, const std::string& model) {
        control_.setModel(index, model);
    }

    // Applies a parameter patch (the stage members of a document, as in the snapshot's lanes;
    // read by live/StageDocument.h): the whole patch is applied to a copy of the instance's
    // record, which then replaces the record and reaches the audio thread in one snapshot, so
    // no block runs with half a document. A refused entry is logged and keeps its value.
    void applyParams(std::uint32_t index, const StagePatch& patch) {
        control_.applyParams(index, patch);
    }
    // The baseline parameters overlaid with `patch`, applied in one step as above: what the
    // patch leaves out returns to the baseline.
    void applyPreset(std::uint32_t index, const StagePatch& patch) {
        control_.applyPreset(index, patch);
    }

    // State reports (the live channel writes them as documents: live/EngineDocuments.h).
    ParamsSnapshot paramsSnapshot() const override;
    DevicesList devicesList() override;
    ChainOrder chainOrder() const;
    // One instance's parameter record; nullopt for an index beyond the lists.
    std::optional<PresetParams> presetParams(std::uint32_t index) const;
    // The live meters of every instance; takes (and so restarts) the stages' accumulating
    // gain-reduction words. Called by the monitor thread every 50 ms.
    MetersTick metersTick() override;

    // Restarts both loudness measurements of one instance: a running instance swaps in fresh
    // meters at its next block, a closed one gets them at once.
    void resetLoudness(std::uint32_t index) { control_.resetLoudness(index); }

    // One block of instance `index` through its chain. // audio thread
    void processBlock(std::uint32_t index, const float* input, std::uint32_t inChannels,
                      float* output, std::uint32_t outChannels, std::uint32_t frames) {
        callbacks_.processBlock(index, input, inChannels, output, outChannels, frames);
    }

    // Copies for reports and tests.
    EngineConfig currentConfig() const;
    std::uint32_t instanceCount() const;

    // What reports and tests read of one instance.
    struct InstanceStatus {
        bool running = false;
        bool streamOpen = false;  // the audio API still holds the main stream open
        bool splitActive = false;
        std::string lastError;
        std::string modelLoaded;
        std::uint32_t inChannels = 0;
        std::uint32_t outChannels = 0;
        std::uint32_t streamFrames = 0;
        std::uint64_t xrunUnderflows = 0;
        std::uint64_t xrunOverflows = 0;
        std::uint32_t resyncCount = 0;
        std::uint32_t silencedBlocks = 0;
        bool sustainedXruns = false;
        ChainMeters meters;
        // Split bridge: whether it resamples, whether its output still waits for the
        // pre-buffer, its last correction in ppm (positive: the output card runs faster than
        // the capture card) and the buffered share of its ring in percent; 0 when not active.
        bool asrcActive = false;
        bool asrcPriming = false;
        float asrcDriftPpm = 0.0f;
        float asrcFillPct = 0.0f;
        // Parameter snapshots handed to the audio thread since the engine was built.
        std::uint64_t paramSnapshots = 0;
    };
    InstanceStatus instanceStatus(std::uint32_t index) const;

    // Closes and reopens one instance of a started engine. Returns the open's result; false
    // for an index beyond the list or a stopped engine (which keeps every instance closed).
    bool reopenInstance(std::uint32_t index);

    // The clock the split bridge times its blocks with (steady-clock nanoseconds unless set;
    // null restores that). A virtual driver that runs two simulated card clocks faster than
    // real time installs its simulated time here, so that the bridge sees the timing of the
    // cards it simulates; the watchdog's stamps stay on the engine clock. Any thread; the
    // callbacks take it up at their next block.
    using BridgeClock = EngineCallbacks::Clock;
    void setBridgeClock(BridgeClock clock) noexcept { callbacks_.setBridgeClock(clock); }

    // The engine clock, in nanoseconds: the callbacks stamp their activity with it, an open
    // stamps the fresh streams with it, and the watchdog measures stalls and the hold-off
    // against it. The steady clock unless set; null restores that. Tests install simulated
    // time here to drive the watchdog without waiting. The monitor's 50 ms grid and the pause
    // between close and reopen stay on real time; the split bridge keeps its own clock.
    // REQUIRES: the engine is not started (stamps of two clocks would be compared); `clock`
    // never goes back and is callable from audio threads (no lock, no allocation). A time of 0
    // stamps nothing: the watchdog reads it as "no callback yet".
    using EngineClock = EngineCallbacks::Clock;
    void setEngineClock(EngineClock clock) noexcept { callbacks_.setEngineClock(clock); }

    // The user data the streams of instance `index` carry; with it the callbacks below can be
    // driven directly (tests, benchmarks). Any thread.
    CallbackTarget callbackTarget(std::uint32_t index) noexcept {
        return CallbackTarget{&callbacks_, index};
    }

    // Stream callbacks (RtAudio's signature; EngineCallbacks.h), for a stream whose user data
    // is an instance's CallbackTarget. // audio thread
    static int duplexCallback(void* output, void* input, unsigned int frames, double streamTime,
                              unsigned int status, void* userData) {
        return EngineCallbacks::duplex(output, input, frames, streamTime, status, userData);
    }
    static int splitInputCallback(void* output, void* input, unsigned int frames, double streamTime,
                                  unsigned int status, void* userData) {
        return EngineCallbacks::splitInput(output, input, frames, streamTime, status, userData);
    }
    static int splitOutputCallback(void* output, void* input, unsigned int frames,
                                   double streamTime, unsigned int status, void* userData) {
        return EngineCallbacks::splitOutput(output, input, frames, streamTime, status, userData);
    }

  private:
    // REQUIRES: instance mutex held, configuration mutex not held.
    bool openInstance(std::uint32_t index);
    void closeInstance(std::uint32_t index);
    void failInstance(std::uint32_t index, const std::string& message);

    // Throws "rtaudio <step>: <text>" for codes above Warning.
    static void checkRt(AudioDevice& api, AudioError code, const std::string& step);

    // Lock-free lookup. // audio thread
    EngineInstance* instanceAt(std::uint32_t index) const noexcept {
        return callbacks_.instanceAt(index);
    }
    // REQUIRES: configuration mutex held.
    ParamsSnapshot paramsSnapshotLocked() const;

    // MonitoredEngine and ControlledEngine (their headers state the contracts).
    std::int64_t monitorNowNs() const noexcept override { return callbacks_.engineNowNs(); }
    void forEachInstanceLocked(const InstanceVisitor& each) override;
    void closeInstanceLocked(std::uint32_t index) override { closeInstance(index); }
    bool openInstanceLocked(std::uint32_t index) override { return openInstance(index); }
    std::string lastErrorOf(const EngineInstance& instance) const override;
    void forEachInstanceUnderConfig(const ConfigVisitor& each) override;
    Sink broadcastSink() const override;

    std::shared_ptr<AudioBackend> audio_;
    std::shared_ptr<DfEngineFactory> denoiser_;

    // Serialises start and stop (and so destruction's stop); taken before any engine mutex.
    std::mutex lifecycleMutex_;
    EngineCore core_;
    EngineCallbacks callbacks_;
    EngineControl control_{core_, callbacks_, *this};
    std::atomic<bool> started_{false};
    EngineMonitor monitor_{*this};
    // Declared last: its thread ends first, before anything its sink could reach goes.
    std::unique_ptr<BroadcastSender> sender_ = std::make_unique<BroadcastSender>();
};

}  // namespace vantorell::hushwarden
