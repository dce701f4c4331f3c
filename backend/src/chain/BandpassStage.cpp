#include "chain/BandpassStage.h"

#include <cmath>
#include <numbers>

#include "chain/DynamicsMath.h"

namespace vantorell::hushwarden {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Butterworth section Qs per order (index 0: order 2, 1: order 4, 2: order 8).
constexpr double kSectionQ[3][BandpassStage::kMaxSections] = {
    {0.70710678, 0.0, 0.0, 0.0},
    {0.5411961, 1.30656296, 0.0, 0.0},
    {0.50979558, 0.60134489, 0.89997622, 2.56291545},
};

enum class Edge { HighPass, LowPass };

// One section at `freqHz` with section Q qBw * q, or a pass-through when the edge cannot be
// designed: not above 0, not below half the rate, or a Q that is not above 0.
Biquad::Coefficients sectionFor(Edge edge, double freqHz, double qBw, double q,
                                double sampleRateHz) noexcept {
    if (!(freqHz > 0.0 && freqHz < 0.5 * sampleRateHz && qBw * q * 1.41421356474619 > 0.0)) {
        return Biquad::Coefficients{};
    }
    const double w0 = freqHz * kTwoPi / sampleRateHz;
    const double s = std::sin(w0);
    const double c = std::cos(w0);
    const double alpha = s / (qBw * q * 2.82842712949238);
    const double a0 = 1.0 + alpha;
    Biquad::Coefficients k;
    if (edge == Edge::HighPass) {
        k.b0 = (0.5 + 0.5 * c) / a0;
        // -(1 + c) / a0, its divisor written with 1 / (2 sqrt 2) in place of alpha's own.
        k.b1 = (1.0 + c) / (-(s * 0.35355339 / (qBw * q)) - 1.0);
    } else {
        k.b0 = (0.5 - 0.5 * c) / a0;
        k.b1 = (1.0 - c) / a0;
    }
    k.b2 = k.b0;
    k.a1 = -2.0 * c / a0;
    k.a2 = (1.0 - alpha) / a0;
    return k;
}

}  // namespace

void BandpassStage::configure(const BandpassParams& params, double sampleRateHz) noexcept {
    const BandpassParams fallback;
    const double freqLo = finiteOr(params.freqLo, fallback.freqLo);
    const double freqHi = finiteOr(params.freqHi, fallback.freqHi);
    const double q = finiteOr(params.q, fallback.q);

    const int orderIndex = params.slope >= 48 ? 2 : (params.slope >= 24 ? 1 : 0);
    // Sections that were running before keep their states; the others start from rest.
    const int running = enabled_ ? sections_ : 0;
    sections_ = 1 << orderIndex;  // 1, 2 or 4
    enabled_ = params.enabled;
    for (int i = running; i < kMaxSections; ++i) {
        highPass_[i] = Biquad{};
        lowPass_[i] = Biquad{};
    }

    for (int i = 0; i < sections_; ++i) {
        if (!enabled_) {
            highPass_[i].setPassThrough();
            lowPass_[i].setPassThrough();
            continue;
        }
        const double qBw = kSectionQ[orderIndex][i];
        highPass_[i].setCoefficients(sectionFor(Edge::HighPass, freqLo, qBw, q, sampleRateHz));
        lowPass_[i].setCoefficients(sectionFor(Edge::LowPass, freqHi, qBw, q, sampleRateHz));
    }
}

float BandpassStage::process(float x) noexcept {
    if (!enabled_) {
        return x;
    }
    for (int i = 0; i < sections_; ++i) {
        x = highPass_[i].process(x);
    }
    for (int i = 0; i < sections_; ++i) {
        x = lowPass_[i].process(x);
    }
    return x;
}

void BandpassStage::runCascade(float* buffer, std::size_t n) noexcept {
    // High-pass sections first, then low-pass, as sample by sample.
    Biquad* active[2 * kMaxSections];
    int count = 0;
    for (int s = 0; s < sections_; ++s) active[count++] = &highPass_[s];
    for (int s = 0; s < sections_; ++s) active[count++] = &lowPass_[s];
    for (int s = 0; s < count; s += 2) {  // count is even
        Biquad first = *active[s];
        Biquad second = *active[s + 1];
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = second.process(first.process(buffer[i]));
        }
        *active[s] = first;
        *active[s + 1] = second;
    }
}

void BandpassStage::process(float* buffer, std::size_t n) noexcept {
    if (buffer == nullptr || !enabled_) {
        return;
    }
    // Two sections at a time over the whole buffer: each section sees exactly the rounded
    // output of the one before, as sample by sample, keeps its state in registers, and the
    // second's recursion overlaps the first's on the next sample (a lone section waits on its
    // own feedback every sample).
    runCascade(buffer, n);
}

}  // namespace vantorell::hushwarden
