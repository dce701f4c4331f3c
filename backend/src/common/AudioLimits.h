// The limits every layer of the audio path agrees on, from the configuration file reader down
// to the processing chain. Each is a fact about the whole service, so it is written once here.
#pragma once

#include <cstdint>

namespace vantorell::hushwarden {

// Processing instances side by side; indexed 0..7 inside the engine, numbered 1..8 in
// configuration keys, documents and log lines.
inline constexpr std::uint32_t kMaxInstances = 8;

// Hz; the stream rate when none is configured, and what a rate of 0 stands for.
inline constexpr std::uint32_t kDefaultSampleRateHz = 48000;

// The one rule for a stream rate that was not given: 0 stands for kDefaultSampleRateHz. Every
// reader of a possibly-zero rate goes through this.
constexpr std::uint32_t effectiveRateHz(std::uint32_t rateHz) noexcept {
    return rateHz == 0 ? kDefaultSampleRateHz : rateHz;
}

// Frames per callback asked of the audio layer when none is configured.
inline constexpr std::uint32_t kDefaultBufferFrames = 256;

// Frames; the smallest buffer size asked of the audio layer (a smaller one is refused by the
// settings and raised to this by the engine).
inline constexpr std::uint32_t kSmallestBufferFrames = 32;

// Frames; the largest block a stream callback hands over. The split bridge and the chain size
// their buffers for it; a larger block is silenced rather than processed. Also the most frames
// per callback a stream may be asked for.
inline constexpr std::uint32_t kLargestBlockFrames = 8192;

}  // namespace vantorell::hushwarden
