/*
 * Runs a background thread that looks after the audio instances at a fixed tick. Each tick first
 * lets the watchdog reopen stalled or failing streams of a started engine, then collects the
 * figures the audio callbacks left in atomics, and last sends a meter report if a sink is
 * installed. Logging and reopening happen here so that the audio threads need not do them.
 * Instances are reached only through the engine's locked walks, and events go out after a walk has
 * ended.
 */
#include "engine/EngineMonitor.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "Poco/Logger.h"
#include "engine/EngineInstance.h"
#include "engine/SteadyClock.h"
#include "platform/AudioThread.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}

// A failing client must not stop the documents after it.
void send(const MonitoredEngine::Sink& sink, EngineEvent event) {
    // Guards the sink call alone. The event is built before this function is entered, so a failure
    // to build it reaches the caller.
    try {
        sink(std::move(event));
    } catch (...) {
    }
}

}  // namespace

// Destroying a std::thread that is still joinable would terminate the process.
EngineMonitor::~EngineMonitor() {
    stop();
}

// Does nothing when the thread already exists. The flag is cleared before the thread is created;
// otherwise a start after a stop would see the old request and return at once. `thread_` has no
// lock of its own, so start and stop must not overlap.
void EngineMonitor::start() {
    if (thread_.joinable()) return;
    stopRequested_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { loop(); });
}

// Returns once the thread has ended, which can take the rest of a sleep plus a tick in progress.
// The caller must not hold an engine mutex, because that tick may be waiting for it. A join from
// the monitor thread itself could never finish, hence the exception.
void EngineMonitor::stop() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        throw std::logic_error("HushwardenEngine::stop called from the monitor thread");
    }
    stopRequested_.store(true, std::memory_order_release);
    thread_.join();
}

void EngineMonitor::loop() {
    // The floating-point mode belongs to the thread, so it has to be set here and not by the
    // thread that calls start.
    setFlushDenormalsToZero();
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        if (stopRequested_.load(std::memory_order_acquire)) return;
        // Deadlines stay on the grid from the start: a late tick does not shift later ones.
        deadline += std::chrono::nanoseconds(kTickNs);
        // Returns at once for a deadline already past, so missed ticks are made up back to back.
        // If the tick due at 1 period runs until 3.5, those due at 2 and 3 follow immediately and
        // the next waits for 4.
        std::this_thread::sleep_until(deadline);
        // Checked again so that a stop requested during the sleep does not cost another tick.
        if (stopRequested_.load(std::memory_order_acquire)) return;
        tick();
    }
}

void EngineMonitor::tick() {
    // Runs before the walk below and outside it, since a reopen needs the instance mutex, which
    // must be taken before the configuration mutex.
    if (engine_.started()) watchdogPass();

    // Instances are destroyed (when the count shrinks) under the configuration mutex, so the
    // monitor reaches them under it.
    engine_.forEachInstanceUnderConfig(
        [](std::uint32_t index, EngineInstance& instance, std::uint32_t rateHz) {
            logElevations(instance);
            instance.chain.releaseRetiredMeters();
            takeLoad(instance, index + 1, rateHz);
        });

    // A copy of the sink, so it can be called with no mutex held. Without a sink the spectra and
    // the report are skipped, but the logs and load figures above are still handled.
    const MonitoredEngine::Sink sink = engine_.broadcastSink();
    if (!sink) return;
    engine_.forEachInstanceUnderConfig(
        [](std::uint32_t, EngineInstance& instance, std::uint32_t rateHz) {
            // Done before the report is built, so that the report can carry this tick's spectra.
            if (instance.running) instance.chain.computeSpectra(rateHz);
        });
    try {
        sink(engine_.metersTick());
    } catch (...) {
        // The monitor thread outlives a failing client or report.
    }
}

void EngineMonitor::logElevations(EngineInstance& instance) {
    for (ElevationReport& report : instance.elevation) {
        // The exchange takes the report and frees the slot in one step, so it is logged once and a
        // later elevation can use the slot again. Its acquire order keeps the read of `threadId`
        // below from moving ahead of it.
        const std::uint8_t state = report.state.exchange(0, std::memory_order_acquire);
        if (state == 0) continue;
        log().information(
            "HushwardenEngine: Audio thread elevated to TIME_CRITICAL, MMCSS=%s (threadId=%u, "
            "FTZ/DAZ=on)",
            std::string(mmcssStateText(static_cast<MmcssState>(state))),
            report.threadId.load(std::memory_order_relaxed));
    }
}

