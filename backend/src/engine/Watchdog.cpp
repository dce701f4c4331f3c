// The watchdog's rules for one instance (see the header).

#include "engine/Watchdog.h"

namespace vantorell::hushwarden {

namespace {

// The limit is exclusive: a stamp of 1.0 s is not stalled at 2.5 s, but is one nanosecond later.
bool stalled(std::int64_t stampNs, std::int64_t nowNs) noexcept {
    return stampNs > 0 && nowNs - stampNs > Watchdog::kStallNs;
}

}  // namespace

WatchdogAction Watchdog::decide(const WatchdogObservation& instance,
                                std::int64_t nowNs) const noexcept {
    // Without the zero test, "never recovered" would read as a recovery at clock zero and block
    // recoveries during the clock's first 5 s.
    const bool heldOff = instance.lastResyncNs > 0 && nowNs - instance.lastResyncNs < kHoldOffNs;
    if (!instance.running) {
        return instance.reopenFailed && !heldOff ? WatchdogAction::RetryReopen
                                                 : WatchdogAction::None;
    }
    const bool stall = stalled(instance.lastCallbackNs, nowNs) ||
                       (instance.splitActive && stalled(instance.lastInputCallbackNs, nowNs));
    if (!stall && !instance.sustainedXruns) return WatchdogAction::None;
    // Tested after the event check, so a healthy instance inside the hold-off gets None.
    if (heldOff) return WatchdogAction::ClearXruns;
    return stall ? WatchdogAction::RecoverStall : WatchdogAction::RecoverXruns;
}

}  // namespace vantorell::hushwarden
