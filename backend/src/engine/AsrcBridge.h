// The adaptive resampler on the output side of a split instance: it takes captured frames from
// the instance's SampleRing and produces output blocks with libsamplerate's fastest sinc
// converter, steering the conversion ratio with a PI loop so that the audio buffered between
// the two sound cards stays at a target level. Clock drift between the cards (up to the
// correction limit of +-1000 ppm) is absorbed by the ratio, without dropped or repeated samples.
//
// The loop, per pull of n frames at rate r:
//   level error e (frames) = frames received (ring written + age, the frames already waiting at
//     the capture card) - frames the converter consumed (produced / ratio) - setpoint, where the
//     setpoint is target fill / channels + (n + input block) / 2;
//   e is smoothed with time constant tau = 1 s; correction = -(kp e + ki integral), with
//   kp = 2 zeta omega / r, ki = omega^2 / r (omega = 0.05, zeta = 1), limited to +-1000 ppm with
//   anti-windup; ratio = 1 + correction. A fill above target gives a ratio below 1.
//
// Threads: setUp and tearDown run on a control thread while neither stream of the instance runs.
// pull runs on the output callback thread only. driftPpm and fillPercent may be read from any
// thread (atomics, release on publish, acquire on take).
// Owns the libsamplerate converter and the pending buffer (input taken from the ring and not yet
// consumed by the converter), both sized at set-up: pull never allocates.
// REQUIRES: pull's ring is 2-channel interleaved when the bridge has 2 channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "chain/StreamRate.h"

struct SRC_STATE_tag;  // libsamplerate's converter state

namespace vantorell::hushwarden {

class SampleRing;

class AsrcBridge {
public:
    static constexpr int kChannels = 2;
    static constexpr double kOmega = 0.05;       // loop natural frequency
    static constexpr double kZeta = 1.0;         // loop damping
    static constexpr double kTauS = 1.0;         // error smoothing time, seconds
    static constexpr double kPpmLimit = 1000.0;  // largest correction, parts per million
    static constexpr std::uint32_t kLargestBlockFrames = 8192;

    AsrcBridge();
    ~AsrcBridge();
    AsrcBridge(const AsrcBridge&) = delete;
    AsrcBridge& operator=(const AsrcBridge&) = delete;

    // Replaces any previous converter with a new SRC_SINC_FASTEST one for 2 channels and resets
    // the loop: ratio 1, integrator, smoothing, counters, drift and fill figures at 0.
    // `rateHz` 0 means 48000; `targetFillSamples` 0 means channels x 2048. Reserves pending for
    // channels x (max(outputBlock, 8192) + 64) samples. False (and no converter) when
    // libsamplerate cannot create the converter. Control thread, streams stopped.
    bool setUp(std::uint32_t rateHz, std::uint32_t inputBlockFrames,
               std::uint32_t outputBlockFrames, std::uint64_t targetFillSamples);
    // Deletes the converter and empties pending. Control thread, streams stopped.
    void tearDown() noexcept;

    bool hasConverter() const noexcept { return converter_ != nullptr; }

    // Produces `frames` interleaved frames into `dst` from `ring`, steering the ratio as above;
    // `ageFrames` is how many input frames have arrived at the capture card since its last push
    // (clamped to [0, age limit]). Returns the frames produced; the rest of the block, if the
    // ring ran short, is zero-filled. 0 without a converter, without `dst` or for 0 frames.
    // // audio thread
    std::uint32_t pull(SampleRing& ring, float* dst, std::uint32_t frames,
                       double ageFrames) noexcept;

    // Last correction x 1e6 (positive: the output card runs faster than the capture card).
    float driftPpm() const noexcept { return driftPpm_.load(std::memory_order_acquire); }
    // (ring fill + pending) / ring capacity x 100, as of the last pull.
    float fillPercent() const noexcept { return fillPercent_.load(std::memory_order_acquire); }
    // The ratio in use (output frames per input frame). Output thread, or streams stopped.
    double ratio() const noexcept { return ratio_; }
    // The smoothed level error in frames. Output thread, or streams stopped.
    double filteredErrorFrames() const noexcept { return filtered_; }

private:
    SRC_STATE_tag* converter_ = nullptr;
    int channels_ = kChannels;
    std::uint32_t rate_ = kDefaultStreamRateHz;
    std::uint64_t targetFill_ = 0;  // samples
    std::uint32_t inputBlock_ = 0;  // frames
    double ageLimit_ = 0.0;         // frames
    std::unique_ptr<float[]> pending_;
    std::uint64_t pendingCapacity_ = 0;  // samples
    std::uint64_t pendingSize_ = 0;      // samples
    double ratio_ = 1.0;
    double integrator_ = 0.0;  // frames x seconds
    double filtered_ = 0.0;    // frames
    bool filterStarted_ = false;
    std::uint64_t transferred_ = 0;  // samples moved from the ring into pending
    double consumed_ = 0.0;          // input frames the converter consumed (estimate)
    double kp_ = 0.0;
    double ki_ = 0.0;
    std::atomic<float> driftPpm_{0.0f};
    std::atomic<float> fillPercent_{0.0f};
};

}  // namespace vantorell::hushwarden
