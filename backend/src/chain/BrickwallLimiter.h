// Look-ahead brickwall limiter ("brickwall"), the chain's last stage. The signal is delayed by
// L + 12 samples (L = look-ahead, 12 = the future half of the interpolation window); each
// sample's peak estimate is its own magnitude or, with oversampling, the largest of it and the
// three points between it and the next sample interpolated 4x by a 24-tap windowed-sinc
// (true-peak estimate). The gain for an output sample aims at ceiling / (largest estimate of
// the L + 1 samples from it onwards), smoothed with attackMs going down and releaseMs going
// up. Output peaks stay under the ceiling when the attack settles within the look-ahead
// (attackMs well below lookaheadMs); a longer attack lets the start of an over through.
//
// Meter words: the smallest gain (linear, reset 1.0; merged only below 1) and the largest peak
// estimate (linear, reset 0; merged only above 0) since the meter tick last took them.
//
// Threads:
//  - resize (rebuilds the delay lines for a new look-ahead; allocates) on a control thread: at
//    stream open and on every change of the look-ahead. It takes the limiter's own mutex.
//  - process on the audio thread; it only try-locks that mutex and, when a resize holds it,
//    lets the block through unlimited and undelayed. // audio thread
//  - configure on the audio thread at a block boundary (dirty bit) or on a control thread
//    while no block runs; it never touches the delay lines, so ceiling, attack, release and
//    oversampling change smoothly on the running state.
//  - take*, lookaheadSamples, delaySamples from any thread.
// Owns the two rings (delay line and peak estimates).
// REQUIRES: configure and process are never called concurrently; resize calls are serialised
// by the caller (the engine's configuration mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "chain/StageMeterWords.h"
#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class BrickwallLimiter {
public:
    // Samples between a position and the last one its interpolation window reaches.
    static constexpr std::int32_t kInterpolationLead = 12;
    static constexpr std::int32_t kInterpolationTaps = 24;
    // Ring slack beyond the look-ahead.
    static constexpr std::int32_t kRingSlack = 32;

    BrickwallLimiter();
    BrickwallLimiter(const BrickwallLimiter&) = delete;
    BrickwallLimiter& operator=(const BrickwallLimiter&) = delete;

    // ceilingDb (-12..0), releaseMs (1..1000), attackMs (0.05..50); ms not above 0 means
    // immediate; oversample; enabled. A value that is not finite counts as the field's
    // default. sampleRateHz: 8000..192000.
    void configure(const BrickwallParams& params, double sampleRateHz) noexcept;

    // Rebuilds the rings for params.lookaheadMs (0.1..20) at sampleRateHz: L =
    // round(lookaheadMs * 0.001 * fs), halves away from zero, at least 1 and at most one
    // second of audio; rings of L + 32 zeroed samples; gain back to 1. The arrays are
    // allocated before the lock is taken and the old ones freed after it is released.
    // A look-ahead that is not finite counts as the default. May throw std::bad_alloc.
    void resize(const BrickwallParams& params, double sampleRateHz);

    // In place over buffer[0, n). Does nothing when a resize holds the lock, when disabled,
    // before the first resize, for a null buffer or n < 1. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    float takeMinGainLin() noexcept { return minGain_.take(); }
    float takeMaxTruePeakLin() noexcept { return maxTruePeak_.take(); }

    // L, and the whole delay L + 12, as the last resize set them (0 before the first).
    std::int32_t lookaheadSamples() const;
    std::int32_t delaySamples() const;
    bool enabled() const noexcept { return enabled_; }

private:
    bool enabled_ = false;
    bool oversample_ = true;
    double ceiling_ = 1.0;
    double att_ = 0.0;
    double rel_ = 0.0;

    // Guarded by mutex_ (resize against process).
    mutable std::mutex mutex_;
    std::int32_t ringLen_ = 0;
    std::int32_t lookahead_ = 0;
    std::int32_t writePos_ = 0;
    double gain_ = 1.0;
    std::vector<float> delayRing_;
    std::vector<float> peakRing_;

    MinMeterWord minGain_;
    MaxMeterWord maxTruePeak_;
};

}  // namespace vantorell::hushwarden
