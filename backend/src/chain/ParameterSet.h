// The chain's parameter set as control operations see it: which stage names exist, how a
// run-time change is bounded (by the parameter schema) and stored into an InstanceConfig, which
// dirty bit a stage owns, which keys travel as direct words, and how a wanted stage order becomes
// the full nine-name order and the four-byte middle order the audio thread runs.
//
// Free functions on plain values; no state, no locks, nothing allocated except by the two
// order functions that build name lists. Callable from any thread on a record the caller
// guards (the engine holds its configuration mutex).
// REQUIRES: nothing; unknown stage names and keys are reported, never thrown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/InstanceConfig.h"
#include "chain/ParamSchema.h"

namespace vantorell::hushwarden {

// Control names of the stages, in chain position order.
inline constexpr std::string_view kStageBandpass1 = "bandpass1";
inline constexpr std::string_view kStageDenoiser = "hushwarden";
inline constexpr std::string_view kStageBandpass2 = "bandpass2";
inline constexpr std::string_view kStageAgc = "agc";
inline constexpr std::string_view kStageExpander = "expander";
inline constexpr std::string_view kStageDesser = "desser";
inline constexpr std::string_view kStageComp = "comp";
inline constexpr std::string_view kStageSoftclip = "softclip";
inline constexpr std::string_view kStageBrickwall = "brickwall";

inline constexpr std::array<std::string_view, 3> kHeadStages{kStageBandpass1, kStageDenoiser,
                                                             kStageBandpass2};
// Indexed by middle-stage index: 0 AGC, 1 expander, 2 de-esser, 3 compressor.
inline constexpr std::array<std::string_view, 4> kMiddleStages{kStageAgc, kStageExpander,
                                                               kStageDesser, kStageComp};
inline constexpr std::array<std::string_view, 2> kTailStages{kStageSoftclip, kStageBrickwall};

// The order in which the four middle stages run, as middle-stage indices. A value outside 0-3
// runs nothing.
using MiddleOrder = std::array<std::uint8_t, 4>;
inline constexpr MiddleOrder kDefaultMiddleOrder{0, 1, 2, 3};

// What a stored change asks the chain to hand to the audio thread.
struct ParamChange {
    DirectWord directWord = DirectWord::None;  // denoiser: rewrite this direct word
    std::uint32_t dirtyBits = 0;               // snapshot stage: publish, then mark these bits
    bool lookaheadChanged = false;             // brickwall lookahead_ms: resize delay lines first

    bool operator==(const ParamChange&) const = default;
};

// The DirtyMask bit of a snapshot stage; 0 for "hushwarden" and for unknown names.
std::uint32_t stageDirtyBit(std::string_view stage) noexcept;

// The direct word a denoiser key travels in ("enabled", "mix", "atten_lim",
// "post_filter_beta" of "hushwarden"); None for every other stage and key.
DirectWord directWordOf(std::string_view stage, std::string_view key) noexcept;

// Bounds `value` as the parameter schema (ParamSchema.h) says for `stage`/`key` and stores it
// in `config`.
//  - a value that is NaN or infinite is refused: nothing stored, nothing handed over;
//  - "hushwarden": mix, atten_lim and post_filter_beta; any other key (also "enabled") changes
//    nothing and hands nothing over;
//  - a snapshot stage: a known key is bounded and stored; an unknown key stores nothing but
//    still asks for a snapshot with the stage's bit. "enabled" is not a key here;
//  - an unknown stage: nothing.
ParamChange storeParam(InstanceConfig& config, std::string_view stage, std::string_view key,
                       double value);

// Stores a stage's enabled flag ("hushwarden" is the denoiser's dfEnabled).
ParamChange storeStageEnabled(InstanceConfig& config, std::string_view stage, bool enabled);

// The full nine-name order for a wanted order: middle names kept in the order given, each
// once; other names dropped; missing middle names appended in the default order; the result
// is the three head names, four middle names, the two tail names. (Also declared in
// ProcessingChain.h, where the engine reaches it.)
std::vector<std::string> normaliseChainOrder(const std::vector<std::string>& names);

// The middle order named by `names`: names equal to a middle name are taken in list order, at
// most four; four give the order, fewer give the default order.
MiddleOrder resolveMiddleOrder(const std::vector<std::string>& names) noexcept;

// Control name of a middle-stage index; empty outside 0-3.
std::string_view middleStageName(std::uint8_t index) noexcept;

}  // namespace vantorell::hushwarden