// Moves the callback's counters into a tick record and adds that to the longer log window. The
// counters are taken one by one, so a callback finishing in between may have its time in this tick
// and its call in the next; nothing is lost, only shifted. REQUIRES: the configuration mutex held,
// for `loadTick`.
void EngineMonitor::takeLoad(EngineInstance& instance, std::uint32_t number, std::uint32_t rateHz) {
    LoadFigures tick;
    tick.sumUs =
        static_cast<double>(instance.loadSumNs.exchange(0, std::memory_order_relaxed)) / 1000.0;
    tick.calls = instance.loadCalls.exchange(0, std::memory_order_relaxed);
    tick.maxUs =
        static_cast<double>(instance.loadMaxNs.exchange(0, std::memory_order_relaxed)) / 1000.0;
    // The block length is read but not cleared, so the period survives a tick without callbacks.
    // 480 frames at an effective 48000 Hz give 10000 us.
    tick.periodUs = static_cast<double>(instance.loadFrames.load(std::memory_order_relaxed)) * 1e6 /
                    effectiveRateHz(rateHz);
    instance.loadTick = tick;

    // Sums and calls are added, not means, so each call weighs the same: 4 calls of 2400 us in
    // total and 1 call of 1100 us give 3500 / 5 = 700 us.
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
    // The window restarts even when nothing was logged, so idle time does not leak into the next
    // line. The xrun counts in that line are totals and are not reset.
    window = LoadFigures{};
    instance.loadWindowTicks = 0;
}

// The instance mutex is held for the whole walk, as closing and opening a stream require, so
// settings wait while an instance is recovered.
void EngineMonitor::watchdogPass() {
    bool recovered = false;
    std::int64_t now = 0;
    bool haveNow = false;
    engine_.forEachInstanceLocked([&](std::uint32_t i, EngineInstance& instance) {
        if (!haveNow) {  // read once the instances are held, so a pass sees one "now"
            now = engine_.monitorNowNs();
            haveNow = true;
        }
        const std::uint32_t silenced = instance.silencedBlocks.load(std::memory_order_relaxed);
        // Logs only the growth since the last pass: 3 reported and 5 counted gives 2 new blocks,
        // total 5.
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
        seen.reopenFailed = instance.reopenFailed;
        const WatchdogAction action = watchdog_.decide(seen, now);
        if (action == WatchdogAction::None) return;

        // Cleared for every action, also one that does not recover. Old xruns therefore cannot
        // trigger a recovery the moment the hold-off ends, or count against the reopened stream.
        instance.sustainedXruns.store(false, std::memory_order_relaxed);
        instance.xrunStreak.store(0, std::memory_order_relaxed);
        if (!Watchdog::recovers(action)) return;  // inside the hold-off: the event is dropped

        // Set before the attempt, so a failed reopen starts a new hold-off just as a successful
        // one does.
        instance.lastResyncNs = now;
        const bool retry = action == WatchdogAction::RetryReopen;
        if (!retry) {  // a retry every hold-off while the audio server is away stays quiet
            const bool stall = action == WatchdogAction::RecoverStall;
            log().warning(
                "HushwardenEngine: Auto-recovery resync triggered for instance %u (%s). "
                "Reopening stream...",
                i + 1,
                std::string(stall ? "callback stall > 1.5s" : "sustained xruns/buffer drift"));
            engine_.closeInstanceLocked(i);
            std::this_thread::sleep_for(std::chrono::nanoseconds(kReopenPauseNs));
        }
        // Set around this one open only, so that opens made for other reasons log their failures
        // as usual.
        instance.quietRetry = retry;
        const bool reopened = engine_.openInstanceLocked(i);
        instance.quietRetry = false;
        if (reopened) {
            const std::uint32_t total =
                instance.resyncCount.fetch_add(1, std::memory_order_relaxed) + 1;
            log().information(
                "HushwardenEngine: Instance %u resynced successfully (total resyncs: %u).", i + 1,
                total);
            instance.reopenFailed = false;
            instance.reopenError.clear();
            recovered = true;
        } else {
            // Tried again after each hold-off: an audio server that restarts a few seconds
            // later, or a device plugged back in, brings the instance back by itself.
            const std::string why = engine_.lastErrorOf(instance);
            // Logs the first failure and each change of reason: failures A, A, B in a row write
            // two lines, for the first A and for B.
            if (!retry || why != instance.reopenError) {
                log().error("HushwardenEngine: Instance %u auto-recovery reopen failed: %s", i + 1,
                            why);
            }
            instance.reopenFailed = true;
            instance.reopenError = why;
        }
    });
    // Reached after the walk has released the instance mutex, which building the device list takes
    // again. One pair of reports covers all instances recovered in this pass.
    if (!recovered) return;
    // Clients see the reopened streams without asking.
    const MonitoredEngine::Sink sink = engine_.broadcastSink();
    if (!sink) return;
    // Catches a report that cannot be built, in which case the rest is skipped. A failing sink is
    // already handled in send, so the parameters still follow the device list.
    try {
        send(sink, engine_.devicesList());
        send(sink, engine_.paramsSnapshot());
    } catch (...) {
        // The monitor thread must outlive any failure to build a report.
    }
}

}  // namespace vantorell::hushwarden
