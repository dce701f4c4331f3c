// The one rule for a stream sample rate that was not given: 0 means 48000 Hz, the rate of the
// shipped models and the engine's default. Every reader of a possibly-zero rate goes through
// effectiveRateHz.
//
// Threads: any; constants only.
#pragma once

#include <cstdint>

namespace vantorell::hushwarden {

inline constexpr std::uint32_t kDefaultStreamRateHz = 48000;

// `rateHz`, or kDefaultStreamRateHz when it is 0.
constexpr std::uint32_t effectiveRateHz(std::uint32_t rateHz) noexcept {
    return rateHz == 0 ? kDefaultStreamRateHz : rateHz;
}

}  // namespace vantorell::hushwarden
