// Band-pass filter of the chain's head ("bandpass1" before the denoiser, "bandpass2" after
// it): a cascade of second-order high-pass sections at the lower edge followed by a cascade of
// second-order low-pass sections at the upper edge, with a Butterworth pole layout of order 2,
// 4 or 8 (12, 24 or 48 dB per octave) and a q that scales every section's Q (q 0.707 gives the
// textbook Butterworth Qs).
//
// configure computes coefficients off the per-sample path; process filters sample by sample.
// Retuning keeps the state of every running section, so a running filter continues smoothly.
// A section that starts running (the stage switched on, or a higher slope taking an idle
// section into use) starts from rest: a filter state left from audio long gone would ring
// that audio out again. A disabled stage outputs its input unchanged.
//
// Threads: configure on the audio thread at a block boundary (dirty bit) or on a control thread
// while no block runs (stream open); process on the audio thread. // audio thread
// Owns four high-pass and four low-pass sections; no allocation, no locks.
// REQUIRES: configure and process are never called concurrently.
#pragma once

#include <cstddef>

#include "chain/Biquad.h"
#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class BandpassStage {
  public:
    static constexpr int kMaxSections = 4;

    BandpassStage() = default;
    BandpassStage(const BandpassStage&) = delete;
    BandpassStage& operator=(const BandpassStage&) = delete;

    // Recomputes the coefficients from `params` at `sampleRateHz` (8000..192000).
    //  - slope (dB/octave): >= 48 gives order 8, >= 24 order 4, anything else order 2; the
    //    section count (1, 2, 4) is set even while disabled.
    //  - freqLo / freqHi (Hz, 20..20000 when set at run time): an edge that is not above 0 or
    //    not below half the sample rate leaves its sections as pass-throughs.
    //  - q (0.2..8): not above 0 leaves both cascades as pass-throughs.
    // A value that is not finite counts as the field's default (BandpassParams).
    void configure(const BandpassParams& params, double sampleRateHz) noexcept;

    // One sample through the active high-pass, then low-pass sections; every section's output
    // is rounded to 32-bit float. Disabled: returns x. // audio thread
    float process(float x) noexcept;
    // In place over buffer[0, n); nothing for a null buffer. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    bool enabled() const noexcept { return enabled_; }
    int activeSections() const noexcept { return sections_; }
    // REQUIRES: 0 <= i < kMaxSections.
    const Biquad& highPassSection(int i) const noexcept { return highPass_[i]; }
    const Biquad& lowPassSection(int i) const noexcept { return lowPass_[i]; }

  private:
    // The active sections over buffer[0, n), in place, two at a time.
    void runCascade(float* buffer, std::size_t n) noexcept;

    Biquad highPass_[kMaxSections];
    Biquad lowPass_[kMaxSections];
    int sections_ = 1;
    bool enabled_ = false;
};

}  // namespace vantorell::hushwarden
