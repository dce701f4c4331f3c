// Test helper: simulated time for the engine clock (HushwardenEngine::setEngineClock), so that
// watchdog tests move time forward instead of waiting for it. The time is one process-wide
// atomic, because the engine takes a plain function pointer; it starts at 1 s (a stamp of 0
// means "none" to the watchdog) and moves only when a test advances it.
//
// Threads: now() from any thread, audio threads included (lock-free); one test at a time
// advances it.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/HushwardenEngine.h"

namespace vantorell::hushwarden::test {

class SimulatedClock {
  public:
    static constexpr std::int64_t kOriginNs = 1'000'000'000;

    // Resets the time to the origin and installs it as `engine`'s clock.
    // REQUIRES: `engine` is not started.
    explicit SimulatedClock(HushwardenEngine& engine) {
        time_.store(kOriginNs, std::memory_order_release);
        engine.setEngineClock(&now);
    }

    static std::int64_t now() noexcept { return time_.load(std::memory_order_acquire); }
    void advance(std::int64_t ns) { time_.fetch_add(ns, std::memory_order_acq_rel); }

  private:
    static inline std::atomic<std::int64_t> time_{kOriginNs};
};

}  // namespace vantorell::hushwarden::test
