#include "chain/Biquad.h"

#include <cmath>
#include <numbers>

namespace vantorell::hushwarden {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The design range of a cutoff: [10 Hz, 0.49 fs]; written so that NaN lands on 10 Hz.
double limitCutoff(double cutoffHz, double sampleRateHz) noexcept {
    const double top = 0.49 * sampleRateHz;
    if (!(cutoffHz >= 10.0)) {
        return 10.0;
    }
    return cutoffHz > top ? top : cutoffHz;
}

}  // namespace

void Biquad::designHighPass(double sampleRateHz, double cutoffHz, double q) noexcept {
    if (!(sampleRateHz > 0.0)) {
        setPassThrough();  // no rate, no frequency scale
        return;
    }
    const double fc = limitCutoff(cutoffHz, sampleRateHz);
    const double qq = q >= 0.001 ? q : 0.001;
    const double w0 = fc * kTwoPi / sampleRateHz;
    const double s = std::sin(w0);
    const double c = std::cos(w0);
    const double a0 = 1.0 + s * (0.5 / qq);
    c_.b0 = (0.5 + 0.5 * c) / a0;
    c_.b2 = c_.b0;
    // -(1 + c) / a0, with the divisor written out as -(1 + alpha).
    c_.b1 = (1.0 + c) / (s * (-0.5 / qq) - 1.0);
    c_.a1 = -2.0 * c / a0;
    c_.a2 = (1.0 - s * (0.5 / qq)) / a0;
}

void Biquad::designLowPass707(double sampleRateHz, double cutoffHz) noexcept {
    if (cutoffHz <= 0.0 || !(sampleRateHz > 0.0)) {
        setPassThrough();
        return;
    }
    const double fc = limitCutoff(cutoffHz, sampleRateHz);
    const double w0 = fc * kTwoPi / sampleRateHz;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) * 0.7072135785007072;  // sin(w0) / (2 * 0.707)
    const double a0 = 1.0 + alpha;
    c_.b0 = (0.5 - 0.5 * c) / a0;
    c_.b2 = c_.b0;
    c_.b1 = (1.0 - c) / a0;
    c_.a1 = -2.0 * c / a0;
    c_.a2 = (1.0 - alpha) / a0;
}

}  // namespace vantorell::hushwarden
