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
    // Ticks sent on the grid between the first and the last arrival. Lateness within half a
    // period either end cannot shift the count.
    f.expected = static_cast<std::uint64_t>(
                     std::llround(static_cast<double>(in.back() - in.front()) / period)) +
                 1;
    f.lost = f.expected > f.received ? f.expected - f.received : 0;

    std::vector<double> gaps;
    for (std::size_t k = 1; k < in.size(); ++k) {
        const double gap = static_cast<double>(in[k] - in[k - 1]);
        gaps.push_back(gap / 1e6);
        if (gap > lostGapPeriods * period) ++f.longGaps;
    }
    f.gapP50Ms = quantile(gaps, 0.5);
    f.gapP99Ms = quantile(gaps, 0.99);
    f.gapMaxMs = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());

    // Tick k of the window belongs to grid slot round((t - t0) / P) when nothing is late by
    // half a period; counting slots (not arrivals) keeps a lost tick from skewing the rest.
    std::vector<double> offsets;
    std::int64_t slot = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (k > 0) {
            const double sinceLast = static_cast<double>(in[k] - in[k - 1]) / period;
            slot += std::max<std::int64_t>(1, std::llround(sinceLast));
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
