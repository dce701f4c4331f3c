#include "chain/Expander.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chain/DynamicsMath.h"

namespace vantorell::hushwarden {

void Expander::configure(const ExpanderParams& params, double sampleRateHz) noexcept {
    const ExpanderParams fallback;
    const double fs = sampleRateHz;
    if (params.enabled && !enabled_) {
        env_ = 0.0f;
        gain_ = 1.0f;
        holdCount_ = 0;
    }
    detAtt_ = fs > 0.0 ? std::exp(-1000.0 / fs) : 0.0;  // 1 ms
    detRel_ = fs > 0.0 ? std::exp(-50.0 / fs) : 0.0;    // 20 ms
    att_ = timeCoef(finiteOr(params.attackMs, fallback.attackMs), fs);
    rel_ = timeCoef(finiteOr(params.releaseMs, fallback.releaseMs), fs);
    thr_ = dbToLin(finiteOr(params.thresholdDb, fallback.thresholdDb));
    // The range is a floor for the reduction; a positive value from the configuration file
    // would turn the expander into a boost of everything below the threshold.
    rangeLin_ = std::min(dbToLin(finiteOr(params.rangeDb, fallback.rangeDb)), 1.0);
    k_ = ratioSlope(guardRatio(finiteOr(params.ratio, fallback.ratio)));

    // Whole samples of hold; a file value too long for the counter holds as long as it can.
    const double holdMs = std::max(finiteOr(params.holdMs, fallback.holdMs), 0.0);
    const double hold = std::trunc(holdMs * 0.001 * std::max(fs, 0.0));
    constexpr double kMaxHold = std::numeric_limits<std::int32_t>::max();
    holdSamples_ = hold >= kMaxHold ? std::numeric_limits<std::int32_t>::max()
                                    : static_cast<std::int32_t>(hold);
    enabled_ = params.enabled;
}

void Expander::process(float* buffer, std::size_t n) noexcept {
    if (!enabled_ || buffer == nullptr || n == 0) {
        return;
    }
    float blockMaxEnv = 0.0f;
    float blockMinGain = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = buffer[i];
        const float a = std::fabs(x);
        env_ = onePole(a >= env_ ? detAtt_ : detRel_, env_, a);
        blockMaxEnv = std::max(blockMaxEnv, env_);

        const double lvl = std::max(static_cast<double>(env_), 1e-9);
        double target = 1.0;
        if (lvl >= thr_) {
            holdCount_ = holdSamples_;
        } else if (holdCount_ != 0 && --holdCount_ != 0) {
            target = 1.0;  // still holding
        } else {
            target = std::max(std::pow(lvl / thr_, k_), rangeLin_);
        }

        // "Attack" is the gain rising back towards unity, "release" it falling into expansion.
        gain_ = onePole(target > gain_ ? att_ : rel_, gain_, target);
        if (gain_ < 0.9999f) {
            buffer[i] = gain_ * x;
        }
        blockMinGain = std::min(blockMinGain, gain_);
    }
    minGain_.merge(blockMinGain);
    maxLevel_.merge(blockMaxEnv);
}

}  // namespace vantorell::hushwarden
