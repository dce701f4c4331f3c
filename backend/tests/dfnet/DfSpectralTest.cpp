// The spectral steps around the native network, each against a straightforward reference
// written here in double precision: the ERB band layout, ERB and complex features with their
// running normalisations (over several frames, so the state is exercised), band gains, the deep
// filter, the post-filter and the attenuation limit; and the STFT: one frame against a direct
// DFT, and analysis followed by synthesis giving the input back, late by fftSize - hop.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "dfnet/DfSpectral.h"
#include "dfnet/DfStft.h"

namespace vantorell::hushwarden {
namespace {

using namespace dfspectral;
using cd = std::complex<double>;

// Feeds fixed-seed random spectra and signals to the dfspectral functions and DfStft, then
// recomputes the results with plain loops and compares within small tolerances. Spectra are float
// arrays with real and imaginary parts interleaved, bin f at 2f and 2f + 1, and kBins = 481 covers
// 0 Hz up to half the sample rate. Functions that work in place get a copy saved beforehand for
// the reference to read. The feature normalisations and DfStft carry state from call to call, so
// those tests make their calls in frame order.
constexpr std::uint32_t kFft = 960, kHop = 480, kBins = kFft / 2 + 1;

// Draws from the caller's generator, so adding or reordering calls changes the data of later
// checks in the same test. The scale is the standard deviation of each real and imaginary part.
std::vector<float> randomSpectrum(std::mt19937& rng, std::uint32_t bins, float scale) {
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> s(2 * bins);
    for (float& v : s) v = d(rng);
    return s;
}

TEST(DfSpectral, ErbBandsCoverEveryBinOnceWithTheMinimumWidth) {
    const struct {
        std::uint32_t sr, fft, bands, minBins;
    } cases[] = {{48000, 960, 32, 2}, {48000, 960, 24, 1}, {16000, 320, 32, 2}};
    for (const auto& c : cases) {
        const auto widths = erbBandWidths(c.sr, c.fft, c.bands, c.minBins);
        ASSERT_EQ(widths.size(), c.bands);
        // The widths must add up to the one-sided bin count, 481 for an FFT of 960 and 161 for
        // 320; otherwise code walking the spectrum band by band would miss bins or run past the
        // end.
        EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), 0u), c.fft / 2 + 1);
        for (std::uint32_t w : widths) EXPECT_GE(w, c.minBins);
        // ERB bands widen with frequency: the top band is the widest.
        EXPECT_EQ(*std::max_element(widths.begin(), widths.end()), widths.back());
    }
    // The standard model's layout starts with the two-bin minimum and ends wide.
    const auto standard = erbBandWidths(48000, 960, 32, 2);
    EXPECT_EQ(standard.front(), 2u);
    EXPECT_GT(standard.back(), 40u);
}

TEST(DfSpectral, NormAlphaIsTheRoundedDecayPerHop) {
    EXPECT_FLOAT_EQ(normAlpha(48000, 480, 1.0f), 0.99f);   // exp(-0.01) = 0.99005
    EXPECT_FLOAT_EQ(normAlpha(48000, 480, 0.1f), 0.905f);  // exp(-0.1) = 0.904837
    // Here exp(-0.00001) is about 0.99999, which plain rounding to three decimals would make 1.
    // With alpha at 1 a running mean would ignore new frames and keep its starting value.
    EXPECT_LT(normAlpha(48000, 480, 1000.0f), 1.0f);       // rounding never reaches 1
}

TEST(DfSpectral, FeaturesFollowTheirRunningNormalisations) {
    std::mt19937 rng(7);
    const auto widths = erbBandWidths(48000, kFft, 32, 2);
    const float alpha = 0.99f;
    std::vector<float> erbState(32), unitState(96);
    initMeanNormState(erbState.data(), 32);
    initUnitNormState(unitState.data(), 96);
    EXPECT_FLOAT_EQ(erbState.front(), -60.0f);
    EXPECT_FLOAT_EQ(erbState.back(), -90.0f);
    EXPECT_NEAR(unitState.front(), 0.001f, 1e-9);
    EXPECT_NEAR(unitState.back(), 0.0001f, 1e-9);
    // The references start from the initialised states, so the loop compares the updates alone;
    // the starting values are checked above.
    std::vector<double> refErb(erbState.begin(), erbState.end());
    std::vector<double> refUnit(unitState.begin(), unitState.end());
    std::vector<float> erb(32), cplx(2 * 96);
    for (int frame = 0; frame < 4; ++frame) {
        const auto spec = randomSpectrum(rng, kBins, frame == 2 ? 0.0f : 0.01f * (frame + 1));
        erbFeatures(spec.data(), widths.data(), 32, alpha, erbState.data(), erb.data());
        complexFeatures(spec.data(), 96, alpha, unitState.data(), cplx.data());
        std::uint32_t bin = 0;
        for (std::uint32_t b = 0; b < 32; ++b) {
            double power = 0.0;
            for (std::uint32_t j = 0; j < widths[b]; ++j, ++bin) {
                power += std::norm(cd(spec[2 * bin], spec[2 * bin + 1]));
            }
            // The 1e-10 floor keeps the logarithm finite: a band with no power reads -100 dB.
            const double db = 10.0 * std::log10(power / widths[b] + 1e-10);
            // The mean is updated first and the feature uses the new value. With a state of -60
            // and a level of -40 dB, the mean becomes -0.4 - 59.4 = -59.8 and the feature 19.8 /
            // 40 = 0.495.
            refErb[b] = db * (1.0 - alpha) + refErb[b] * alpha;
            EXPECT_NEAR(erb[b], (db - refErb[b]) / 40.0, 1e-4)
                << "frame " << frame << " band " << b;
        }
        for (std::uint32_t f = 0; f < 96; ++f) {
            const cd x(spec[2 * f], spec[2 * f + 1]);
            // This state tracks the magnitude, not the power, and the bin is divided by its square
            // root after the update.
            refUnit[f] = std::abs(x) * (1.0 - alpha) + refUnit[f] * alpha;
            const cd y = x / std::sqrt(refUnit[f]);
            // The output is planar, unlike the interleaved input: 96 real parts followed by 96
            // imaginary parts.
            EXPECT_NEAR(cplx[f], y.real(), 1e-4);
            EXPECT_NEAR(cplx[96 + f], y.imag(), 1e-4);
        }
    }
}

