// Split-band de-esser ("desser"): isolates the sibilance band with a high-pass at freq and a
// low-pass at freqHi (both second order, Q 0.707), follows the band's level with an envelope
// (attackMs / releaseMs) and, above the threshold, scales only the band component:
// out = x + (g - 1) * band. The signal outside the band passes unchanged at every gain. The
// gain law is the plain ratio law, or the program-dependent curve (progRatio) when prog > 0,
// never below the range.
//
// Meter words: the smallest band gain (linear, reset 1.0) and the largest band envelope
// (linear, reset 0) since the meter tick last took them.
//
// Threads: configure on the audio thread at a block boundary (dirty bit) or on a control thread
// while no block runs; process on the audio thread; take* on the monitor thread (any thread).
// // audio thread (process)
// Owns its two band filters and envelope state; no allocation, no locks.
// REQUIRES: configure and process are never called concurrently.
#pragma once

#include <cstddef>

#include "chain/Biquad.h"
#include "chain/StageMeterWords.h"
#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class DeEsser {
  public:
    DeEsser() = default;
    DeEsser(const DeEsser&) = delete;
    DeEsser& operator=(const DeEsser&) = delete;

    // Derives the coefficients from `params` at `sampleRateHz` (8000..192000). States
    // (envelope, filter states) carry on, except when the stage is switched on: it then starts
    // from rest, so nothing it heard before it was switched off acts on the audio it meets
    // now.
    //  freq (Hz, 1000..16000; the high-pass is limited to [10, 0.49 fs]), freqHi (Hz,
    //  1000..20000; not above 0 leaves the band open at the top), thresholdDb (-60..0),
    //  ratio (1..20; below 1.0001 counts as 1.0001), attackMs (0.1..100), releaseMs (1..1000),
    //  rangeDb (-36..0; above 0 counts as 0), prog (0..1, limited to it).
    // A value that is not finite counts as the field's default.
    void configure(const DesserParams& params, double sampleRateHz) noexcept;

    // In place over buffer[0, n). Nothing, meters included, when disabled, the buffer is null
    // or n is 0. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    float takeMinGainLin() noexcept { return minGain_.take(); }
    float takeMaxLevelLin() noexcept { return maxLevel_.take(); }

    bool enabled() const noexcept { return enabled_; }

  private:
    Biquad hp_;
    Biquad lp_;
    float env_ = 0.0f;
    double att_ = 0.0;
    double rel_ = 0.0;
    double thr_ = 1.0;
    double rangeLin_ = 1.0;
    double k_ = 0.0;
    double r_ = 1.0001;
    double prog_ = 0.0;
    bool enabled_ = false;
    MinMeterWord minGain_;
    MaxMeterWord maxLevel_;
};

}  // namespace vantorell::hushwarden
