#include "chain/BrickwallLimiter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "chain/DynamicsMath.h"

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define HW_LIMITER_SSE 1
#else
#define HW_LIMITER_SSE 0
#endif

namespace vantorell::hushwarden {
namespace {

constexpr int kPhases = 4;
constexpr int kTaps = BrickwallLimiter::kInterpolationTaps;
constexpr std::int32_t kLead = BrickwallLimiter::kInterpolationLead;
// The longest look-ahead any rate gets: one second's worth, and never beyond this many
// samples, so that a look-ahead from the configuration file can neither overflow the ring
// arithmetic nor ask for an absurd allocation.
constexpr double kMaxLookaheadSamples = 1 << 20;
// The gain's aim under the ceiling with oversampling, linear: lin(-kTruePeakMarginDb).
constexpr double kTruePeakMargin = 0.98287887300003220;
static_assert(BrickwallLimiter::kTruePeakMarginDb == 0.15);
constexpr std::int32_t kGuard = BrickwallLimiter::kGuardSamples;

// The 4x interpolation table: phase h estimates the point h/4 of a sample after the window's
// centre tap from 24 neighbours. A windowed sinc with its cut-off at Nyquist and a Kaiser
// window with beta 3.5, each phase normalised to unit gain at 0 Hz. Against an ideal
// interpolation its phases read between -0.06 and +0.15 dB up to 0.9 of Nyquist (a narrower
// window would read high frequencies low, and let their true peaks through). Phases 1..3 are
// used.
struct InterpolationTaps {
    alignas(32) float tap[kPhases][kTaps];
};

InterpolationTaps buildTaps() noexcept {
    InterpolationTaps t{};
    for (int h = 0; h < kPhases; ++h) {
        double sum = 0.0;
        double row[kTaps];
        for (int j = 0; j < kTaps; ++j) {
            const double delta = static_cast<double>(j - 11) - h * 0.25;
            const double kernel = std::fabs(delta) < 1e-9 ? 1.0
                                                          : std::sin(std::numbers::pi * delta) /
                                                                (std::numbers::pi * delta);
            const double u = j / 11.5 - 1.0;
            const double f = std::max(0.0, 1.0 - u * u);
            // Kaiser window, not divided by I0(beta): the normalising below cancels it.
            const double window = std::cyl_bessel_i(0.0, 3.5 * std::sqrt(f));
            row[j] = kernel * window;
            sum += row[j];
        }
        for (int j = 0; j < kTaps; ++j) {
            t.tap[h][j] = static_cast<float>(row[j] / sum);
        }
    }
    return t;
}

// Built once for the whole process (thread-safe static initialisation). The limiter's
// constructor asks for it first, so the audio thread never builds it.
const InterpolationTaps& interpolationTaps() noexcept {
    static const InterpolationTaps taps = buildTaps();
    return taps;
}

// The three in-between points at once: the taps stored tap by tap with the four phases side
// by side (phase 0 rides along unused), so that each sample multiplies one vector of four and
// the compiler can keep the sums in one register.
struct TapsByPosition {
    alignas(16) float tap[kTaps][kPhases];
};

TapsByPosition transpose(const InterpolationTaps& t) noexcept {
    TapsByPosition r{};
    for (int j = 0; j < kTaps; ++j) {
        for (int h = 0; h < kPhases; ++h) {
            r.tap[j][h] = t.tap[h][j];
        }
    }
    return r;
}

const TapsByPosition& tapsByPosition() noexcept {
    static const TapsByPosition taps = transpose(interpolationTaps());
    return taps;
}

// Largest magnitude of the points 1/4, 2/4 and 3/4 of a sample after s[11].
float interpolatedPeak(const TapsByPosition& taps, const float* s) noexcept {
    alignas(16) float sum[kPhases] = {};
#if HW_LIMITER_SSE
    // Every x86-64 processor has SSE2; the plain loop below is what it computes.
    // Four running sums, so that the additions do not wait on each other.
    __m128 acc0 = _mm_setzero_ps();
    __m128 acc1 = _mm_setzero_ps();
    __m128 acc2 = _mm_setzero_ps();
    __m128 acc3 = _mm_setzero_ps();
    for (int j = 0; j < kTaps; j += 4) {
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_load_ps(taps.tap[j]), _mm_set1_ps(s[j])));
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_load_ps(taps.tap[j + 1]), _mm_set1_ps(s[j + 1])));
        acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_load_ps(taps.tap[j + 2]), _mm_set1_ps(s[j + 2])));
        acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_load_ps(taps.tap[j + 3]), _mm_set1_ps(s[j + 3])));
    }
    _mm_store_ps(sum, _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3)));
