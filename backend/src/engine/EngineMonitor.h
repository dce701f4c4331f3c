// The engine's monitor thread. On a fixed 50 ms grid (a late tick does not shift the ones after
// it) it:
//  - while the engine is started, runs the watchdog pass: reports blocks the callbacks silenced
//    after an exception, and recovers an instance whose callbacks stalled or kept reporting
//    xruns by closing it, pausing 50 ms and opening it again (Watchdog.h holds the rules; at
//    most one recovery per instance in 5 s); after a successful recovery it sends the devices
//    list and the parameter snapshot;
//  - logs the audio threads' elevation reports;
//  - frees the loudness meters the audio threads handed back after a loudness reset;
//  - takes each instance's callback load for the tick and logs it every 30 s;
//  - when a broadcast sink is installed, computes the spectra of the running instances and
//    sends the meter tick.
// It reaches the engine only through MonitoredEngine below; what it reads of an instance it
// reads under the lock that interface names.
//
// Threads: start and stop on the engine's host thread (one at a time); everything else on the
// monitor thread, which sets flush-to-zero and denormals-are-zero for itself.
// Owns: the monitor thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine/EngineState.h"
#include "engine/Watchdog.h"

namespace vantorell::hushwarden {

struct EngineInstance;

// What the monitor needs of the engine. Lock order as in the engine: the instance mutex before
// the configuration mutex; no call below is made with the configuration mutex held.
class MonitoredEngine {
  public:
    using InstanceVisitor = std::function<void(std::uint32_t index, EngineInstance& instance)>;
    using ConfigVisitor = std::function<void(std::uint32_t index, EngineInstance& instance,
                                             std::uint32_t sampleRateHz)>;
    using Sink = std::function<void(EngineEvent)>;

    virtual ~MonitoredEngine() = default;

    // Whether the engine's instances are meant to stream. Any thread.
    virtual bool started() const noexcept = 0;
    // The engine clock (the one the callbacks stamp with), in ns. Any thread.
    virtual std::int64_t monitorNowNs() const noexcept = 0;

    // Calls `each` for every instance, in index order, holding the instance mutex (and not the
    // configuration mutex): no stream opens or closes and no instance comes or goes meanwhile
    // except through the two calls below.
    virtual void forEachInstanceLocked(const InstanceVisitor& each) = 0;
    // Closes, or opens, instance `index`; the open returns its result and leaves `lastError`.
    // REQUIRES: called from inside forEachInstanceLocked.
    virtual void closeInstanceLocked(std::uint32_t index) = 0;
    virtual bool openInstanceLocked(std::uint32_t index) = 0;
    // The instance's `lastError`, read under the configuration mutex.
    virtual std::string lastErrorOf(const EngineInstance& instance) const = 0;

    // Calls `each` for every instance present, holding the configuration mutex (and not the
    // instance mutex): no instance is destroyed meanwhile. `sampleRateHz` is the configured rate.
    virtual void forEachInstanceUnderConfig(const ConfigVisitor& each) = 0;
    // A copy of the broadcast sink (null: none); it only queues, so it returns promptly.
    virtual Sink broadcastSink() const = 0;

    // The state reports the monitor sends; each takes the locks it needs.
    virtual MetersTick metersTick() = 0;
    virtual DevicesList devicesList() = 0;
    virtual ParamsSnapshot paramsSnapshot() const = 0;
};

class EngineMonitor {
  public:
    static constexpr std::int64_t kTickNs = 50'000'000;         // the grid
    static constexpr std::int64_t kReopenPauseNs = 50'000'000;  // between close and reopen
    static constexpr std::uint32_t kLoadReportTicks = 600;      // a load line every 30 s

    // REQUIRES: `engine` outlives this object.
    explicit EngineMonitor(MonitoredEngine& engine) : engine_(engine) {}
    ~EngineMonitor();  // stops the thread
    EngineMonitor(const EngineMonitor&) = delete;
    EngineMonitor& operator=(const EngineMonitor&) = delete;

    // Starts the thread; its first tick comes 50 ms later. Nothing when it runs already.
    void start();
    // Asks the thread to leave and joins it; it leaves at its next check, at most one tick (plus
    // the pass under way) later. Nothing when it does not run.
    // REQUIRES: not called from the monitor thread (throws std::logic_error).
    void stop();

  private:
    void loop();
    void tick();
    void watchdogPass();
    // Logs the elevation reports the audio threads left in `instance`. REQUIRES: on the monitor
    // thread, inside forEachInstanceUnderConfig.
    static void logElevations(EngineInstance& instance);
    // Takes the load figures of the last tick into the instance and logs the 30 s window once
    // it is full. REQUIRES: on the monitor thread, inside forEachInstanceUnderConfig.
    static void takeLoad(EngineInstance& instance, std::uint32_t number, std::uint32_t rateHz);

    MonitoredEngine& engine_;
    Watchdog watchdog_;  // stateless: the rules the pass applies
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};

}  // namespace vantorell::hushwarden
