// Arithmetic shared by the dynamics and output stages (expander, de-esser, compressor, soft
// clip, brickwall limiter): time constants, decibel conversion, the ratio guard, one-pole
// smoothing and the program-dependent ratio curve.
//
// Free functions on plain values: no state, no locks, no allocation, no system calls; callable
// from any thread, the audio thread included. // audio thread
// REQUIRES: nothing; every argument may hold any value of its type, NaN and infinities
// included, and the results stay defined (see each function).
#pragma once

namespace vantorell::hushwarden {

// One-pole coefficient for a time constant: exp(-1 / (ms * 0.001 * sampleRateHz)) when both
// are above 0, else 0 (a coefficient of 0 makes the smoother follow its input at once).
// timeMs: any; sampleRateHz: any (a running stream has 8000..192000).
double timeCoef(double timeMs, double sampleRateHz) noexcept;

// 10^(db * 0.05). db: any; -inf gives 0.
double dbToLin(double db) noexcept;

// The ratio every dynamics stage works with: at least 1.0001 (NaN gives 1.0001).
double guardRatio(double ratio) noexcept;

// (r - 1) / r for a guarded ratio r (>= 1.0001): the slope of the gain law in dB per dB.
// An infinite ratio gives 1.
double ratioSlope(double guardedRatio) noexcept;

// One-pole smoothing y = c * prev + (1 - c) * x, evaluated in double as x - x * c + c * prev
// and stored as 32-bit float. coef: 0..1.
inline float onePole(double coef, float prev, double x) noexcept {
    return static_cast<float>(x - x * coef + coef * static_cast<double>(prev));
}

// `value` when it is finite, otherwise `fallback`.
double finiteOr(double value, double fallback) noexcept;

// Gain reduction in dB (>= 0) for a level `overDb` dB above threshold, at ratio `ratio` with
// program dependence `prog` (0..1). With prog > 0 and ratio > 1.01 the effective ratio runs
// from lo = max(ratio / (2 prog + 1), 1) at the threshold to hi = min(ratio (1 + 2 prog), 20)
// at 12 dB above it, exponentially in between, and stays at hi beyond; otherwise it is the
// plain law overDb - overDb / ratio. overDb <= 0 or NaN gives 0; +inf gives +inf.
double progRatio(double overDb, double ratio, double prog) noexcept;

}  // namespace vantorell::hushwarden