TEST(DfSpectral, GainsDeepFilterPostFilterAndLimitMatchTheirFormulas) {
    std::mt19937 rng(3);
    const auto widths = erbBandWidths(48000, kFft, 32, 2);
    // Band gains: every bin scaled by the gain of its band.
    {
        auto spec = randomSpectrum(rng, kBins, 1.0f);
        const auto before = spec;
        std::vector<float> gains(32);
        for (std::uint32_t b = 0; b < 32; ++b) gains[b] = 0.03f * static_cast<float>(b);
        applyBandGains(spec.data(), widths.data(), 32, gains.data());
        // Counts down the bins left in the current band and steps on at zero. With a first width
        // of 2, bins 0 and 1 use gain 0 and bin 2 moves to band 1. The loop ends before a step
        // past the last band.
        std::uint32_t band = 0, left = widths[0];
        for (std::uint32_t f = 0; f < kBins; ++f, --left) {
            while (left == 0) left = widths[++band];
            EXPECT_FLOAT_EQ(spec[2 * f], before[2 * f] * gains[band]);
            EXPECT_FLOAT_EQ(spec[2 * f + 1], before[2 * f + 1] * gains[band]);
        }
    }
    // Deep filter of order 5 over the lowest 96 bins; the bins above are left alone.
    {
        constexpr std::uint32_t kOrder = 5, kDf = 96;
        std::vector<std::vector<float>> frames;
        std::vector<const float*> framePtrs;
        for (std::uint32_t k = 0; k < kOrder; ++k)
            frames.push_back(randomSpectrum(rng, kBins, 1.0f));
        // The pointers refer to buffers owned by frames, which must stay unchanged until
        // deepFilter has run.
        for (const auto& f : frames) framePtrs.push_back(f.data());
        const auto coefs = randomSpectrum(rng, kDf * kOrder, 0.5f);  // [bin][order] complex
        auto out = randomSpectrum(rng, kBins, 1.0f);
        const auto before = out;
        deepFilter(framePtrs.data(), coefs.data(), kDf, kOrder, out.data());
        for (std::uint32_t f = 0; f < kBins; ++f) {
            cd expected(before[2 * f], before[2 * f + 1]);
            if (f < kDf) {
                // Starting from zero shows that the filter overwrites these bins and does not add
                // to what out held.
                expected = 0.0;
                for (std::uint32_t k = 0; k < kOrder; ++k) {
                    // Frame k pairs with coefficient k of the bin. For bin 2 and k = 3 the
                    // coefficient sits at floats 26 and 27, from 2 * (2 * 5 + 3).
                    expected += cd(frames[k][2 * f], frames[k][2 * f + 1]) *
                                cd(coefs[2 * (f * kOrder + k)], coefs[2 * (f * kOrder + k) + 1]);
                }
            }
            EXPECT_NEAR(out[2 * f], expected.real(), 1e-5) << "bin " << f;
            EXPECT_NEAR(out[2 * f + 1], expected.imag(), 1e-5) << "bin " << f;
        }
    }
    // Post-filter: unity where nothing was removed, a further cut where much was; beta 0 off.
    {
        const auto noisy = randomSpectrum(rng, kBins, 1.0f);
        std::vector<float> enh(noisy.size());
        for (std::uint32_t f = 0; f < kBins; ++f) {
            // Gains cycle from 0.05 to 0.95. The offset keeps them above zero, where the reference
            // below would divide by zero.
            const float g = static_cast<float>(f % 10) / 10.0f + 0.05f;
            enh[2 * f] = noisy[2 * f] * g;
            enh[2 * f + 1] = noisy[2 * f + 1] * g;
        }
        for (const float beta : {0.0f, 0.02f, 0.2f}) {
            auto out = enh;
            postFilter(noisy.data(), out.data(), kBins, beta);
            for (std::uint32_t f = 0; f < kBins; ++f) {
                double pf = 1.0;
                // Bins that do not fill a group of four are expected unchanged: with 481 bins,
                // that is bin 480.
                if (f < kBins - kBins % 4) {
                    const double g =
                        std::min(1.0, std::abs(cd(enh[2 * f], enh[2 * f + 1])) /
                                          std::abs(cd(noisy[2 * f], noisy[2 * f + 1])));
                    // g / gSin is 1 / sin(g * pi / 2). With beta 0.02, a gain of 0.5 gives 1.02 /
                    // 1.04 = 0.98, while 0.05 gives about 0.24. At a gain of 1, or with beta 0,
                    // the factor is 1.
                    const double gSin = g * std::sin(g * std::numbers::pi / 2.0);
                    pf = (1.0 + beta) / (1.0 + beta * std::pow(g / gSin, 2.0));
                }
                EXPECT_NEAR(out[2 * f], enh[2 * f] * pf, 1e-4) << "beta " << beta << " bin " << f;
            }
        }
    }
    // Attenuation limit: a linear mix of the enhanced and the noisy spectrum.
    {
        const auto noisy = randomSpectrum(rng, kBins, 1.0f);
        auto enh = randomSpectrum(rng, kBins, 1.0f);
        const auto before = enh;
        // -12 dB is a factor of about 0.251. Where the enhanced value is 0, that share of the
        // noisy one remains, so nothing is cut by more than 12 dB.
        const float lim = std::pow(10.0f, -12.0f / 20.0f);
        limitAttenuation(noisy.data(), enh.data(), kBins, lim);
        for (std::size_t k = 0; k < enh.size(); ++k) {
            EXPECT_NEAR(enh[k], before[k] * (1.0f - lim) + noisy[k] * lim, 1e-6);
        }
    }
}

