// The soak's figures and verdicts, computed from what the run recorded: meter-tick arrival
// times, the service's xrun counters polled over REST, the JACK server's own xrun times, and
// memory samples. Pure functions on plain data, so each rule can be checked on its own.
//
// Any thread. REQUIRES: time series sorted by time.
#pragma once

#include <cstdint>
#include <vector>

namespace vantorell::hushwarden {

// The q-quantile (0..1) of `values` by nearest rank; 0 for none.
double quantile(std::vector<double> values, double q);

// One client's meter ticks within a window.
struct TickFigures {
    std::uint64_t received = 0;
    std::uint64_t expected = 0;  // ticks the fixed 50 ms grid holds between first and last
    std::uint64_t lost = 0;      // expected - received
    std::uint64_t longGaps = 0;  // arrival gaps longer than `lostGapPeriods` periods
    double gapP50Ms = 0, gapP99Ms = 0, gapMaxMs = 0;
    // Lateness: arrival behind the tick grid, against the earliest arrival of the window (the
    // service sends on a fixed grid, so equal spacing means no delay anywhere on the way).
    double lateP50Ms = 0, lateP99Ms = 0, lateP999Ms = 0, lateMaxMs = 0;
};

// `arrivalsNs` of one client, counted from `fromNs` to `toNs`; `periodNs` the tick period.
// The service sends on a fixed grid, so a lost tick shifts every later arrival by a period for
// good, while a late tick (and the one bunched behind it) does not. That tells losses from
// lateness as long as, within about 2 s at each end of the window, some tick is less than half
// a period late.
TickFigures analyseTicks(const std::vector<std::int64_t>& arrivalsNs, std::int64_t fromNs,
                         std::int64_t toNs, std::int64_t periodNs, double lostGapPeriods = 3.0);

// One poll of an instance's xrun counters.
struct XrunSample {
    std::int64_t atNs = 0;
    std::uint64_t underflows = 0;
    std::uint64_t overflows = 0;
};

struct XrunFigures {
    std::uint64_t events = 0;       // xrun callbacks (max of under- and overflow increments)
    std::uint64_t explained = 0;    // with a server xrun near enough in time
    std::uint64_t unexplained = 0;  // the rest
};

// An instance's xruns, from its counter samples (the first one is the baseline taken at
// `baselineFromNs`, the time the server's xrun record begins). Between two samples every
// counted xrun needs one server xrun in the same interval, widened by `slackNs` either side;
// counted xruns beyond the server's number there are unexplained. With JACK, one server xrun
// raises the status of each client's next callback once, so an instance counts at most one
// xrun callback per server xrun.
XrunFigures attributeXruns(const std::vector<XrunSample>& samples,
                           const std::vector<std::int64_t>& serverXrunsNs,
                           std::int64_t baselineFromNs, std::int64_t slackNs);

// Memory growth from the warm sample to the end: allowed up to the larger of `toleranceKiB`
// and `tolerancePct` of the warm value.
struct MemoryVerdict {
    std::int64_t growthKiB = 0;
    std::int64_t allowedKiB = 0;
    bool grew = false;
};
MemoryVerdict judgeMemory(std::int64_t warmKiB, std::int64_t endKiB, double toleranceKiB,
                          double tolerancePct);

// Least-squares slope of RSS over time in KiB per minute (0 for fewer than two samples).
double rssSlopeKiBPerMinute(const std::vector<std::int64_t>& atNs,
                            const std::vector<std::int64_t>& rssKiB);

}  // namespace vantorell::hushwarden
