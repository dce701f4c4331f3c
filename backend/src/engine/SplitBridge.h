// The split-device bridge of one instance: when its capture and playback devices are different
// sound cards, two streams run on two clocks, and these functions join them. The input callback
// pushes each captured block (stereo, a mono card doubled) into the instance's SampleRing; the
// output callback pulls each output block through the AsrcBridge, which resamples with a drift-
// steered ratio. Until the ring holds the pre-buffer the output plays silence ("priming"); that
// happens once per open.
//
// Set-up, for rate r, granted input block inF and output block outF (frames):
//   pre-buffer P = max(3 outF, outF/2 + inF/2 + r/100 + 100) frames;
//   ring capacity C = the smallest power of two >= 32768 and >= 4 (P + inF + outF) samples;
//   prime target = target fill = 2 P samples; scratch buffers of 16384 samples each.
//
// Threads: setUpBridge and tearDownBridge run on a control thread under the engine's instance
// mutex while both streams of the instance are stopped. pushInput runs on the input callback
// thread only, pullOutput on the output callback thread only; they take no lock, allocate
// nothing and log nothing. The instance owns everything they touch (EngineInstance).
#pragma once

#include <cstdint>
#include <string>

namespace vantorell::hushwarden {

struct EngineInstance;

// The set-up numbers for one pair of granted blocks.
struct BridgeSizes {
    std::uint32_t preBufferFrames = 0;     // P
    std::uint64_t ringSamples = 0;         // C
    std::uint64_t primeTargetSamples = 0;  // 2 P
    double latencyMs = 0.0;                // (1000 P + 500 outF + 500 inF) / r
};

// `rateHz` 0 means 48000.
BridgeSizes bridgeSizes(std::uint32_t rateHz, std::uint32_t inputBlockFrames,
                        std::uint32_t outputBlockFrames) noexcept;

// Builds the ring, the scratch buffers and the resampler for granted blocks inF/outF, sets the
// instance's priming, asrcOn and splitActive, and logs the "SPLIT" line on "hushwarden.engine"
// for instance `index` (from 0) with the two device names. False when the resampler cannot be
// created. REQUIRES: instance mutex held, both streams stopped.
bool setUpBridge(EngineInstance& instance, std::uint32_t index, const std::string& inputName,
                 const std::string& outputName, std::uint32_t rateHz,
                 std::uint32_t inputBlockFrames, std::uint32_t outputBlockFrames);

// Deletes the resampler, empties its pending buffer, frees the ring and clears asrcOn, priming,
// splitActive, the prime target, the last-push time and the input xrun streak.
// REQUIRES: instance mutex held, both streams stopped.
void tearDownBridge(EngineInstance& instance) noexcept;

// Pushes `frames` captured frames (the instance's inChannels, 1 or 2, interleaved) taken at
// `nowNs` (steady clock). A block over 8192 frames is dropped; a block that does not fit loses
// its tail. Either counts one input overflow. REQUIRES: a ring exists. // audio thread
void pushInput(EngineInstance& instance, const float* input, std::uint32_t frames,
               std::int64_t nowNs) noexcept;

// Makes `frames` stereo frames ready in the instance's output scratch and returns true; or,
// while priming, writes frames x outChannels zeros to `output` and returns false. A block the
// ring cannot complete is zero-completed and counts one output underflow. `nowNs` is the
// output callback's steady-clock time. REQUIRES: frames <= 8192 (a larger block, or a missing
// ring, gets silence and false, uncounted). // audio thread
bool pullOutput(EngineInstance& instance, std::uint32_t frames, float* output,
                std::uint32_t outChannels, std::int64_t nowNs) noexcept;

}  // namespace vantorell::hushwarden