TEST(DfStft, AFrameIsTheNormalisedDftOfTheWindowedSignal) {
    DfStft stft(kFft, kHop);
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> signal(2 * kHop);
    for (float& s : signal) s = d(rng);
    std::vector<float> spec(2 * kBins);
    // This call only fills the overlap memory; its spectrum is overwritten by the next one.
    stft.analysis(signal.data(), spec.data());
    stft.analysis(signal.data() + kHop, spec.data());  // the frame now spans both hops
    // For these sizes the factor is 960 / 921600 = 1 / 960.
    const double norm = 2.0 * kHop / (static_cast<double>(kFft) * kFft);
    for (std::uint32_t k = 0; k < kBins; k += 7) {
        cd sum = 0.0;
        for (std::uint32_t n = 0; n < kFft; ++n) {
            // The Vorbis window. At half overlap its squares add up to 1, which lets the same
            // window serve analysis and synthesis.
            const double w = std::sin(std::numbers::pi / 2.0 *
                                      std::pow(std::sin(std::numbers::pi * (n + 0.5) / kFft), 2.0));
            sum += signal[n] * w * std::polar(1.0, -2.0 * std::numbers::pi * k * n / kFft);
        }
        EXPECT_NEAR(spec[2 * k], sum.real() * norm, 1e-6) << "bin " << k;
        EXPECT_NEAR(spec[2 * k + 1], sum.imag() * norm, 1e-6) << "bin " << k;
    }
}

TEST(DfStft, AnalysisThenSynthesisGivesTheInputBackOneOverlapLate) {
    DfStft stft(kFft, kHop);
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> signal(40 * kHop);
    for (float& s : signal) s = d(rng);
    std::vector<float> out(signal.size()), spec(2 * kBins);
    for (std::size_t pos = 0; pos < signal.size(); pos += kHop) {
        // Each hop needs one analysis and then one synthesis on the same object, in signal order,
        // because both halves keep overlap from the hop before.
        stft.analysis(signal.data() + pos, spec.data());
        stft.synthesis(spec.data(), out.data() + pos);
    }
    const std::size_t lag = kFft - kHop;
    double maxError = 0.0;
    // Output n is compared with input n - 480. The last 480 input samples have not come out when
    // the loop above ends, so they go unchecked.
    for (std::size_t n = lag; n < signal.size(); ++n) {
        maxError = std::max(maxError, std::abs(static_cast<double>(out[n]) - signal[n - lag]));
    }
    EXPECT_LT(maxError, 1e-5);
    // The first 480 outputs precede any input and must be silent.
    for (std::size_t n = 0; n < lag; ++n) EXPECT_NEAR(out[n], 0.0f, 1e-6);
}

}  // namespace
}  // namespace vantorell::hushwarden
