// The watchdog's decision for one instance: from what the instance's callbacks and the last
// recovery left behind, and the engine clock's "now", whether to do nothing, to drop a run of
// xruns, or to recover the instance by reopening it, and for which reason.
//
// A plain value computation: no clock of its own, no lock, no logging, no state. The monitor
// thread gathers the observation under the instance mutex, asks decide() and carries the
// decision out (the log lines, the close and reopen, the documents), so every rule can be
// checked in simulated time.
//
// Rules, in order:
//  - an instance that is not running is left alone, whatever its flags say, unless the last
//    recovery's reopen failed (the audio server was away, a device not back yet): then the
//    reopen is retried once the hold-off since that recovery has passed, and again after each
//    further hold-off, until it succeeds;
//  - a stall is more than kStallNs since the main callback's stamp, or, in split mode, since
//    the input callback's stamp; a stamp of 0 means "no callback stamp yet" and never stalls;
//  - a stall or a sustained run of xruns recovers the instance when no recovery happened yet
//    (lastResyncNs 0) or the last one is at least kHoldOffNs ago; a stall names the reason
//    when both hold;
//  - inside the hold-off the event is dropped: the sustained flag and the xrun streak are
//    cleared and nothing is reopened; a stall that lasts is seen again at the next pass.
//
// Threads: any; decide() is const and noexcept.
// REQUIRES: the stamps and `nowNs` come from the same clock, which never goes back; a time of
// 0 stands for "none".
#pragma once

#include <cstdint>

namespace vantorell::hushwarden {

// One instance as the watchdog sees it at one pass.
struct WatchdogObservation {
    bool running = false;
    bool splitActive = false;
    std::int64_t lastCallbackNs = 0;       // main (duplex or split output) callback; 0 = none
    std::int64_t lastInputCallbackNs = 0;  // split input callback; 0 = none
    bool sustainedXruns = false;           // 20 xrun callbacks in a row on either stream
    std::int64_t lastResyncNs = 0;         // start of the last recovery; 0 = never
    bool reopenFailed = false;             // the last recovery's reopen failed
};

enum class WatchdogAction {
    None,
    ClearXruns,    // inside the hold-off: clear the sustained flag and the streak, no reopen
    RecoverStall,  // reopen: "callback stall > 1.5s"
    RecoverXruns,  // reopen: "sustained xruns/buffer drift"
    RetryReopen,   // reopen an instance whose last recovery failed to reopen it
};

class Watchdog {
  public:
    static constexpr std::int64_t kStallNs = 1'500'000'000;    // more than this is a stall
    static constexpr std::int64_t kHoldOffNs = 5'000'000'000;  // between two recoveries

    WatchdogAction decide(const WatchdogObservation& instance, std::int64_t nowNs) const noexcept;

    // Whether `action` reopens the instance.
    static bool recovers(WatchdogAction action) noexcept {
        return action == WatchdogAction::RecoverStall || action == WatchdogAction::RecoverXruns ||
               action == WatchdogAction::RetryReopen;
    }
};

}  // namespace vantorell::hushwarden
