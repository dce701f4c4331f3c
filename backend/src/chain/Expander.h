// Downward expander ("expander"): pulls down the residue between words. A peak detector with
// fixed 1 ms attack / 20 ms release follows |x|; below the threshold the target gain is
// (level / threshold)^((r - 1) / r), never below the range, after a hold during which the gain
// stays at unity. The gain itself moves with attackMs when it rises back towards unity and
// with releaseMs when it falls into expansion. A gain within 0.9999 of unity leaves samples
// bit-exact.
//
// Meter words: the smallest gain (linear, reset 1.0) and the largest detector level (linear,
// reset 0) since the meter tick last took them.
//
// Threads: configure on the audio thread at a block boundary (dirty bit) or on a control thread
// while no block runs; process on the audio thread; take* on the monitor thread (any thread).
// // audio thread (process)
// Owns its detector and gain states; no allocation, no locks.
// REQUIRES: configure and process are never called concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/StageMeterWords.h"
#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class Expander {
  public:
    Expander() = default;
    Expander(const Expander&) = delete;
    Expander& operator=(const Expander&) = delete;

    // Derives the coefficients from `params` at `sampleRateHz` (8000..192000; 0 makes every
    // smoother follow at once). States (envelope, gain, hold count) carry on, except when the
    // stage is switched on: it then starts from rest (no envelope, unity gain, no hold), so
    // nothing it heard before it was switched off acts on the audio it meets now.
    //  thresholdDb (-80..0), ratio (1..20; below 1.0001 counts as 1.0001), attackMs (0.1..100)
    //  and releaseMs (5..5000; not above 0 means immediate), holdMs (0..2000; negative counts
    //  as 0), rangeDb (-60..0; above 0 counts as 0). A value that is not finite counts as the
    //  field's default.
    void configure(const ExpanderParams& params, double sampleRateHz) noexcept;

    // In place over buffer[0, n) (samples nominally -1..1). Nothing, meters included, when
    // disabled, the buffer is null or n is 0. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    // Meter tick: the smallest gain since the last take (linear, <= 1), reset to 1.0.
    float takeMinGainLin() noexcept { return minGain_.take(); }
    // Meter tick: the largest detector level since the last take (linear), reset to 0.
    float takeMaxLevelLin() noexcept { return maxLevel_.take(); }

    bool enabled() const noexcept { return enabled_; }
    std::int32_t holdSamples() const noexcept { return holdSamples_; }

  private:
    float env_ = 0.0f;
    double detAtt_ = 0.0;
    double detRel_ = 0.0;
    double att_ = 0.0;
    double rel_ = 0.0;
    double thr_ = 1.0;
    double rangeLin_ = 1.0;
    double k_ = 0.0;
    std::int32_t holdSamples_ = 0;
    std::int32_t holdCount_ = 0;
    float gain_ = 1.0f;
    bool enabled_ = false;
    MinMeterWord minGain_;
    MaxMeterWord maxLevel_;
};

}  // namespace vantorell::hushwarden
