// Compressor ("comp"): evens out level with a quadratic soft knee of kneeDb around the
// threshold, the ratio line above it (or the program-dependent curve, progRatio, when
// prog > 0) and a makeup gain. The detector follows a side chain that is the input itself or,
// with scHpHz > 0, the input through a second-order high-pass (detection only: the unfiltered
// input is what gets scaled). Detector modes: 0 peak envelope (attackMs / releaseMs), 1 RMS
// over 30 ms, 2 automatic: the peak envelope whose time constants move towards 0.3 x attack
// and 0.5 x release as the crest factor (peak / RMS) rises from 2.5 to 6.5.
//
// Meter words: the smallest total gain including makeup (linear, reset 1.0; a negative makeup
// shows as reduction, a positive one never lifts it above 1) and the largest detector level
// (linear, reset 0) since the meter tick last took them.
//
// Threads: configure on the audio thread at a block boundary (dirty bit) or on a control thread
// while no block runs; process on the audio thread; take* on the monitor thread (any thread).
// // audio thread (process)
// Owns its side-chain filter and detector states; no allocation, no locks.
// REQUIRES: configure and process are never called concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/Biquad.h"
#include "chain/StageMeterWords.h"
#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class Compressor {
  public:
    static constexpr std::int32_t kDetectorPeak = 0;
    static constexpr std::int32_t kDetectorRms = 1;
    static constexpr std::int32_t kDetectorAuto = 2;

    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Derives the coefficients from `params` at `sampleRateHz` (8000..192000). States
    // (envelope, mean square, side-chain filter) carry on, except when the stage is switched
    // on: it then starts from rest, so a loud passage it heard before it was switched off does
    // not hold down the audio it meets now.
    //  thresholdDb (-60..0), ratio (1..20; below 1.0001 counts as 1.0001), attackMs (0.1..200),
    //  releaseMs (5..5000), kneeDb (0..24; negative counts as 0), makeupDb (-12..24),
    //  scHpHz (0..500; 0 = off, otherwise limited to [10, 0.49 fs]), prog (0..1, limited to
    //  it), detectorMode (0..2, limited to it).
    // A value that is not finite counts as the field's default.
    void configure(const CompParams& params, double sampleRateHz) noexcept;

    // In place over buffer[0, n). Nothing, meters included, when disabled, the buffer is null
    // or n is 0. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    float takeMinGainLin() noexcept { return minGain_.take(); }
    float takeMaxLevelLin() noexcept { return maxLevel_.take(); }

    bool enabled() const noexcept { return enabled_; }
    std::int32_t detectorMode() const noexcept { return mode_; }

  private:
    Biquad scHp_;
    bool scActive_ = false;
    float env_ = 0.0f;
    double att_ = 0.0;
    double rel_ = 0.0;
    double thr_ = 1.0;
    double kneeLo_ = 1.0;
    double kneeHi_ = 1.0;
    double thrDb_ = 0.0;
    double kneeDb_ = 0.0;  // W
    double k_ = 0.0;
    double makeup_ = 1.0;
    double prog_ = 0.0;
    std::int32_t mode_ = kDetectorPeak;
    double attFast_ = 0.0;
    double relFast_ = 0.0;
    double rmsCoef_ = 0.0;
    float ms_ = 0.0f;
    bool enabled_ = false;
    MinMeterWord minGain_;
    MaxMeterWord maxLevel_;
};

}  // namespace vantorell::hushwarden
