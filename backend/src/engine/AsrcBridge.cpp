/*
 * Resamples captured stereo audio into output blocks, nudging the conversion ratio once per block
 * so that the buffered level settles at its target. setUp must succeed before pull yields
 * anything, and tearDown returns the object to that idle state. Each pull first measures the level
 * and derives a new ratio, then tops up pending_ from the ring, runs the converter and moves
 * unused input to the front of pending_. The running totals transferred_ and consumed_ carry the
 * level from one block to the next.
 */
#include "engine/AsrcBridge.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/AudioLimits.h"
#include "engine/SampleRing.h"

namespace vantorell::hushwarden {

namespace {

constexpr std::uint64_t kDefaultTargetFrames = 2048;
// Even at the lowest ratio, 0.999, a block of 8192 frames needs 8201 input frames plus 32 of
// look-ahead, 8233 in all, which fits the 8192 + 64 reserved.
constexpr std::uint64_t kPendingSlackFrames = 64;
// Input frames handed to the converter beyond what the output block needs, so that the sinc
// filter's look-ahead never keeps it short of the block.
constexpr double kLookAheadFrames = 32.0;

}  // namespace

AsrcBridge::AsrcBridge() = default;

AsrcBridge::~AsrcBridge() {
    tearDown();
}

bool AsrcBridge::setUp(std::uint32_t rateHz, std::uint32_t inputBlockFrames,
                       std::uint32_t outputBlockFrames, std::uint64_t targetFillSamples) {
    tearDown();
    channels_ = kChannels;
    rate_ = effectiveRateHz(rateHz);
    inputBlock_ = inputBlockFrames;
    targetFill_ = targetFillSamples != 0
                      ? targetFillSamples
                      : static_cast<std::uint64_t>(channels_) * kDefaultTargetFrames;
    ageLimit_ = std::max(0.1 * rate_, 2.0 * inputBlockFrames);
    // At 48000 Hz kp is 0.1 / 48000, so a smoothed error of 480 frames reaches the 1000 ppm limit
    // without the integrator.
    kp_ = 2.0 * kZeta * kOmega / rate_;
    ki_ = kOmega * kOmega / rate_;

    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_FASTEST, channels_, &error);
    if (converter == nullptr || error != 0) {
        if (converter != nullptr) src_delete(converter);
        return false;
    }
    converter_ = converter;

    const std::uint64_t frames =
        std::max<std::uint64_t>(outputBlockFrames, kLargestBlockFrames) + kPendingSlackFrames;
    const std::uint64_t capacity = static_cast<std::uint64_t>(channels_) * frames;
    // tearDown keeps this buffer, so a new set-up with the same capacity reuses it.
    if (pendingCapacity_ != capacity) {
        pending_.reset(new float[capacity]());
        pendingCapacity_ = capacity;
    }
    pendingSize_ = 0;
    src_reset(converter_);

    ratio_ = 1.0;
    integrator_ = 0.0;
    filtered_ = 0.0;
    filterStarted_ = false;
    transferred_ = 0;
    consumed_ = 0.0;
    driftPpm_.store(0.0f, std::memory_order_release);
    fillPercent_.store(0.0f, std::memory_order_release);
    return true;
}

void AsrcBridge::tearDown() noexcept {
    if (converter_ != nullptr) src_delete(converter_);
    converter_ = nullptr;
    pendingSize_ = 0;
}

