// Look-ahead brickwall limiter ("brickwall"), the chain's last stage. It holds its ceiling at
// every setting: no output sample exceeds the ceiling, and with oversampling the waveform
// between the samples (the true peak, as a 4x band-limited interpolation sees it) stays within
// a few hundredths of a dB of it.
//
// How: the signal is delayed by L + 12 samples (L = look-ahead, 12 = the future half of the
// interpolation window). Each sample gets a peak estimate: its own magnitude or, with
// oversampling, the largest of it and the three points between it and the next sample,
// interpolated 4x by a 24-tap windowed sinc (cut-off at Nyquist, Kaiser beta 3.5; within
// -0.06..+0.15 dB of an ideal interpolation up to 0.9 of Nyquist). From the estimate comes the
// gain the sample needs, ceiling / estimate (at most 1; with oversampling aimed
// kTruePeakMarginDb under the ceiling to absorb the error of the short table and of the gain's
// own movement between samples). Then, per sample:
//  1. the smallest needed gain over the L + 1 samples from the output sample to the newest
//     estimate and the kGuardSamples before them (a sliding minimum kept in a monotonic
//     queue: O(1) amortised per sample, storage sized in resize);
//  2. a moving average of that held minimum over A samples, A = attack in samples, at least 1
//     and at most L + 1 - kGuardSamples (or 1): an attack longer than the look-ahead acts as
//     the look-ahead. Every value in the average already holds the needs of the output sample
//     and of kGuardSamples on either side of it, so the average has reached them by the time
//     the sample leaves the look-ahead, whatever the attack, and the gain is flat around a
//     peak where the interpolation looks;
//  3. release: the gain follows the average down at once and back up with the release time
//     constant, so it never rises above the average.
// The running sum of the average is recomputed at every block start, so it cannot drift.
//
// Disabled, the limiter keeps its delay line and its detection running and applies unity gain:
// switching it on or off never replays audio from the past, never changes the delay, and a
// limiter switched on already knows the peaks in its look-ahead.
//
// Meter words: the smallest gain (linear, reset 1.0; merged only below 1) and the largest peak
// estimate (linear, reset 0; merged only above 0) since the meter tick last took them; both
// only while enabled.
//
// Threads:
//  - resize (rebuilds the delay line and the detector's queues for a new look-ahead;
//    allocates) on a control thread: at stream open and on every change of the look-ahead. It
//    takes the limiter's own mutex.
//  - process on the audio thread; it only try-locks that mutex. A block that meets a resize
//    is hard-limited to the ceiling sample by sample (clipped) and passes undelayed; the next
//    block starts the new, empty delay line. // audio thread
//  - configure on the audio thread at a block boundary (dirty bit) or on a control thread
//    while no block runs; it never touches the delay lines, so ceiling, attack, release and
//    oversampling change smoothly on the running state.
//  - take*, lookaheadSamples, delaySamples from any thread.
// Owns the delay line, the peak estimates and the detector's queues; nothing is allocated on
// the audio thread.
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
    // With oversampling the gain aims this far under the ceiling (dB).
    static constexpr double kTruePeakMarginDb = 0.15;
    // Samples on either side of a peak that get its full reduction too (see above).
    static constexpr std::int32_t kGuardSamples = 2;

    BrickwallLimiter();
    BrickwallLimiter(const BrickwallLimiter&) = delete;
    BrickwallLimiter& operator=(const BrickwallLimiter&) = delete;

    // ceilingDb (-12..0), releaseMs (1..1000), attackMs (0.05..50); ms not above 0 means
    // immediate; oversample; enabled. A value that is not finite counts as the field's
    // default. sampleRateHz: 8000..192000.
    void configure(const BrickwallParams& params, double sampleRateHz) noexcept;

    // Rebuilds the delay line and the detector for params.lookaheadMs (0.1..20) at
    // sampleRateHz: L = round(lookaheadMs * 0.001 * fs), halves away from zero, at least 1 and
    // at most one second of audio; a zeroed line, gain back to 1. Everything is allocated
    // before the lock is taken and the old storage freed after it is released. A look-ahead
    // that is not finite counts as the default. May throw std::bad_alloc.
    void resize(const BrickwallParams& params, double sampleRateHz);

    // In place over buffer[0, n): delayed by L + 12 samples, limited while enabled. Before the
    // first resize, for a null buffer or n < 1 it does nothing. // audio thread
    void process(float* buffer, std::size_t n) noexcept;

    float takeMinGainLin() noexcept { return minGain_.take(); }
    float takeMaxTruePeakLin() noexcept { return maxTruePeak_.take(); }

    // L, and the whole delay L + 12, as the last resize set them (0 before the first),
    // enabled or not.
    std::int32_t lookaheadSamples() const;
    std::int32_t delaySamples() const;
    bool enabled() const noexcept { return enabled_; }

  private:
    // One entry of the sliding-minimum queue: the sample count at which a needed gain entered.
    struct Held {
        std::uint32_t at;
        double gain;
    };

    void clipBlock(float* buffer, std::size_t n) const noexcept;

    bool enabled_ = false;
    bool oversample_ = true;
    double ceiling_ = 1.0;
    double rel_ = 0.0;
    std::int32_t attackSamples_ = 1;  // before limiting to L + 1

    // Guarded by mutex_ (resize against process).
    mutable std::mutex mutex_;
    std::int32_t ringLen_ = 0;    // d = L + 32
    std::int32_t lookahead_ = 0;  // L
    std::int32_t writePos_ = 0;
    std::uint32_t count_ = 0;  // samples seen since the resize (wraps)
    double gain_ = 1.0;
    std::vector<float> delayRing_;  // [d]
    std::vector<Held> queue_;       // [L + kGuardSamples + 2], sliding minimum
    std::int32_t queueHead_ = 0;
    std::int32_t queueSize_ = 0;
    std::vector<double> heldRing_;  // [L + 1], the held minima of the last L + 1 samples
    std::int32_t heldPos_ = 0;

    MinMeterWord minGain_;
    MaxMeterWord maxTruePeak_;
};

}  // namespace vantorell::hushwarden
