// The spectral steps of DeepFilterNet's signal path around the network, as plain functions on
// interleaved complex spectra (re, im): the ERB band layout, the two feature normalisations, the
// band gains, the deep filter, the post-filter and the noise-attenuation limit.
//
// None of them allocates, locks or calls the system: the audio-thread steps take their state
// and output buffers from the caller. erbBandWidths and normAlpha run once at load.
#pragma once

#include <cstdint>
#include <vector>

namespace vantorell::hushwarden::dfspectral {

// Frequency bins per ERB band, nbBands bands covering fftSize / 2 + 1 bins, each band at least
// minBins wide.
std::vector<std::uint32_t> erbBandWidths(std::uint32_t sampleRate, std::uint32_t fftSize,
                                         std::uint32_t nbBands, std::uint32_t minBins);

// The smoothing factor of the running normalisations: exp(-hop / sr / tau), rounded to the
// fewest decimals (at least three) that keep it below 1.
float normAlpha(std::uint32_t sampleRate, std::uint32_t hop, float tauSeconds);

// Initial states: mean norm from -60 dB (lowest band) to -90 dB (highest), unit norm from 0.001
// to 0.0001.
void initMeanNormState(float* state, std::uint32_t nbBands);
void initUnitNormState(float* state, std::uint32_t nbBins);

// ERB features: band power in dB (10 log10(mean |X|^2 + 1e-10)), minus its running mean,
// divided by 40. `state` holds one running mean per band.
void erbFeatures(const float* spectrum, const std::uint32_t* widths, std::uint32_t nbBands,
                 float alpha, float* state, float* out);

// Complex features of the lowest nbBins bins: each bin divided by the square root of its running
// mean magnitude. Output real parts first, then imaginary parts (the encoder's channel layout).
void complexFeatures(const float* spectrum, std::uint32_t nbBins, float alpha, float* state,
                     float* out);

// Multiplies every bin of band b by gains[b].
void applyBandGains(float* spectrum, const std::uint32_t* widths, std::uint32_t nbBands,
                    const float* gains);

// Deep filter: out[f] = sum over k of frames[k][f] * coef[f][k] (complex) for f < nbBins;
// bins from nbBins up are left as they are. frames[0] is the oldest of `order` spectra.
void deepFilter(const float* const* frames, const float* coefs, std::uint32_t nbBins,
                std::uint32_t order, float* out);

// The post-filter: a gain g = |enh| / |noisy| per bin, pushed down where it is small:
// enh *= (1 + beta) / (1 + beta * (g / (g sin(pi g / 2)))^2).
void postFilter(const float* noisy, float* enh, std::uint32_t nbBins, float beta);

// Limits the attenuation by mixing back `limLin` (linear, 0..1) of the noisy spectrum:
// enh = enh * (1 - limLin) + noisy * limLin.
void limitAttenuation(const float* noisy, float* enh, std::uint32_t nbBins, float limLin);

}  // namespace vantorell::hushwarden::dfspectral