std::uint32_t AsrcBridge::pull(SampleRing& ring, float* dst, std::uint32_t frames,
                               double ageFrames) noexcept {
    // On this path dst is left as it was, not zero-filled.
    if (converter_ == nullptr || dst == nullptr || frames == 0) return 0;
    const double channels = channels_;

    // Level figures. The read index is ours; the write index is taken once, with acquire.
    const std::uint64_t readIndex = ring.readIndex();
    const std::uint64_t writeIndex = ring.writeIndex();
    const std::uint64_t ringFill = writeIndex - readIndex;
    const std::uint64_t capacity = ring.capacity();
    const float fill = capacity == 0
                           ? 0.0f
                           : static_cast<float>(static_cast<double>(ringFill + pendingSize_) /
                                                static_cast<double>(capacity) * 100.0);
    fillPercent_.store(fill, std::memory_order_release);

    // Frames received (ring + pending + converter, plus those already waiting at the capture
    // card) minus frames consumed, against the setpoint.
    const double age = std::isfinite(ageFrames) ? std::clamp(ageFrames, 0.0, ageLimit_) : 0.0;
    // Samples in pending_ are already part of transferred_, so adding pendingSize_ here would
    // count them twice.
    const double received = static_cast<double>(transferred_ + ringFill) / channels + age;
    const double setpoint = static_cast<double>(targetFill_) / channels +
                            (static_cast<double>(frames) + inputBlock_) * 0.5;
    const double error = received - consumed_ - setpoint;

    // The first error seeds the filter directly; starting from 0 would understate a real offset
    // for the first seconds.
    if (!filterStarted_) {
        filtered_ = error;
        filterStarted_ = true;
    } else {
        // Deriving alpha from the block length keeps the time constant independent of block size:
        // 480 frames at 48000 Hz give 1 - exp(-0.01), about 0.01.
        const double alpha = 1.0 - std::exp(-static_cast<double>(frames) / (rate_ * kTauS));
        filtered_ += (error - filtered_) * alpha;
    }

    const double limit = kPpmLimit * 1e-6;
    const double u = -(kp_ * filtered_ + ki_ * integrator_);
    // The integrator stops while the output sits at a limit and the error pushes further that way;
    // an error of the other sign can still unwind it.
    const bool windingUp = (u >= limit && filtered_ < 0.0) || (u <= -limit && filtered_ > 0.0);
    if (!windingUp) {
        integrator_ += filtered_ * frames / rate_;
        integrator_ = std::clamp(integrator_, -limit / ki_, limit / ki_);
    }
    // Computed afresh because the integrator may just have moved. The minus sign makes a surplus
    // lower the ratio, so each output frame uses up more input.
    const double correction = std::clamp(-(kp_ * filtered_ + ki_ * integrator_), -limit, limit);
    driftPpm_.store(static_cast<float>(correction * 1e6), std::memory_order_release);
    ratio_ = 1.0 + correction;

    // Produce the block.
    const std::uint64_t step = static_cast<std::uint64_t>(channels_);
    std::uint32_t produced = 0;
    while (produced < frames) {
        const std::uint32_t remaining = frames - produced;
        const std::uint64_t need =
            static_cast<std::uint64_t>(std::ceil(remaining / ratio_) + kLookAheadFrames) * step;
        if (pendingSize_ < need) {
            std::uint64_t take = std::min(need - pendingSize_, pendingCapacity_ - pendingSize_);
            // A partial frame would shift the two channels against each other in everything that
            // follows.
            take -= take % step;
            const std::uint64_t got = ring.read(pending_.get() + pendingSize_, take);
            pendingSize_ += got;
            transferred_ += got;
        }
        if (pendingSize_ == 0) break;

        SRC_DATA data{};
        data.data_in = pending_.get();
        data.data_out = dst + static_cast<std::uint64_t>(produced) * step;
        data.input_frames = static_cast<long>(pendingSize_ / step);
        data.output_frames = static_cast<long>(remaining);
        data.end_of_input = 0;
        data.src_ratio = ratio_;
        if (src_process(converter_, &data) != 0) {
            pendingSize_ = 0;
            break;
        }
        const std::uint64_t used = static_cast<std::uint64_t>(data.input_frames_used) * step;
        if (used > 0) {
            std::memmove(pending_.get(), pending_.get() + used,
                         (pendingSize_ - used) * sizeof(float));
            pendingSize_ -= used;
        }
        produced += static_cast<std::uint32_t>(data.output_frames_gen);
        // Without progress on either side, another pass could repeat unchanged for ever.
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
    }
    if (produced < frames) {
        std::memset(dst + static_cast<std::uint64_t>(produced) * step, 0,
                    static_cast<std::uint64_t>(frames - produced) * step * sizeof(float));
    }
    // Counting output over ratio, not input_frames_used, keeps input held inside the converter's
    // filter in the level. Zero-filled frames do not count.
    consumed_ += produced / ratio_;
    return produced;
}

}  // namespace vantorell::hushwarden
