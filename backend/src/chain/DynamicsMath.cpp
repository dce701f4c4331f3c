#include "chain/DynamicsMath.h"

#include <algorithm>
#include <cmath>

namespace vantorell::hushwarden {

double timeCoef(double timeMs, double sampleRateHz) noexcept {
    if (timeMs > 0.0 && sampleRateHz > 0.0) {
        return std::exp(-1.0 / (timeMs * 0.001 * sampleRateHz));
    }
    return 0.0;
}

double dbToLin(double db) noexcept {
    return std::pow(10.0, db * 0.05);
}

double guardRatio(double ratio) noexcept {
    return ratio >= 1.0001 ? ratio : 1.0001;
}

double ratioSlope(double guardedRatio) noexcept {
    if (std::isinf(guardedRatio)) {
        return 1.0;  // (inf - 1) / inf would be NaN
    }
    return (guardedRatio - 1.0) / guardedRatio;
}

double finiteOr(double value, double fallback) noexcept {
    return std::isfinite(value) ? value : fallback;
}

double progRatio(double overDb, double ratio, double prog) noexcept {
    if (!(overDb > 0.0)) {
        return 0.0;
    }
    if (std::isinf(overDb)) {
        // Both laws below would compute inf - inf; an infinite overshoot is an infinite
        // reduction, which the callers' range limits then bound.
        return overDb;
    }
    if (prog > 0.0 && ratio > 1.01) {
        const double lo = std::max(ratio / (2.0 * prog + 1.0), 1.0);
        const double hi = std::min(ratio + ratio * 2.0 * prog, 20.0);
        if (hi > lo * 1.0001) {
            // Output level above threshold: its slope is 1/lo at the threshold and falls
            // exponentially to 1/hi at 12 dB above it; beyond, it grows at 1/hi.
            const double l = std::log(lo / hi);
            const double h = 12.0 / (lo * l);
            double out = h * std::exp(std::min(overDb, 12.0) * l * 0.08333333333333333) - h;
            if (overDb > 12.0) {
                out += (overDb - 12.0) / hi;
            }
            return overDb - out;
        }
    }
    return overDb - overDb / ratio;
}

}  // namespace vantorell::hushwarden
