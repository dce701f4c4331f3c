/*
 * Wraps a libebur128 state so that one object owns it and destroys it exactly once. create is the
 * only way to obtain a meter and rejects a null state, so the other methods use the state without
 * testing it. Library error codes come back as false or as an empty optional.
 */
#include "chain/LoudnessMeter.h"

#include <new>

namespace vantorell::hushwarden {

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(unsigned channels, std::uint32_t sampleRateHz,
                                                     bool truePeak) {
    if (channels == 0 || sampleRateHz == 0) return nullptr;
    int mode = kChainMode;
    if (truePeak) mode |= EBUR128_MODE_TRUE_PEAK;
    ebur128_state* state = ebur128_init(channels, sampleRateHz, mode);
    if (state == nullptr) return nullptr;
    // The state still belongs to this function here: nothrow new yields null on failure instead of
    // throwing, and the next line then frees the state, which would otherwise leak.
    std::unique_ptr<LoudnessMeter> meter(new (std::nothrow) LoudnessMeter(state, channels));
    if (!meter) ebur128_destroy(&state);
    return meter;
}

LoudnessMeter::LoudnessMeter(ebur128_state* state, unsigned channels) noexcept
    : state_(state), channels_(channels) {}

LoudnessMeter::~LoudnessMeter() {
    ebur128_destroy(&state_);
}

bool LoudnessMeter::addFrames(const float* samples, std::size_t frames) noexcept {
    // An empty block counts as success and leaves the history as it was.
    if (samples == nullptr || frames == 0) return true;
    return ebur128_add_frames_float(state_, samples, frames) == EBUR128_SUCCESS;
}

std::optional<double> LoudnessMeter::momentaryLufs() const noexcept {
    double lufs = 0.0;
    if (ebur128_loudness_momentary(state_, &lufs) != EBUR128_SUCCESS) return std::nullopt;
    return lufs;
}

std::optional<double> LoudnessMeter::shortTermLufs() const noexcept {
    double lufs = 0.0;
    if (ebur128_loudness_shortterm(state_, &lufs) != EBUR128_SUCCESS) return std::nullopt;
    return lufs;
}

std::optional<double> LoudnessMeter::integratedLufs() const noexcept {
    double lufs = 0.0;
    if (ebur128_loudness_global(state_, &lufs) != EBUR128_SUCCESS) return std::nullopt;
    return lufs;
}

std::optional<double> LoudnessMeter::truePeak(unsigned channel) const noexcept {
    double peak = 0.0;
    // The range is tested first, so index 1 on a one-channel meter never reaches the library.
    if (channel >= channels_ || ebur128_true_peak(state_, channel, &peak) != EBUR128_SUCCESS) {
        return std::nullopt;
    }
    return peak;
}

}  // namespace vantorell::hushwarden