#else
    for (int j = 0; j < kTaps; ++j) {
        const float v = s[j];
        for (int h = 0; h < kPhases; ++h) {
            sum[h] += taps.tap[j][h] * v;
        }
    }
#endif
    return std::max(std::max(std::fabs(sum[1]), std::fabs(sum[2])), std::fabs(sum[3]));
}

}  // namespace

BrickwallLimiter::BrickwallLimiter() {
    (void)interpolationTaps();
}

void BrickwallLimiter::configure(const BrickwallParams& params, double sampleRateHz) noexcept {
    const BrickwallParams fallback;
    enabled_ = params.enabled;
    oversample_ = params.oversample;
    ceiling_ = dbToLin(finiteOr(params.ceilingDb, fallback.ceilingDb));
    rel_ = timeCoef(finiteOr(params.releaseMs, fallback.releaseMs), sampleRateHz);
    const double attack = std::round(finiteOr(params.attackMs, fallback.attackMs) * 0.001 *
                                     (sampleRateHz > 0.0 ? sampleRateHz : 0.0));
    // The look-ahead limits it further when the block runs; here only a sane integer.
    attackSamples_ = attack >= 1.0 ? static_cast<std::int32_t>(std::min(attack, 1e7)) : 1;
}

void BrickwallLimiter::resize(const BrickwallParams& params, double sampleRateHz) {
    const double lookaheadMs = finiteOr(params.lookaheadMs, BrickwallParams{}.lookaheadMs);
    const double longest =
        sampleRateHz > 0.0 ? std::min(std::round(sampleRateHz), kMaxLookaheadSamples) : 1.0;
    double samples = std::round(lookaheadMs * 0.001 * sampleRateHz);  // halves away from zero
    if (!(samples >= 1.0)) {
        samples = 1.0;
    }
    samples = std::min(samples, std::max(longest, 1.0));
    const auto lookahead = static_cast<std::int32_t>(samples);
    const std::int32_t ringLen = lookahead + kRingSlack;

    // The first kTaps positions are mirrored past the end, so that an interpolation window
    // is always contiguous.
    std::vector<float> delay(static_cast<std::size_t>(ringLen + kTaps), 0.0f);
    std::vector<Held> queue(static_cast<std::size_t>(lookahead + kGuard) + 2, Held{0, 1.0});
    std::vector<double> held(static_cast<std::size_t>(lookahead) + 1, 1.0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lookahead_ = lookahead;
        ringLen_ = ringLen;
        delayRing_.swap(delay);
        queue_.swap(queue);
        heldRing_.swap(held);
        writePos_ = 0;
        count_ = 0;
        queueHead_ = 0;
        queueSize_ = 0;
        heldPos_ = 0;
        gain_ = 1.0;
    }
    // The old storage is freed here, after the lock is released.
}

std::int32_t BrickwallLimiter::lookaheadSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookahead_;
}

std::int32_t BrickwallLimiter::delaySamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ringLen_ == 0 ? 0 : lookahead_ + kLead;
}

void BrickwallLimiter::clipBlock(float* buffer, std::size_t n) const noexcept {
    const auto c = static_cast<float>(ceiling_);
    for (std::size_t i = 0; i < n; ++i) {
        buffer[i] = std::clamp(buffer[i], -c, c);
    }
}

