#include "hushwarden-soak/SoakAnalysis.h"

#include <algorithm>
#include <cmath>

namespace vantorell::hushwarden {

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    const std::size_t rank = static_cast<std::size_t>(
        std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size())));
    const std::size_t index = rank == 0 ? 0 : rank - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

TickFigures analyseTicks(const std::vector<std::int64_t>& arrivalsNs, std::int64_t fromNs,
                         std::int64_t toNs, std::int64_t periodNs, double lostGapPeriods) {
    TickFigures f;
    std::vector<std::int64_t> in;
    for (const std::int64_t t : arrivalsNs) {
        if (t >= fromNs && t <= toNs) in.push_back(t);
    }
    f.received = in.size();
    if (in.empty()) return f;
    const double period = static_cast<double>(periodNs);
    // Lost ticks: tick k arrives at t0 + k * P plus its lateness, so each tick lost before it
    // moves its offset t - t0 - k * P up by one period for good, while lateness comes and goes.
    // The earliest offsets at the start and at the end of the window (about 2 s each, where some
    // tick is on time) differ by the lost periods, whatever a tick at either edge went through.
    const std::size_t edge = std::min<std::size_t>(40, in.size());
    auto offsetOf = [&](std::size_t k) {
        return static_cast<double>(in[k] - in.front()) - static_cast<double>(k) * period;
    };
    double headMin = offsetOf(0);
    double tailMin = offsetOf(in.size() - 1);
    for (std::size_t k = 0; k < edge; ++k) {
        headMin = std::min(headMin, offsetOf(k));
        tailMin = std::min(tailMin, offsetOf(in.size() - 1 - k));
    }
    f.lost = static_cast<std::uint64_t>(
        std::max<long long>(0, std::llround((tailMin - headMin) / period)));
    f.expected = f.received + f.lost;

    std::vector<double> gaps;
    for (std::size_t k = 1; k < in.size(); ++k) {
        const double gap = static_cast<double>(in[k] - in[k - 1]);
        gaps.push_back(gap / 1e6);
        if (gap > lostGapPeriods * period) ++f.longGaps;
    }
    f.gapP50Ms = quantile(gaps, 0.5);
    f.gapP99Ms = quantile(gaps, 0.99);
    f.gapMaxMs = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());

    // Tick k sits in grid slot k, plus the ticks lost before it. A late tick and the one
    // right behind it arrive bunched, so gaps alone would misplace them; only the ticks known
    // to be lost are placed into long gaps (one slot for each whole period the gap adds).
    std::vector<double> offsets;
    std::int64_t slot = 0;
    std::uint64_t unplaced = f.lost;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (k > 0) {
            const std::int64_t periods =
                std::llround(static_cast<double>(in[k] - in[k - 1]) / period);
            const std::uint64_t skipped =
                std::min<std::uint64_t>(unplaced, periods > 1 ? periods - 1 : 0);
            unplaced -= skipped;
            slot += 1 + static_cast<std::int64_t>(skipped);
        }
        offsets.push_back(static_cast<double>(in[k] - in.front()) -
                          static_cast<double>(slot) * period);
    }
    const double earliest = *std::min_element(offsets.begin(), offsets.end());
    std::vector<double> late;
    for (const double o : offsets) late.push_back((o - earliest) / 1e6);
    f.lateP50Ms = quantile(late, 0.5);
    f.lateP99Ms = quantile(late, 0.99);
    f.lateP999Ms = quantile(late, 0.999);
    f.lateMaxMs = *std::max_element(late.begin(), late.end());
    return f;
}

XrunFigures attributeXruns(const std::vector<XrunSample>& samples,
                           const std::vector<std::int64_t>& serverXrunsNs,
                           std::int64_t baselineFromNs, std::int64_t slackNs) {
    XrunFigures f;
    auto serverBetween = [&](std::int64_t from, std::int64_t to) {
        const auto lo = std::lower_bound(serverXrunsNs.begin(), serverXrunsNs.end(), from);
        const auto hi = std::upper_bound(serverXrunsNs.begin(), serverXrunsNs.end(), to);
        return static_cast<std::uint64_t>(hi > lo ? hi - lo : 0);
    };
    std::int64_t previousAt = baselineFromNs;
    std::uint64_t under = 0;
    std::uint64_t over = 0;
    for (const XrunSample& s : samples) {
        const std::uint64_t du = s.underflows >= under ? s.underflows - under : 0;
        const std::uint64_t dov = s.overflows >= over ? s.overflows - over : 0;
        const std::uint64_t events = std::max(du, dov);
        if (events > 0) {
            const std::uint64_t server = serverBetween(previousAt - slackNs, s.atNs + slackNs);
            f.events += events;
            f.explained += std::min(events, server);
            f.unexplained += events > server ? events - server : 0;
        }
        under = s.underflows;
        over = s.overflows;
        previousAt = s.atNs;
    }
    return f;
}

MemoryVerdict judgeMemory(std::int64_t warmKiB, std::int64_t endKiB, double toleranceKiB,
                          double tolerancePct) {
    MemoryVerdict v;
    v.growthKiB = endKiB - warmKiB;
    v.allowedKiB = static_cast<std::int64_t>(
        std::max(toleranceKiB, tolerancePct / 100.0 * static_cast<double>(warmKiB)));
    v.grew = v.growthKiB > v.allowedKiB;
    return v;
}

double rssSlopeKiBPerMinute(const std::vector<std::int64_t>& atNs,
                            const std::vector<std::int64_t>& rssKiB) {
    const std::size_t n = std::min(atNs.size(), rssKiB.size());
    if (n < 2) return 0.0;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += static_cast<double>(atNs[i] - atNs[0]) / 60e9;
        my += static_cast<double>(rssKiB[i]);
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(atNs[i] - atNs[0]) / 60e9 - mx;
        sxy += x * (static_cast<double>(rssKiB[i]) - my);
        sxx += x * x;
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}

}  // namespace vantorell::hushwarden
