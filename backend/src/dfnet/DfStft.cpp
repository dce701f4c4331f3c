/*
 * Converts a stream of hops to spectra and back by windowed overlap-add. analysis joins the
 * remembered input to the new hop, and synthesis adds each frame's start to the tails of earlier
 * frames, so a round trip lags by fftSize - hop samples. Both use time_ as scratch, so they must
 * not run at the same time on one object.
 */
#include "dfnet/DfStft.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace vantorell::hushwarden {

DfStft::DfStft(std::uint32_t fftSize, std::uint32_t hop)
    : fftSize_(fftSize),
      hop_(hop),
      forward_(kiss_fftr_alloc(static_cast<int>(fftSize), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(fftSize), 1, nullptr, nullptr)),
      window_(fftSize),
      wnorm_(1.0f / (static_cast<float>(fftSize) * static_cast<float>(fftSize) /
                     static_cast<float>(2 * hop))),
      analysisMem_(fftSize - hop, 0.0f),
      synthesisMem_(fftSize - hop, 0.0f),
      time_(fftSize, 0.0f),
      freq_(2 * (fftSize / 2 + 1), 0.0f) {
    // The destructor does not run when a constructor throws, so a plan that was allocated has to
    // be released here.
    if (forward_ == nullptr || inverse_ == nullptr) {
        kiss_fftr_free(forward_);
        kiss_fftr_free(inverse_);
        throw std::bad_alloc();
    }
    // Vorbis window: sin(pi/2 * sin^2(pi * (n + 0.5) / N)).
    const double pi = 3.14159265358979323846;
    const double half = fftSize / 2.0;
    for (std::uint32_t n = 0; n < fftSize; ++n) {
        const double s = std::sin(0.5 * pi * (n + 0.5) / half);
        window_[n] = static_cast<float>(std::sin(0.5 * pi * s * s));
    }
}

DfStft::~DfStft() {
    kiss_fftr_free(forward_);
    kiss_fftr_free(inverse_);
}

// time_ and freq_ are overwritten before each use, so only the two overlap memories carry state.
void DfStft::reset() noexcept {
    std::fill(analysisMem_.begin(), analysisMem_.end(), 0.0f);
    std::fill(synthesisMem_.begin(), synthesisMem_.end(), 0.0f);
}

void DfStft::analysis(const float* in, float* spectrum) noexcept {
    const std::uint32_t memSize = fftSize_ - hop_;
    for (std::uint32_t n = 0; n < memSize; ++n) time_[n] = analysisMem_[n] * window_[n];
    for (std::uint32_t n = 0; n < hop_; ++n) time_[memSize + n] = in[n] * window_[memSize + n];
    // Keep the newest fftSize - hop input samples.
    if (memSize > hop_) {
        // With 960 points and a hop of 240, 480 of the 720 kept samples move left and the new hop
        // fills the end. With a hop of 480 the new hop replaces them all.
        std::copy(analysisMem_.begin() + hop_, analysisMem_.end(), analysisMem_.begin());
    }
    std::copy(in + (hop_ - std::min(hop_, memSize)), in + hop_,
              analysisMem_.begin() + (memSize - std::min(hop_, memSize)));
    kiss_fftr(forward_, time_.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum));
    // The inverse transform is unscaled and the window is applied twice, so wnorm_ makes up for
    // both: 1/960 for 960 points and a hop of 480.
    for (std::uint32_t k = 0; k < 2 * bins(); ++k) spectrum[k] *= wnorm_;
}

void DfStft::synthesis(const float* spectrum, float* out) noexcept {
    std::copy(spectrum, spectrum + 2 * bins(), freq_.begin());
    kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx*>(freq_.data()), time_.data());
    for (std::uint32_t n = 0; n < fftSize_; ++n) time_[n] *= window_[n];
    const std::uint32_t memSize = fftSize_ - hop_;
    for (std::uint32_t n = 0; n < hop_; ++n) out[n] = time_[n] + synthesisMem_[n];
    // Shift the overlap left by one hop; add the new frame's tail.
    const std::uint32_t keep = memSize - std::min(hop_, memSize);
    // Reads stay ahead of writes, so the shift works in place. The last samples have no older
    // overlap and take only the new tail.
    for (std::uint32_t n = 0; n < keep; ++n)
        synthesisMem_[n] = synthesisMem_[n + hop_] + time_[hop_ + n];
    for (std::uint32_t n = keep; n < memSize; ++n) synthesisMem_[n] = time_[hop_ + n];
}

}  // namespace vantorell::hushwarden
