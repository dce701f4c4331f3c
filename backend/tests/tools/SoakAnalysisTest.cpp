// The soak's verdicts: meter ticks counted against the service's fixed 50 ms grid, xruns of an
// instance matched against the JACK server's, and the memory-growth allowance.

#include "hushwarden-soak/SoakAnalysis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorell::hushwarden {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kPeriod = 50 * kMs;

// Arrivals of `count` ticks on the grid from 1 s, with the changes given.
std::vector<std::int64_t> grid(int count) {
    std::vector<std::int64_t> t;
    for (int k = 0; k < count; ++k) t.push_back(1000 * kMs + k * kPeriod);
    return t;
}

struct TickCase {
    std::string name;
    std::vector<std::int64_t> arrivals;
    std::uint64_t received, lost, longGaps;
    double lateMaxMs;
};

TEST(SoakAnalysis, TicksAreCountedAgainstTheGridAndLatenessIsMeasuredFromIt) {
    auto bunched = grid(100);
    bunched[40] += 80 * kMs;  // late by more than a period; the next one is on time
    bunched[41] = bunched[40];
    auto missing = grid(100);
    missing.erase(missing.begin() + 50, missing.begin() + 53);  // a 200 ms gap
    auto allLate = grid(100);
    for (std::size_t k = 1; k < allLate.size(); ++k) allLate[k] += 20 * kMs;
    auto lateAfterLoss = grid(100);
    lateAfterLoss.erase(lateAfterLoss.begin() + 20);
    for (std::size_t k = 60; k < lateAfterLoss.size(); ++k) lateAfterLoss[k] += 20 * kMs;
    auto lastLate = grid(100);
    lastLate.back() += 80 * kMs;
    auto lostAtStart = grid(100);
    lostAtStart.erase(lostAtStart.begin() + 1);

    const std::vector<TickCase> cases = {
        {"on the grid", grid(100), 100, 0, 0, 0.0},
        {"one late tick bunched with the next", bunched, 100, 0, 0, 80.0},
        {"three ticks missing", missing, 97, 3, 1, 0.0},
        {"all late after the first", allLate, 100, 0, 0, 20.0},
        {"a lost tick, later ticks late", lateAfterLoss, 99, 1, 0, 20.0},
        {"the last tick late by more than a period", lastLate, 100, 0, 0, 80.0},
        {"the second tick lost", lostAtStart, 99, 1, 0, 0.0},
    };
    for (const TickCase& c : cases) {
        const TickFigures f = analyseTicks(c.arrivals, 0, 10'000 * kMs, kPeriod);
        EXPECT_EQ(f.received, c.received) << c.name;
        EXPECT_EQ(f.lost, c.lost) << c.name;
        EXPECT_EQ(f.longGaps, c.longGaps) << c.name;
        EXPECT_NEAR(f.lateMaxMs, c.lateMaxMs, 0.001) << c.name;
    }
}

TEST(SoakAnalysis, TicksOutsideTheWindowAreNotCounted) {
    const TickFigures f =
        analyseTicks(grid(100), 1000 * kMs + 10 * kPeriod, 1000 * kMs + 19 * kPeriod, kPeriod);
    EXPECT_EQ(f.received, 10u);
    EXPECT_EQ(f.lost, 0u);
    EXPECT_DOUBLE_EQ(f.gapP50Ms, 50.0);
}

struct XrunCase {
    std::string name;
    std::vector<XrunSample> samples;  // polls at 1 s, 2 s, 3 s
    std::vector<std::int64_t> server;
    std::uint64_t events, explained, unexplained;
};

TEST(SoakAnalysis, AnInstanceXrunNeedsAServerXrunNearItsPollInterval) {
    const std::int64_t s = 1000 * kMs;
    const std::vector<XrunCase> cases = {
        {"none", {{s, 0, 0}, {2 * s, 0, 0}}, {}, 0, 0, 0},
        // A duplex callback with both status bits raises both counters: one xrun callback.
        {"both counters, one server xrun", {{s, 0, 0}, {2 * s, 1, 1}}, {1500 * kMs}, 1, 1, 0},
        {"no server xrun at all", {{s, 0, 0}, {2 * s, 2, 0}}, {}, 2, 0, 2},
        {"server xrun in another interval",
         {{s, 0, 0}, {2 * s, 0, 0}, {3 * s, 1, 0}},
         {1200 * kMs},
         1,
         0,
         1},
        {"server xrun just after the poll (slack)",
         {{s, 0, 0}, {2 * s, 1, 0}},
         {2300 * kMs},
         1,
         1,
         0},
        {"more xruns than the server had", {{s, 0, 0}, {2 * s, 3, 0}}, {1500 * kMs}, 3, 1, 2},
        {"before the first poll", {{s, 1, 0}}, {500 * kMs}, 1, 1, 0},
    };
    for (const XrunCase& c : cases) {
        const XrunFigures f = attributeXruns(c.samples, c.server, 0, 500 * kMs);
        EXPECT_EQ(f.events, c.events) << c.name;
        EXPECT_EQ(f.explained, c.explained) << c.name;
        EXPECT_EQ(f.unexplained, c.unexplained) << c.name;
    }
}

TEST(SoakAnalysis, MemoryGrowthIsAllowedUpToTheLargerTolerance) {
    // 8 MiB absolute or 3 %: for 100 MiB warm the 8 MiB rule applies, for 1 GiB the 3 %.
    EXPECT_FALSE(judgeMemory(100 * 1024, 108 * 1024, 8 * 1024, 3.0).grew);
    EXPECT_TRUE(judgeMemory(100 * 1024, 109 * 1024, 8 * 1024, 3.0).grew);
    EXPECT_FALSE(judgeMemory(1024 * 1024, 1054 * 1024, 8 * 1024, 3.0).grew);
    EXPECT_TRUE(judgeMemory(1024 * 1024, 1056 * 1024, 8 * 1024, 3.0).grew);
    EXPECT_FALSE(judgeMemory(100 * 1024, 90 * 1024, 8 * 1024, 3.0).grew);
    EXPECT_NEAR(rssSlopeKiBPerMinute({0, 30'000 * kMs, 60'000 * kMs}, {1000, 1500, 2000}), 1000.0,
                1e-9);
}

}  // namespace
}  // namespace vantorell::hushwarden
