// One loudness measurement after EBU R128: an owning wrapper around a libebur128 state.
//
// The chain's meters measure one channel in histogram mode (momentary, short-term and
// integrated loudness; mode value 71). In histogram mode adding frames and reading values
// allocate nothing, so the audio thread can feed and read a meter; creating and destroying one
// allocate and belong on other threads. The offline file processor measures whole files with
// more channels and the true peak as well.
//
// Threads: create and destroy on control or monitor threads; addFrames and the readings on
// one thread at a time (the audio thread while a stream runs). Owns the libebur128 state.
// REQUIRES: a meter is never used by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <ebur128.h>

namespace vantorell::hushwarden {

class LoudnessMeasurement;

class LoudnessMeter {
  public:
    // The libebur128 mode of the chain's meters: momentary, short-term, integrated, histogram.
    static constexpr int kChainMode = 71;

    // A meter for `channels` (1..64) interleaved channels at `sampleRateHz` (any rate
    // libebur128 accepts, 5 Hz to 2.8 MHz); with `truePeak` it also tracks each channel's true
    // peak. Null when libebur128 refuses the settings or runs out of memory.
    static std::unique_ptr<LoudnessMeter> create(unsigned channels, std::uint32_t sampleRateHz,
                                                 bool truePeak = false);

    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    unsigned channels() const noexcept { return channels_; }

    // Adds `frames` interleaved frames of float samples (full scale 1.0). Returns false when
    // libebur128 reports an error (the meter then keeps its earlier history). // audio thread
    bool addFrames(const float* samples, std::size_t frames) noexcept;

    // Loudness in LUFS over the last 400 ms, the last 3 s, and gated over everything added.
    // -infinity until enough audio has been added; empty when libebur128 reports an error.
    // audio thread
    std::optional<double> momentaryLufs() const noexcept;
    std::optional<double> shortTermLufs() const noexcept;
    std::optional<double> integratedLufs() const noexcept;

    // Largest true peak of `channel` so far, linear (1.0 = full scale); empty without the
    // true-peak mode or for a channel out of range.
    std::optional<double> truePeak(unsigned channel) const noexcept;

  private:
    LoudnessMeter(ebur128_state* state, unsigned channels) noexcept;

    ebur128_state* state_;
    unsigned channels_;
    // Link of the chain's list of retired meters (see LoudnessMeasurement); unused otherwise.
    LoudnessMeter* nextRetired_ = nullptr;
    friend class LoudnessMeasurement;
};

}  // namespace vantorell::hushwarden
