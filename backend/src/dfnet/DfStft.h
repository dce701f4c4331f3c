// The short-time Fourier transform of DeepFilterNet's signal path: frames of `fftSize` samples
// advanced by `hop`, a Vorbis window on both analysis and synthesis, the normalisation
// hop * 2 / fftSize^2 applied on analysis only, overlap-add on synthesis. With hop = fftSize / 2
// analysis followed by synthesis gives the input back, late by fftSize - hop samples.
//
// The FFT is kissfft's real transform (the library the spectrum analyser uses already).
//
// Threads: one thread at a time. All memory is allocated in the constructor; analysis and
// synthesis allocate nothing. Spectra are interleaved complex values (re, im), fftSize / 2 + 1
// of them.
#pragma once

#include <cstdint>
#include <vector>

struct kiss_fftr_state;

namespace vantorell::hushwarden {

class DfStft {
  public:
    // REQUIRES: fftSize even, 0 < hop, 2 * hop <= fftSize.
    DfStft(std::uint32_t fftSize, std::uint32_t hop);
    ~DfStft();
    DfStft(const DfStft&) = delete;
    DfStft& operator=(const DfStft&) = delete;

    std::uint32_t bins() const noexcept { return fftSize_ / 2 + 1; }
    const std::vector<float>& window() const noexcept { return window_; }

    void reset() noexcept;
    // One hop of input -> one spectrum of bins() complex values.
    void analysis(const float* in, float* spectrum) noexcept;
    // One spectrum -> one hop of output. Reads `spectrum` only.
    void synthesis(const float* spectrum, float* out) noexcept;

  private:
    std::uint32_t fftSize_, hop_;
    kiss_fftr_state* forward_;
    kiss_fftr_state* inverse_;
    std::vector<float> window_;
    float wnorm_;
    std::vector<float> analysisMem_, synthesisMem_, time_, freq_;
};

}  // namespace vantorell::hushwarden
