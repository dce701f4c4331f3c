/*
 * Turns down a sibilance band sample by sample while leaving the rest of the signal alone.
 * configure converts settings in Hz, milliseconds and dB into filter designs, one-pole
 * coefficients and linear gains, so process needs no unit conversion of its settings. Until
 * configure has run with the stage enabled, process returns with the buffer untouched.
 */
#include "chain/DeEsser.h"

#include <algorithm>
#include <cmath>

#include "chain/DynamicsMath.h"

namespace vantorell::hushwarden {

void DeEsser::configure(const DesserParams& params, double sampleRateHz) noexcept {
    const DesserParams fallback;
    const double fs = sampleRateHz;
    // Compares with the previous state, so enabled_ must be assigned after this test; a retune
    // while running keeps its states and avoids a jump.
    if (params.enabled && !enabled_) {
        hp_ = Biquad{};  // zero states; the designs below set the coefficients
        lp_ = Biquad{};
        env_ = 0.0f;
    }
    hp_.designHighPass(fs, finiteOr(params.freq, fallback.freq), 0.707);
    lp_.designLowPass707(fs, finiteOr(params.freqHi, fallback.freqHi));
    att_ = timeCoef(finiteOr(params.attackMs, fallback.attackMs), fs);
    rel_ = timeCoef(finiteOr(params.releaseMs, fallback.releaseMs), fs);
    thr_ = dbToLin(finiteOr(params.thresholdDb, fallback.thresholdDb));
    // A floor for the band's reduction; a positive value would boost sibilance instead.
    rangeLin_ = std::min(dbToLin(finiteOr(params.rangeDb, fallback.rangeDb)), 1.0);
    r_ = guardRatio(finiteOr(params.ratio, fallback.ratio));
    k_ = ratioSlope(r_);
    prog_ = std::clamp(finiteOr(params.prog, fallback.prog), 0.0, 1.0);
    enabled_ = params.enabled;
}

void DeEsser::process(float* buffer, std::size_t n) noexcept {
    if (!enabled_ || buffer == nullptr || n == 0) {
        return;
    }
    float blockMaxEnv = 0.0f;
    float blockMinGain = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = buffer[i];
        const float s = lp_.process(hp_.process(x));  // the sibilance band
        const float a = std::fabs(s);
        env_ = onePole(a >= env_ ? att_ : rel_, env_, a);
        blockMaxEnv = std::max(blockMaxEnv, env_);

        const double lvl = std::max(static_cast<double>(env_), 1e-9);
        double g = 1.0;
        if (lvl > thr_) {
            // progRatio yields a reduction in dB, and -0.05 is -1/20: 6 dB gives 10^-0.3, about
            // 0.5.
            g = prog_ > 0.0
                    ? std::pow(10.0, -0.05 * progRatio(20.0 * std::log10(lvl / thr_), r_, prog_))
                    : std::pow(thr_ / lvl, k_);
            // With rangeDb at -12, a computed gain of 0.1 is raised to about 0.25.
            g = std::max(g, rangeLin_);
        }
        // Only the band component is scaled.
        const double band = s;
        // At g = 1 the band terms cancel exactly and the output equals x.
        buffer[i] = static_cast<float>(band * g - band + static_cast<double>(x));
        blockMinGain = std::min(blockMinGain, static_cast<float>(g));
    }
    minGain_.merge(blockMinGain);
    maxLevel_.merge(blockMaxEnv);
}

}  // namespace vantorell::hushwarden
