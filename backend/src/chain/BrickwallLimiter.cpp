#include "chain/BrickwallLimiter.h"

#include <algorithm>
#include <cmath>

#include "chain/DynamicsMath.h"

namespace vantorell::hushwarden {
namespace {

constexpr int kPhases = 4;
constexpr int kTaps = BrickwallLimiter::kInterpolationTaps;
constexpr std::int32_t kLead = BrickwallLimiter::kInterpolationLead;
// The longest look-ahead any rate gets: one second's worth, and never beyond this many
// samples, so that a look-ahead from the configuration file can neither overflow the ring
// arithmetic nor ask for an absurd allocation.
constexpr double kMaxLookaheadSamples = 1 << 20;

// The 4x interpolation table: phase h estimates the point h/4 of a sample after the window's
// centre tap from 24 neighbours. A windowed sinc (cut-off 0.95 of Nyquist, Kaiser window with
// beta 8.6), each phase normalised to unit gain at 0 Hz. Phases 1..3 are used.
struct InterpolationTaps {
    alignas(32) float tap[kPhases][kTaps];
};

InterpolationTaps buildTaps() noexcept {
    InterpolationTaps t{};
    for (int h = 0; h < kPhases; ++h) {
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            const double delta = static_cast<double>(j - 11) - h * 0.25;
            // sin(0.95 pi delta) / delta, scaled; the common factor cancels in the normalising.
            const double kernel = std::fabs(delta) < 1e-9
                                      ? 0.0012658882980072983
                                      : std::sin(delta * 2.9845130209103035) *
                                            (0.000424152379010627 / delta);
            const double u = j * 0.08695652173913043 - 1.0;  // j / 11.5 - 1
            const double f = std::max(0.0, 1.0 - u * u);
            // Kaiser window, beta 8.6, not divided by I0(beta): I0(8.6 sqrt(f)), whose series
            // is sum (18.49 f)^m / (m!)^2. The standard library's modified Bessel function
            // gives its value to double precision.
            const double window = std::cyl_bessel_i(0.0, 8.6 * std::sqrt(f));
            const double value = kernel * window;
            t.tap[h][j] = static_cast<float>(value);
            sum += value;
        }
        if (std::fabs(sum) > 1e-12) {
            for (int j = 0; j < kTaps; ++j) {
                t.tap[h][j] = static_cast<float>(static_cast<double>(t.tap[h][j]) / sum);
            }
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

// Dot product of 24 taps with 24 samples in eight independent 32-bit float lanes, so that the
// compiler can evaluate it as vectors.
float dot24(const float* taps, const float* s) noexcept {
    float lane[8] = {};
    for (int j = 0; j < kTaps; j += 8) {
        for (int l = 0; l < 8; ++l) {
            lane[l] += taps[j + l] * s[j + l];
        }
    }
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Largest of v[0, count) and `start`, in eight independent lanes so that the compiler can
// evaluate it as vectors. The estimates are magnitudes, never NaN.
float maxOf(const float* v, std::int32_t count, float start) noexcept {
    float lane[8] = {start, start, start, start, start, start, start, start};
    std::int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int l = 0; l < 8; ++l) {
            lane[l] = v[i + l] > lane[l] ? v[i + l] : lane[l];
        }
    }
    float m = start;
    for (int l = 0; l < 8; ++l) {
        m = lane[l] > m ? lane[l] : m;
    }
    for (; i < count; ++i) {
        m = v[i] > m ? v[i] : m;
    }
    return m;
}

}  // namespace

BrickwallLimiter::BrickwallLimiter() { (void)interpolationTaps(); }

void BrickwallLimiter::configure(const BrickwallParams& params, double sampleRateHz) noexcept {
    const BrickwallParams fallback;
    enabled_ = params.enabled;
    oversample_ = params.oversample;
    ceiling_ = dbToLin(finiteOr(params.ceilingDb, fallback.ceilingDb));
    att_ = timeCoef(finiteOr(params.attackMs, fallback.attackMs), sampleRateHz);
    rel_ = timeCoef(finiteOr(params.releaseMs, fallback.releaseMs), sampleRateHz);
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

    std::vector<float> delay(static_cast<std::size_t>(ringLen), 0.0f);
    std::vector<float> peaks(static_cast<std::size_t>(ringLen), 0.0f);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lookahead_ = lookahead;
        ringLen_ = ringLen;
        delayRing_.swap(delay);
        peakRing_.swap(peaks);
        writePos_ = 0;
        gain_ = 1.0;
    }
    // The old rings are freed here, after the lock is released.
}

std::int32_t BrickwallLimiter::lookaheadSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookahead_;
}

std::int32_t BrickwallLimiter::delaySamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ringLen_ == 0 ? 0 : lookahead_ + kLead;
}

void BrickwallLimiter::process(float* buffer, std::size_t n) noexcept {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;  // a resize is swapping the rings: this block passes as it is
    }
    if (!enabled_ || ringLen_ == 0 || buffer == nullptr || n < 1) {
        return;
    }
    const InterpolationTaps& taps = interpolationTaps();
    const std::int32_t d = ringLen_;
    const std::int32_t span = lookahead_;  // L
    float* const delay = delayRing_.data();
    float* const peaks = peakRing_.data();
    // Ring positions behind w, all less than one ring length back.
    const auto back = [d](std::int32_t pos) noexcept { return pos < 0 ? pos + d : pos; };

    std::int32_t w = writePos_;
    double gain = gain_;
    float blockMinGain = 1.0f;
    float blockMaxPeak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        delay[w] = buffer[i];
        const std::int32_t c = back(w - kLead);

        // Peak estimate at c: the sample, and with oversampling the three points after it.
        float p = std::fabs(delay[c]);
        if (oversample_) {
            float gathered[kTaps];
            const std::int32_t first = back(c - 11);  // 23 samples back, the window's oldest
            const float* s = delay + first;
            if (first + kTaps > d) {
                for (std::int32_t j = 0; j < kTaps; ++j) {
                    const std::int32_t pos = first + j;
                    gathered[j] = delay[pos >= d ? pos - d : pos];
                }
                s = gathered;
            }
            for (int h = 1; h < kPhases; ++h) {
                p = std::max(p, std::fabs(dot24(taps.tap[h], s)));
            }
        }
        peaks[c] = p;
        blockMaxPeak = std::max(blockMaxPeak, p);

        // Largest estimate of the L + 1 positions from the output sample up to c.
        const std::int32_t out = back(w - span - kLead);
        float m = 0.0f;
        if (out <= c) {
            m = maxOf(peaks + out, c - out + 1, m);
        } else {
            m = maxOf(peaks + out, d - out, m);
            m = maxOf(peaks, c + 1, m);
        }

        const double md = m;
        double target = md > ceiling_ ? ceiling_ / std::max(md, 1e-9) : 1.0;
        target = std::min(target, 1.0);
        const double k = target < gain ? att_ : rel_;
        gain = k * gain + (1.0 - k) * target;

        buffer[i] = static_cast<float>(static_cast<double>(delay[out]) * gain);
        blockMinGain = std::min(blockMinGain, static_cast<float>(gain));
        w = w + 1 == d ? 0 : w + 1;
    }
    writePos_ = w;
    gain_ = gain;

    if (blockMinGain < 1.0f) {
        minGain_.merge(blockMinGain);
    }
    if (blockMaxPeak > 0.0f) {
        maxTruePeak_.merge(blockMaxPeak);
    }
}

}  // namespace vantorell::hushwarden
