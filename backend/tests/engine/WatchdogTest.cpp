// The watchdog's rules for one instance, in simulated time: the stall limit on either stream,
// sustained xruns, the hold-off between recoveries, and what it leaves alone.

#include "engine/Watchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace vantorell::hushwarden {
namespace {

// Runs a table of hand-built observations through Watchdog::decide() and compares the action it
// returns. A case usually starts from duplexRunning(), a healthy instance, and changes through
// with() just the fields its rule depends on. Time is plain numbers, so limits can be tested to
// the nanosecond without waiting. The watchdog is const and shared by the whole table; what
// happened earlier reaches it through the observation, as lastResyncNs and reopenFailed.
constexpr std::int64_t kMs = 1'000'000;
// This is 1000 s in nanoseconds, so the oldest stamp used, 9 s back, is still positive and cannot
// be mistaken for 0, which stands for "no stamp".
constexpr std::int64_t kT0 = 1'000'000 * kMs;  // an arbitrary positive "now"

WatchdogObservation duplexRunning() {
    WatchdogObservation seen;
    seen.running = true;
    seen.lastCallbackNs = kT0 - 10 * kMs;
    seen.lastInputCallbackNs = kT0 - 10 * kMs;  // an open stamps both, split or not
    return seen;
}

struct Case {
    const char* name;
    WatchdogObservation seen;
    WatchdogAction expected;
    // Last and defaulted, so that a case can leave it out; the young-clock case sets its own.
    std::int64_t nowNs = kT0;
};

template <typename Change>
WatchdogObservation with(Change change) {
    // A new baseline per call, so one case's change cannot leak into another.
    WatchdogObservation seen = duplexRunning();
    change(seen);
    return seen;
}

TEST(Watchdog, DecidesEachCaseAsTheRulesSay) {
    using A = WatchdogAction;
    // The two limits differ at their edge: a stamp exactly 1.5 s old is not yet a stall, while
    // exactly 5 s since the last recovery already ends the hold-off.
    const Case cases[] = {
        {"fresh callbacks", duplexRunning(), A::None},
        {"main stamp exactly 1.5 s old", with([](auto& s) { s.lastCallbackNs = kT0 - 1500 * kMs; }),
         A::None},
        {"main stamp 1.5 s + 1 ns old",
         with([](auto& s) { s.lastCallbackNs = kT0 - 1500 * kMs - 1; }), A::RecoverStall},
        {"no main stamp yet", with([](auto& s) { s.lastCallbackNs = 0; }), A::None},
        {"split input silent for 1.6 s while the output calls", with([](auto& s) {
             // The main stamp stays 10 ms old, so the stall can come from the input stream alone.
             s.splitActive = true;
             s.lastInputCallbackNs = kT0 - 1600 * kMs;
         }),
         A::RecoverStall},
        {"split input exactly 1.5 s old", with([](auto& s) {
             s.splitActive = true;
             s.lastInputCallbackNs = kT0 - 1500 * kMs;
         }),
         A::None},
        {"old input stamp of a duplex instance is not looked at",
         with([](auto& s) { s.lastInputCallbackNs = kT0 - 9000 * kMs; }), A::None},
        {"split input never stamped", with([](auto& s) {
             s.splitActive = true;
             s.lastInputCallbackNs = 0;
         }),
         A::None},
        {"sustained xruns", with([](auto& s) { s.sustainedXruns = true; }), A::RecoverXruns},
        {"a stall names the reason when both hold", with([](auto& s) {
             s.sustainedXruns = true;
             s.lastCallbackNs = kT0 - 2000 * kMs;
         }),
         A::RecoverStall},
        {"xruns 5 s - 1 ns after the last recovery", with([](auto& s) {
             s.sustainedXruns = true;
             s.lastResyncNs = kT0 - 5000 * kMs + 1;
         }),
         A::ClearXruns},
        {"xruns exactly 5 s after the last recovery", with([](auto& s) {
             s.sustainedXruns = true;
             s.lastResyncNs = kT0 - 5000 * kMs;
         }),
         A::RecoverXruns},
        {"a stall inside the hold-off is dropped", with([](auto& s) {
             // The silence of 4 s is past the stall limit but within the 5 s hold-off, and the
             // answer is ClearXruns even though no xruns were reported.
             s.lastCallbackNs = kT0 - 4000 * kMs;
             s.lastResyncNs = kT0 - 4000 * kMs;
         }),
         A::ClearXruns},
        {"a stall that outlasts the hold-off", with([](auto& s) {
             s.lastCallbackNs = kT0 - 5000 * kMs;
             s.lastResyncNs = kT0 - 5000 * kMs;
         }),
         A::RecoverStall},
        {"never recovered, on a clock that started less than 5 s ago",
         [] {
             // Built from nothing because the baseline's stamps lie near 1000 s, far ahead of this
             // clock's 2 s. Counting a missing recovery as one at time zero would put this case
             // inside the hold-off.
             WatchdogObservation s;
             s.running = true;
             s.lastCallbackNs = 1990 * kMs;
             s.sustainedXruns = true;
             return s;
         }(),
         A::RecoverXruns, 2000 * kMs},
        {"not running: stalled and xrun-ridden but left alone", with([](auto& s) {
             s.running = false;
             s.sustainedXruns = true;
             s.lastCallbackNs = kT0 - 9000 * kMs;
         }),
         A::None},
        {"not running after a failed reopen, inside the hold-off", with([](auto& s) {
             s.running = false;
             s.reopenFailed = true;
             s.lastResyncNs = kT0 - 5000 * kMs + 1;
         }),
         A::None},
        {"not running after a failed reopen, the hold-off passed", with([](auto& s) {
             s.running = false;
             s.reopenFailed = true;
             s.lastResyncNs = kT0 - 5000 * kMs;
         }),
         A::RetryReopen},
        {"running again: the failed reopen no longer counts", with([](auto& s) {
             // The last recovery is 9 s old, so the hold-off is not what prevents a retry here;
             // running is.
             s.reopenFailed = true;
             s.lastResyncNs = kT0 - 9000 * kMs;
         }),
         A::None},
    };
    const Watchdog watchdog;
    for (const Case& c : cases) {
        EXPECT_EQ(watchdog.decide(c.seen, c.nowNs), c.expected) << c.name;
    }
}

}  // namespace

void PrintTo(WatchdogAction action, std::ostream* os) {
    // Indexed by the enumerator's integer value, so the names must stay in the order of the
    // enumerators.
    constexpr const char* kNames[] = {"None", "ClearXruns", "RecoverStall", "RecoverXruns",
                                      "RetryReopen"};
    *os << kNames[static_cast<int>(action)];
}

}  // namespace vantorell::hushwarden
