/*
 * Turns a noisy spectrum into network features and applies the network's results back to spectra.
 * The band widths from erbBandWidths drive both erbFeatures and applyBandGains, which walk the
 * bins in one running index, so the widths must add up to no more than the spectrum holds. The two
 * feature functions keep running averages in caller-owned state, which the init functions must
 * fill before the first frame and which then carries over from frame to frame. postFilter and
 * limitAttenuation compare or mix the enhanced spectrum with the noisy one, so the caller has to
 * keep an untouched noisy copy.
 */
#include "dfnet/DfSpectral.h"

#include <cmath>

namespace vantorell::hushwarden::dfspectral {

namespace {

// Maps 0 Hz to exactly 0, and erbToFreq is its inverse, so equal steps on this scale become bands
// that widen with frequency.
float freqToErb(float hz) {
    return 9.265f * std::log1p(hz / (24.7f * 9.265f));
}

float erbToFreq(float erb) {
    return 24.7f * 9.265f * (std::exp(erb / 9.265f) - 1.0f);
}

}  // namespace

std::vector<std::uint32_t> erbBandWidths(std::uint32_t sampleRate, std::uint32_t fftSize,
                                         std::uint32_t nbBands, std::uint32_t minBins) {
    const float freqWidth = static_cast<float>(sampleRate) / static_cast<float>(fftSize);
    const float erbLow = freqToErb(0.0f);
    const float erbHigh = freqToErb(static_cast<float>(sampleRate / 2));
    const float step = (erbHigh - erbLow) / static_cast<float>(nbBands);
    std::vector<std::uint32_t> widths(nbBands, 0);
    std::int64_t prev = 0;
    std::int64_t over = 0;
    for (std::uint32_t i = 1; i <= nbBands; ++i) {
        const float f = erbToFreq(erbLow + static_cast<float>(i) * step);
        const auto fb = static_cast<std::int64_t>(std::round(f / freqWidth));
        // Bins lent to earlier narrow bands are taken back here, so the widths so far always sum
        // to fb + over. With 48000 Hz, 960 points, 32 bands and minBins 2, the first edges round
        // to bins 1, 2 and 3: n is 1, 0 and -1, each band gets 2, and over grows to 1, 2, 3 until
        // a wide enough band repays it.
        std::int64_t n = fb - prev - over;
        if (n < static_cast<std::int64_t>(minBins)) {
            over = static_cast<std::int64_t>(minBins) - n;
            n = minBins;
        } else {
            over = 0;
        }
        widths[i - 1] = static_cast<std::uint32_t>(n);
        prev = fb;
    }
    // The last edge falls on bin fftSize / 2, and the extra one counts the Nyquist bin: 480 + 1 =
    // 481 for 960 points.
    widths[nbBands - 1] += 1;
    std::int64_t total = 0;
    for (std::uint32_t w : widths) total += w;
    const std::int64_t tooMany = total - (fftSize / 2 + 1);
    if (tooMany > 0) widths[nbBands - 1] -= static_cast<std::uint32_t>(tooMany);
    return widths;
}

float normAlpha(std::uint32_t sampleRate, std::uint32_t hop, float tauSeconds) {
    const float dt = static_cast<float>(hop) / static_cast<float>(sampleRate);
    const float alpha = std::exp(-dt / tauSeconds);
    float a = 1.0f;
    // A factor rounded up to 1 would freeze the running means, so another decimal is tried. An
    // alpha of 0.99005 stops at 0.99, while 0.9999 rounds to 1.000 at three decimals and stops at
    // four.
    for (int precision = 3; a >= 1.0f && precision < 10; ++precision) {
        const float scale = std::pow(10.0f, static_cast<float>(precision));
        a = std::round(alpha * scale) / scale;
    }
    return a;
}

void initMeanNormState(float* state, std::uint32_t nbBands) {
    // Needs at least two bands, because the step divides by nbBands - 1.
    const float step = (-90.0f - -60.0f) / static_cast<float>(nbBands - 1);
    for (std::uint32_t i = 0; i < nbBands; ++i) state[i] = -60.0f + static_cast<float>(i) * step;
}

void initUnitNormState(float* state, std::uint32_t nbBins) {
    const float step = (0.0001f - 0.001f) / static_cast<float>(nbBins - 1);
    for (std::uint32_t i = 0; i < nbBins; ++i) state[i] = 0.001f + static_cast<float>(i) * step;
}

void erbFeatures(const float* spectrum, const std::uint32_t* widths, std::uint32_t nbBands,
                 float alpha, float* state, float* out) {
    std::uint32_t bin = 0;
    for (std::uint32_t b = 0; b < nbBands; ++b) {
        const float k = 1.0f / static_cast<float>(widths[b]);
        float power = 0.0f;
        for (std::uint32_t j = 0; j < widths[b]; ++j, ++bin) {
            const float re = spectrum[2 * bin];
            const float im = spectrum[2 * bin + 1];
            power += (re * re + im * im) * k;
        }
        // The small offset keeps the logarithm finite and puts digital silence at -100 dB.
        const float db = std::log10(power + 1e-10f) * 10.0f;
        // The mean moves before it is subtracted, so the current frame counts in it: with alpha
        // 0.99, a mean of -60 and a band at -20 dB, the mean becomes -59.6 and the output 0.99.
        state[b] = db * (1.0f - alpha) + state[b] * alpha;
        out[b] = (db - state[b]) / 40.0f;
    }
}

void complexFeatures(const float* spectrum, std::uint32_t nbBins, float alpha, float* state,
                     float* out) {
    for (std::uint32_t f = 0; f < nbBins; ++f) {
        const float re = spectrum[2 * f];
        const float im = spectrum[2 * f + 1];
        state[f] = std::hypot(re, im) * (1.0f - alpha) + state[f] * alpha;
        const float norm = std::sqrt(state[f]);
        out[f] = re / norm;
        out[nbBins + f] = im / norm;
    }
}

void applyBandGains(float* spectrum, const std::uint32_t* widths, std::uint32_t nbBands,
                    const float* gains) {
    std::uint32_t bin = 0;
    for (std::uint32_t b = 0; b < nbBands; ++b) {
        for (std::uint32_t j = 0; j < widths[b]; ++j, ++bin) {
            spectrum[2 * bin] *= gains[b];
            spectrum[2 * bin + 1] *= gains[b];
        }
    }
}

void deepFilter(const float* const* frames, const float* coefs, std::uint32_t nbBins,
                std::uint32_t order, float* out) {
    for (std::uint32_t f = 0; f < nbBins; ++f) {
        float re = 0.0f;
        float im = 0.0f;
        // Coefficients are grouped by bin, then by frame. Each bin reads only its own index before
        // writing it, so out may be one of the input frames.
        const float* c = coefs + 2 * f * order;
        for (std::uint32_t k = 0; k < order; ++k) {
            const float sr = frames[k][2 * f];
            const float si = frames[k][2 * f + 1];
            re += sr * c[2 * k] - si * c[2 * k + 1];
            im += sr * c[2 * k + 1] + si * c[2 * k];
        }
        out[2 * f] = re;
        out[2 * f + 1] = im;
    }
}

void postFilter(const float* noisy, float* enh, std::uint32_t nbBins, float beta) {
    const float eps = 1e-12f;
    const float pi = 3.14159265358979323846f;
    const float betaP1 = beta + 1.0f;
    // Whole groups of four bins, as the reference does; a remainder is left as it is.
    const std::uint32_t n = nbBins - nbBins % 4;
    for (std::uint32_t f = 0; f < n; ++f) {
        const float en = std::hypot(enh[2 * f], enh[2 * f + 1]);
        const float no = std::hypot(noisy[2 * f], noisy[2 * f + 1]);
        float g = en / (no + eps);
        // Clamping to 1 leaves bins that are louder than the noisy ones unchanged, since pf is
        // then 1. The lower clamp keeps gSin above zero for silent bins. With beta 0.02, g = 0.5
        // gives pf of about 0.98 and g = 0.1 about 0.56.
        g = g < 1.0f ? g : 1.0f;
        g = g > eps ? g : eps;
        const float gSin = g * std::sin(g * pi / 2.0f);
        const float ratio = g / gSin;
        const float pf = (betaP1 * g / (1.0f + beta * ratio * ratio)) / g;
        enh[2 * f] *= pf;
        enh[2 * f + 1] *= pf;
    }
}

void limitAttenuation(const float* noisy, float* enh, std::uint32_t nbBins, float limLin) {
    // Real and imaginary parts are mixed alike. With limLin 0.1, a bin the network zeroed comes
    // out at a tenth of the noisy one, 20 dB down.
    for (std::uint32_t k = 0; k < 2 * nbBins; ++k) {
        enh[k] = enh[k] * (1.0f - limLin) + noisy[k] * limLin;
    }
}

}  // namespace vantorell::hushwarden::dfspectral
