/*
 * Converts the decibel settings to linear curve constants once, in configure, so the sample loop
 * in process only compares, bends and restores the sign. Block peaks gather in locals and reach
 * the shared meter words once per block.
 */
#include "chain/SoftClipper.h"

#include <algorithm>
#include <cmath>

#include "chain/DynamicsMath.h"

namespace vantorell::hushwarden {

void SoftClipper::configure(const SoftclipParams& params) noexcept {
    const SoftclipParams fallback;
    threshold_ = dbToLin(finiteOr(params.thresholdDb, fallback.thresholdDb));
    ceiling_ = dbToLin(finiteOr(params.ceilingDb, fallback.ceilingDb));
    // With threshold and ceiling both 0.5 linear, the ceiling becomes 0.525, so the span that
    // process divides by stays positive.
    if (!(ceiling_ > threshold_)) {
        ceiling_ = threshold_ * 1.05;
    }
    knee_ = std::clamp(finiteOr(params.knee, fallback.knee), 0.1, 10.0);
    // log10(2): knee 0.1 gives 0.5, the softest exponent whose slope stays near 1 at T.
    exponent_ = knee_ >= 1.0 ? knee_ : std::pow(knee_, 0.30102999566398120);
    inverseExponent_ = 1.0 / exponent_;
    enabled_ = params.enabled;
}

void SoftClipper::process(float* buffer, std::size_t n) noexcept {
    if (!enabled_ || buffer == nullptr || n == 0) {
        return;
    }
    const double t = threshold_;
    const double span = ceiling_ - threshold_;
    const double p = exponent_;
    const double invP = inverseExponent_;
    const bool plain = p == 1.0;
    float blockMaxIn = 0.0f;
    float blockMaxOut = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = buffer[i];
        const float a = std::fabs(x);
        blockMaxIn = std::max(blockMaxIn, a);
        if (a >= t) {
            double y = ceiling_;
            if (span > 1e-9) {
                const double u = (a - t) / span;
                // With T = 0.5, C = 1 and p = 1, an input of 1.0 gives u = 1, tanh 0.762 and y =
                // 0.881.
                y = t + span * (plain ? std::tanh(u) : std::pow(std::tanh(std::pow(u, p)), invP));
            }
            buffer[i] = static_cast<float>(x < 0.0f ? -y : y);
        }
        // Reads the buffer back, so samples below the threshold count too.
        blockMaxOut = std::max(blockMaxOut, std::fabs(buffer[i]));
    }
    maxIn_.merge(blockMaxIn);
    maxOut_.merge(blockMaxOut);
}

}  // namespace vantorell::hushwarden
