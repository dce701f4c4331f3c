/*
 * Turns decibel and millisecond settings into per-sample coefficients, then applies the resulting
 * gain in place. All exponentials for the time constants are taken in configure, so process needs
 * a logarithm and a power only for levels above the knee's lower edge. Each sample updates a mean
 * square and an envelope; one of them becomes the level, the level a gain in dB, and that a linear
 * factor times makeup. Both detectors and the filter keep their state between calls, so blocks
 * must arrive in stream order.
 */
#include "chain/Compressor.h"

#include <algorithm>
#include <cmath>

#include "chain/DynamicsMath.h"

namespace vantorell::hushwarden {

void Compressor::configure(const CompParams& params, double sampleRateHz) noexcept {
    const CompParams fallback;
    const double fs = sampleRateHz;
    // Compares with the previous setting, so enabled_ may only be overwritten after this test.
    if (params.enabled && !enabled_) {
        scHp_ = Biquad{};  // zero states; the design below sets the coefficients
        env_ = 0.0f;
        ms_ = 0.0f;
    }
    const double scHpHz = finiteOr(params.scHpHz, fallback.scHpHz);
    scActive_ = scHpHz > 0.0;
    if (scActive_) {
        scHp_.designHighPass(fs, scHpHz, 0.707);
    } else {
        scHp_.setPassThrough();
    }

    const double attackMs = finiteOr(params.attackMs, fallback.attackMs);
    const double releaseMs = finiteOr(params.releaseMs, fallback.releaseMs);
    att_ = timeCoef(attackMs, fs);
    rel_ = timeCoef(releaseMs, fs);
    // The automatic detector's fast constants: 0.3 x attack, 0.5 x release.
    attFast_ = attackMs * 0.3 > 0.0 && fs > 0.0 ? std::exp(-1.0 / (attackMs * 0.0003 * fs)) : 0.0;
    relFast_ = releaseMs * 0.5 > 0.0 && fs > 0.0 ? std::exp(-1.0 / (releaseMs * 0.0005 * fs)) : 0.0;
    rmsCoef_ = fs > 0.0 ? std::exp(-33.333333333333336 / fs) : 0.0;  // 30 ms

    thrDb_ = finiteOr(params.thresholdDb, fallback.thresholdDb);
    thr_ = dbToLin(thrDb_);
    kneeDb_ = std::max(finiteOr(params.kneeDb, fallback.kneeDb), 0.0);
    // Knee edges as linear levels, half the knee either side of the threshold: -20 dB with a 6 dB
    // knee gives -23 dB (0.0708) and -17 dB (0.1413).
    kneeLo_ = std::pow(10.0, thrDb_ * 0.05 - 0.025 * kneeDb_);
    kneeHi_ = std::pow(10.0, thrDb_ * 0.05 + 0.025 * kneeDb_);
    k_ = ratioSlope(guardRatio(finiteOr(params.ratio, fallback.ratio)));
    makeup_ = dbToLin(finiteOr(params.makeupDb, fallback.makeupDb));
    prog_ = std::clamp(finiteOr(params.prog, fallback.prog), 0.0, 1.0);
    mode_ = std::clamp(params.detectorMode, kDetectorPeak, kDetectorAuto);
    enabled_ = params.enabled;
}

void Compressor::process(float* buffer, std::size_t n) noexcept {
    if (!enabled_ || buffer == nullptr || n == 0) {
        return;
    }
    const double halfKnee = kneeDb_ * 0.5;
    float blockMaxLevel = 0.0f;
    float blockMinGain = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = buffer[i];
        const float sc = scActive_ ? scHp_.process(x) : x;
        const double a = std::fabs(sc);
        // Updated in every detector mode, as is env_, so a mode change picks up a running value.
        ms_ = onePole(rmsCoef_, ms_, a * a);

        double cAtt = att_;
        double cRel = rel_;
        if (mode_ == kDetectorAuto) {
            // Crest factor of the side chain, from the envelope before this sample's update.
            const double rms = std::sqrt(static_cast<double>(ms_) + 1e-12);
            const double crest = static_cast<double>(env_) / std::max(rms, 1e-9);
            // A crest of 4.5 gives t = 0.5, an even blend of normal and fast coefficients.
            const double t = std::clamp((crest - 2.5) * 0.25, 0.0, 1.0);
            cAtt = att_ * (1.0 - t) + attFast_ * t;
            cRel = rel_ * (1.0 - t) + relFast_ * t;
        }
        env_ = onePole(a >= env_ ? cAtt : cRel, env_, a);

        const float d = mode_ == kDetectorRms
                            ? static_cast<float>(std::sqrt(static_cast<double>(ms_) + 1e-12))
                            : env_;
        blockMaxLevel = std::max(blockMaxLevel, d);

        double g = 1.0;
        if (d > kneeLo_) {
            const double lvl = std::max(static_cast<double>(d), 1e-9);
            const double overDb = 20.0 * std::log10(lvl) - thrDb_;
            double gainDb = 0.0;
            if (lvl >= kneeHi_) {
                // The k_ * halfKnee term is the reduction already reached at the knee's top, so
                // the program curve is only given the excess beyond it.
                gainDb =
                    prog_ > 0.0
                        ? -(progRatio(overDb - halfKnee, 1.0 / (1.0 - k_), prog_) + k_ * halfKnee)
                        : -overDb * k_;
            } else {
                const double inKnee = overDb + halfKnee;
                // With a zero knee both edges coincide and this division is never reached. For a 6
                // dB knee and k_ = 0.75, a level at the threshold gets -0.75 * 9 / 12 = -0.56 dB,
                // and the top edge -2.25 dB, which meets the straight line.
                gainDb = -k_ * inKnee * inKnee / (2.0 * kneeDb_);  // quadratic soft knee
            }
            g = std::pow(10.0, gainDb * 0.05);
        }
        const double total = g * makeup_;
        buffer[i] = static_cast<float>(static_cast<double>(x) * total);
        blockMinGain = std::min(blockMinGain, static_cast<float>(total));
    }
    minGain_.merge(blockMinGain);
    maxLevel_.merge(blockMaxLevel);
}

}  // namespace vantorell::hushwarden
