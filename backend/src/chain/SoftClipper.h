// Soft clipper ("softclip"), first of the two output-protection stages: below the threshold T
// samples pass bit-exact; at and above it the magnitude bends towards the ceiling C along
//   y = T + (C - T) * tanh(u^p)^(1/p),   u = (|x| - T) / (C - T),
// keeping the sign. The curve leaves the straight line at T with the same value and slope 1,
// so the threshold has neither a kink nor any gain above unity, for every knee; y never
// exceeds C. The exponent p comes from the knee (0.1..10, "hardness": higher reaches the
// ceiling sooner): p = knee from 1 up (knee 1 is the plain tanh curve), p = knee^0.30103 below
// 1 (0.5 at knee 0.1). Exponents under 0.5 would turn the slope away from 1 within a hair of
// the threshold, a kink in all but name. A ceiling that is not above the threshold is
// replaced by 1.05 T, so the curve always has room to bend.
//
// Meter words: the largest |input| and |output| (linear, reset 0) since the meter tick last
// took them.
//
// Threads: configure on the audio thread at a block boundary (dirty bit) or on a control thread
// while no block runs; process on the audio thread; take* on the monitor thread (any thread).
// // audio thread (process)
// Stateless apart from its meter words; no allocation, no locks.
// REQUIRES: configure and process are never called concurrently.
#pragma once

#include <cstddef>

#include "chain/StageMeterWords.h"
#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class SoftClipper {
  public:
    SoftClipper() = default;
    SoftClipper(const SoftClipper&) = delete;
    SoftClipper& operator=(const SoftClipper&) = delete;

    // thresholdDb (-24..0), ceilingDb (-12..0; not above the threshold gives 1.05 x threshold,
    // linear), knee (0.1..10, limited to it). A value that is not finite counts as the field's
    // default.
    void configure(const SoftclipParams& params) noexcept;

    // In place over buffer[0, n). Nothing, meters included, when disabled, the buffer is null
    // or n is 0. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    float takeMaxInLin() noexcept { return maxIn_.take(); }
    float takeMaxOutLin() noexcept { return maxOut_.take(); }

    bool enabled() const noexcept { return enabled_; }
    double thresholdLin() const noexcept { return threshold_; }
    double ceilingLin() const noexcept { return ceiling_; }
    // The curve's exponent p for the configured knee (see above).
    double curveExponent() const noexcept { return exponent_; }

  private:
    double threshold_ = 1.0;  // T
    double ceiling_ = 1.05;   // C
    double knee_ = 1.0;
    double exponent_ = 1.0;         // p
    double inverseExponent_ = 1.0;  // 1 / p
    bool enabled_ = false;
    MaxMeterWord maxIn_;
    MaxMeterWord maxOut_;
};

}  // namespace vantorell::hushwarden
