// The engine's monitor thread: a fixed 50 ms grid on which it reports silenced blocks and
// audio-thread elevations, recovers stalled or xrun-ridden instances, hands loudness meters
// back for freeing, takes each instance's callback load and logs it every 30 s.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "Poco/Logger.h"
#include "common/AudioLimits.h"
#include "engine/HushwardenEngine.h"
#include "engine/SteadyClock.h"
#include "platform/AudioThread.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}

// One load line per running instance every 30 s (600 ticks).
constexpr std::uint32_t kLoadReportTicks = 600;

// Takes the callback's load figures of the last tick into `instance.loadTick` and the report
// window, and logs the window once it spans kLoadReportTicks ticks.
void takeLoad(EngineInstance& instance, std::uint32_t number, std::uint32_t rateHz) {
    LoadFigures tick;
    tick.sumUs =
        static_cast<double>(instance.loadSumNs.exchange(0, std::memory_order_relaxed)) / 1000.0;
    tick.calls = instance.loadCalls.exchange(0, std::memory_order_relaxed);
    tick.maxUs =
        static_cast<double>(instance.loadMaxNs.exchange(0, std::memory_order_relaxed)) / 1000.0;
    tick.periodUs = static_cast<double>(instance.loadFrames.load(std::memory_order_relaxed)) * 1e6 /
                    effectiveRateHz(rateHz);
    instance.loadTick = tick;

    LoadFigures& window = instance.loadWindow;
    window.calls += tick.calls;
    window.sumUs += tick.sumUs;
    window.maxUs = std::max(window.maxUs, tick.maxUs);
    window.periodUs = tick.periodUs;
    if (++instance.loadWindowTicks < kLoadReportTicks) return;
    if (instance.running && window.calls > 0) {
        log().information(
            "HushwardenEngine: instance %u load -- callback mean %.1f us, worst %.1f us of "
            "%.1f us; xruns %s under, %s over; late denoiser frames %s",
            number, window.meanUs(), window.maxUs, window.periodUs,
            std::to_string(instance.xrunUnderflows.load(std::memory_order_relaxed)),
            std::to_string(instance.xrunOverflows.load(std::memory_order_relaxed)),
            std::to_string(instance.chain.denoiserLateFrames()));
    }
    window = LoadFigures{};
    instance.loadWindowTicks = 0;
}

}  // namespace

void HushwardenEngine::monitorLoop() {
    setFlushDenormalsToZero();
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        if (stopRequested_.load(std::memory_order_acquire)) return;
        // Deadlines stay on the grid from the start: a late tick does not shift later ones.
        deadline += std::chrono::nanoseconds(kTickNs);
        std::this_thread::sleep_until(deadline);
        if (stopRequested_.load(std::memory_order_acquire)) return;

        if (started_.load(std::memory_order_acquire)) watchdogPass();

        // Instances are destroyed (when the count shrinks) under the configuration mutex, so
        // the monitor holds it while it reaches them through the lock-free slots.
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            logElevations();
            for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
                if (EngineInstance* instance = instanceAt(i)) {
                    instance->chain.releaseRetiredMeters();
                    takeLoad(*instance, i + 1, config_.sampleRate);
                }
            }
        }

        std::function<void(EngineEvent)> sink;
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            sink = broadcast_;
            if (sink) {
                for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
                    EngineInstance* instance = instanceAt(i);
                    if (instance != nullptr && instance->running) {
                        instance->chain.computeSpectra(config_.sampleRate);
                    }
                }
            }
        }
        if (sink) {
            try {
                sink(metersTick());
            } catch (...) {
                // The monitor thread outlives a failing client or report.
            }
        }
    }
}

void HushwardenEngine::logElevations() {
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
        EngineInstance* instance = instanceAt(i);
        if (instance == nullptr) continue;
        for (ElevationReport& report : instance->elevation) {
            const std::uint8_t state = report.state.exchange(0, std::memory_order_acquire);
            if (state == 0) continue;
            log().information(
                "HushwardenEngine: Audio thread elevated to TIME_CRITICAL, MMCSS=%s (threadId=%u, "
                "FTZ/DAZ=on)",
                std::string(mmcssStateText(static_cast<MmcssState>(state))),
                report.threadId.load(std::memory_order_relaxed));
        }
    }
}

void HushwardenEngine::watchdogPass() {
    bool recovered = false;
    {
        std::lock_guard<std::mutex> lock(instanceMutex_);
        const std::int64_t now = engineNowNs();
        for (std::uint32_t i = 0; i < instances_.size(); ++i) {
            EngineInstance& instance = *instances_[i];
            const std::uint32_t silenced = instance.silencedBlocks.load(std::memory_order_relaxed);
            if (silenced != instance.silencedReported) {
                log().error(
                    "HushwardenEngine: instance %u -- %u audio block(s) silenced after an "
                    "exception in the callback (total %u)",
                    i + 1, silenced - instance.silencedReported, silenced);
                instance.silencedReported = silenced;
            }
            WatchdogObservation seen;
            seen.running = instance.running;
            seen.splitActive = instance.splitActive;
            seen.lastCallbackNs = instance.lastCallbackNs.load(std::memory_order_relaxed);
            seen.lastInputCallbackNs = instance.lastInputCallbackNs.load(std::memory_order_relaxed);
            seen.sustainedXruns = instance.sustainedXruns.load(std::memory_order_relaxed);
            seen.lastResyncNs = instance.lastResyncNs;
            const WatchdogAction action = watchdog_.decide(seen, now);
            if (action == WatchdogAction::None) continue;
            const bool stall = action == WatchdogAction::RecoverStall;

            if (Watchdog::recovers(action)) {
                instance.lastResyncNs = now;
                instance.sustainedXruns.store(false, std::memory_order_relaxed);
                instance.xrunStreak.store(0, std::memory_order_relaxed);
                log().warning(
                    "HushwardenEngine: Auto-recovery resync triggered for instance %u (%s). "
                    "Reopening stream...",
                    i + 1,
                    std::string(stall ? "callback stall > 1.5s" : "sustained xruns/buffer drift"));
                closeInstance(i);
                std::this_thread::sleep_for(std::chrono::nanoseconds(kReopenPauseNs));
                if (openInstance(i)) {
                    const std::uint32_t total =
                        instance.resyncCount.fetch_add(1, std::memory_order_relaxed) + 1;
                    log().information(
                        "HushwardenEngine: Instance %u resynced successfully (total resyncs: %u).",
                        i + 1, total);
                    recovered = true;
                } else {
                    std::string error;
                    {
                        std::lock_guard<std::mutex> configLock(configMutex_);
                        error = instance.lastError;
                    }
                    log().error("HushwardenEngine: Instance %u auto-recovery reopen failed: %s",
                                i + 1, error);
                }
            } else {
                instance.sustainedXruns.store(false, std::memory_order_relaxed);
                instance.xrunStreak.store(0, std::memory_order_relaxed);
            }
        }
    }
    if (recovered) {
        bool hasSink = false;
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            hasSink = static_cast<bool>(broadcast_);
        }
        // Clients see the reopened streams without asking.
        if (hasSink) {
            try {
                broadcast(devicesList());
                broadcast(paramsSnapshot());
            } catch (...) {
                // The monitor thread must outlive any failure to build a report.
            }
        }
    }
}

}  // namespace vantorell::hushwarden