void BrickwallLimiter::process(float* buffer, std::size_t n) noexcept {
    if (buffer == nullptr || n < 1) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A resize is swapping the delay line: this block passes undelayed, but never over the
        // ceiling.
        if (enabled_) {
            clipBlock(buffer, n);
        }
        return;
    }
    if (ringLen_ == 0) {
        return;
    }
    const TapsByPosition& taps = tapsByPosition();
    const std::int32_t d = ringLen_;
    const std::int32_t span = lookahead_;  // L
    // The held minimum covers the L + 1 samples from the output sample to the newest estimate
    // and kGuard before them; the average is at most L + 1 - kGuard long (at least 1), so
    // the gain is also down for kGuard samples ahead of a peak.
    const std::int32_t window = span + 1 + kGuard;
    const std::int32_t heldLen = span + 1;
    const std::int32_t attack = std::clamp(attackSamples_, 1, std::max(1, span + 1 - kGuard));
    const double aim = oversample_ ? ceiling_ * kTruePeakMargin : ceiling_;
    const double rel = rel_;
    const bool apply = enabled_;
    float* const delay = delayRing_.data();
    Held* const queue = queue_.data();
    const std::int32_t queueCap = window + 1;
    double* const held = heldRing_.data();
    // Ring positions behind w, all less than one ring length back.
    const auto back = [d](std::int32_t pos) noexcept { return pos < 0 ? pos + d : pos; };

    std::int32_t w = writePos_;
    std::uint32_t count = count_;
    std::int32_t head = queueHead_;
    std::int32_t size = queueSize_;
    std::int32_t hp = heldPos_;
    double gain = gain_;
    // The average's running sum, afresh from the ring at every block so it cannot drift.
    double sum = 0.0;
    for (std::int32_t k = 1; k <= attack; ++k) {
        const std::int32_t pos = hp - k;
        sum += held[pos < 0 ? pos + heldLen : pos];
    }
    const double invAttack = 1.0 / attack;

    float blockMinGain = 1.0f;
    float blockMaxPeak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        delay[w] = buffer[i];
        if (w < kTaps) {
            delay[w + d] = buffer[i];
        }
        const std::int32_t c = back(w - kLead);

        // Peak estimate at c: the sample, and with oversampling the three points after it.
        float p = std::fabs(delay[c]);
        if (oversample_) {
            // 23 samples back, the window's oldest; the mirror keeps the window contiguous.
            const float* s = delay + back(c - 11);
            p = std::max(p, interpolatedPeak(taps, s));
        }
        blockMaxPeak = std::max(blockMaxPeak, p);
        const double need = p > aim ? aim / p : 1.0;

        // Sliding minimum of the needed gain over the last L + 1 + kGuard samples.
        while (size > 0) {
            std::int32_t last = head + size - 1;
            last = last >= queueCap ? last - queueCap : last;
            if (queue[last].gain < need) break;
            --size;
        }
        {
            std::int32_t slot = head + size;
            slot = slot >= queueCap ? slot - queueCap : slot;
            queue[slot] = Held{count, need};
            ++size;
        }
        if (count - queue[head].at >= static_cast<std::uint32_t>(window)) {
            head = head + 1 == queueCap ? 0 : head + 1;
            --size;
        }
        const double minimum = queue[head].gain;

        // Moving average of the held minimum over the attack.
        std::int32_t leaving = hp - attack;
        leaving = leaving < 0 ? leaving + heldLen : leaving;
        sum += minimum - held[leaving];
        held[hp] = minimum;
        hp = hp + 1 == heldLen ? 0 : hp + 1;
        const double average = std::min(sum * invAttack, 1.0);

        // Down at once with the average, up with the release.
        gain = average < gain ? average : rel * gain + (1.0 - rel) * average;

        const std::int32_t out = back(w - span - kLead);
        const double applied = apply ? gain : 1.0;
        buffer[i] = static_cast<float>(static_cast<double>(delay[out]) * applied);
        blockMinGain = std::min(blockMinGain, static_cast<float>(applied));
        w = w + 1 == d ? 0 : w + 1;
        ++count;
    }
    writePos_ = w;
    count_ = count;
    queueHead_ = head;
    queueSize_ = size;
    heldPos_ = hp;
    gain_ = gain;

    if (!apply) {
        return;
    }
    if (blockMinGain < 1.0f) {
        minGain_.merge(blockMinGain);
    }
    if (blockMaxPeak > 0.0f) {
        maxTruePeak_.merge(blockMaxPeak);
    }
}

}  // namespace vantorell::hushwarden
