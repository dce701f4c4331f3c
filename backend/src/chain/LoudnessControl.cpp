#include "chain/LoudnessControl.h"

#include <algorithm>
#include <cmath>

namespace vantorell::hushwarden {

void LoudnessControl::configure(const AgcParams& params) noexcept {
    enabled_ = params.enabled;
    targetLufs_ = params.targetLufs;
    // Not a number: the default limit, never a trim that turns every sample into NaN.
    const AgcParams fallback;
    const auto bounded = [](double db, double otherwise) {
        return std::isnan(db) ? otherwise : std::clamp(db, -kLargestTrimDb, kLargestTrimDb);
    };
    maxGainDb_ = bounded(params.maxGainDb, fallback.maxGainDb);
    maxAttenDb_ = bounded(params.maxAttenDb, fallback.maxAttenDb);
    toleranceLu_ = params.toleranceLu;
    upDbPerS_ = params.upDbPerS;
    downDbPerS_ = params.downDbPerS;
    gateLufs_ = params.gateLufs;
    step(kNoMeasurementLufs, 0.0);  // clamps into the new limits and holds
}

void LoudnessControl::apply(float* samples, std::uint32_t n) const noexcept {
    if (!enabled_ || !(std::fabs(gainDb_) >= 0.001)) return;
    const float g = static_cast<float>(std::pow(10.0, gainDb_ * 0.05));
    for (std::uint32_t i = 0; i < n; ++i) samples[i] *= g;
}

bool LoudnessControl::stepDue(double nowS) const noexcept {
    // Disabled: the trim is frozen, not reset.
    return enabled_ && !(lastTimeS_ > 0.0 && nowS - lastTimeS_ < kMinStepIntervalS);
}

double LoudnessControl::update(double shortTermLufs, double nowS) noexcept {
    if (!stepDue(nowS)) return gainDb_;
    const double dt = lastTimeS_ > 0.0 ? nowS - lastTimeS_ : 0.0;
    lastTimeS_ = nowS;
    return step(shortTermLufs, dt);
}

double LoudnessControl::step(double shortTermLufs, double dtS) noexcept {
    // max before min: with limits that cross, the upper limit wins.
    gainDb_ = std::min(std::max(gainDb_, maxAttenDb_), maxGainDb_);
    const double l = shortTermLufs;
    if (!std::isfinite(l) || l <= gateLufs_ || dtS <= 0.0 || dtS > kMaxStepGapS) {
        gated_ = true;
        return gainDb_;
    }
    gated_ = false;
    const double e = targetLufs_ - l;
    if (!moving_ && std::fabs(e) <= toleranceLu_) return gainDb_;  // inside the band
    moving_ = std::fabs(e) > kConvergedLu;
    if (!moving_) return gainDb_;  // converged
    const double rate = e > 0.0 ? upDbPerS_ : downDbPerS_;
    const double s = std::fabs(rate) * dtS;
    gainDb_ += std::min(s, std::max(-s, e));
    gainDb_ = std::min(std::max(gainDb_, maxAttenDb_), maxGainDb_);
    return gainDb_;
}

}  // namespace vantorell::hushwarden
