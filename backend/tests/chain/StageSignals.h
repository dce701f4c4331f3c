// Test signals and measurements for the chain's stage tests: tones, sweeps, impulses, the
// complex response of an impulse response at one frequency and the amplitude of one tone in a
// stretch of signal (a single-bin DFT).
//
// Header-only; include as "chain/StageSignals.h" (the tests folder is on the include path).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace vantorell::hushwarden::testing {

inline constexpr double kTestRateHz = 48000.0;

inline double toDb(double lin) {
    return 20.0 * std::log10(lin);
}
inline double fromDb(double db) {
    return std::pow(10.0, db * 0.05);
}

// amplitude * sin(2 pi f t + phase), n samples at fs.
inline std::vector<float> tone(double freqHz, double amplitude, std::size_t n,
                               double fs = kTestRateHz, double phaseRad = 0.0) {
    std::vector<float> v(n);
    const double w = 2.0 * std::numbers::pi * freqHz / fs;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(i) + phaseRad));
    }
    return v;
}

// A logarithmic sweep from f0 to f1 over n samples at the given amplitude.
inline std::vector<float> logSweep(double f0Hz, double f1Hz, double amplitude, std::size_t n,
                                   double fs = kTestRateHz) {
    std::vector<float> v(n);
    const double durationS = static_cast<double>(n) / fs;
    const double k = std::log(f1Hz / f0Hz);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        const double phase =
            2.0 * std::numbers::pi * f0Hz * durationS / k * (std::exp(t / durationS * k) - 1.0);
        v[i] = static_cast<float>(amplitude * std::sin(phase));
    }
    return v;
}

inline std::vector<float> impulse(std::size_t n, float height = 1.0f) {
    std::vector<float> v(n, 0.0f);
    if (n > 0) v[0] = height;
    return v;
}

// Sum of h[k] e^(-i w k): the frequency response of an impulse response at freqHz.
inline std::complex<double> responseAt(const std::vector<float>& h, double freqHz,
                                       double fs = kTestRateHz) {
    const double w = 2.0 * std::numbers::pi * freqHz / fs;
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k) {
        sum += static_cast<double>(h[k]) * std::polar(1.0, -w * static_cast<double>(k));
    }
    return sum;
}

inline double responseDb(const std::vector<float>& h, double freqHz, double fs = kTestRateHz) {
    return toDb(std::abs(responseAt(h, freqHz, fs)));
}

// Amplitude of the tone at freqHz in x[first, first + n); n should span whole periods.
inline double toneAmplitude(const std::vector<float>& x, std::size_t first, std::size_t n,
                            double freqHz, double fs = kTestRateHz) {
    const double w = 2.0 * std::numbers::pi * freqHz / fs;
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        sum += static_cast<double>(x[first + k]) *
               std::polar(1.0, -w * static_cast<double>(first + k));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

inline float peakAbs(const std::vector<float>& x, std::size_t first = 0) {
    float m = 0.0f;
    for (std::size_t i = first; i < x.size(); ++i) m = std::fmax(m, std::fabs(x[i]));
    return m;
}

}  // namespace vantorell::hushwarden::testing
