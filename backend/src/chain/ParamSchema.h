// The stage parameter schema: for each of the nine stages its names, and for each of its keys
// the field it is stored in, the range a value is bounded to, the default the configuration
// file implies, the unit and how the value is read (number, 32-bit float, slope step, rounded
// choice, flag). It is the one description of the parameter set; the clamps of a live change,
// the configuration file's instance keys, the stage objects of the parameter documents and
// the offline file processor all walk it.
//
// Constant data and pure functions; any thread. The storage stays in the StageParams.h structs
// and InstanceConfig; a key only names its field through get/put.
// REQUIRES: nothing; lookups of unknown names return null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "chain/InstanceConfig.h"

namespace vantorell::hushwarden {

// How a key's value is read and bounded. Every kind refuses a value that is not finite.
enum class ParamKind : std::uint8_t {
    Number,   // double, clamped to [lo, hi]; an infinite bound leaves that side open
    Float32,  // 32-bit float field: clamped to [lo, hi] as a double, then narrowed
    Slope,    // integer dB/octave: 48 if the value is >= 48, else 24 if >= 24, else 12
    Choice,   // integer: rounded half away from zero, then clamped to [lo, hi]
    Flag,     // bool: any non-zero number is true
};

// The denoiser value a change rewrote, to be copied from the record into its direct word.
enum class DirectWord : std::uint8_t { None, Enabled, Mix, AttenLim, PostFilterBeta };

// One key of a stage.
struct ParamKey {
    std::string_view key;  // member of the stage object in documents; configuration key tail
    ParamKind kind;
    double lo;           // lower bound (Number, Float32, Choice); -inf = open
    double hi;           // upper bound; +inf = open
    double fileDefault;  // value when the configuration file does not name the key
    std::string_view unit;
    DirectWord directWord;  // the denoiser's keys travel in direct words; None elsewhere
    double (*get)(const InstanceConfig&);
    void (*put)(InstanceConfig&, double bounded);  // REQUIRES: a value from boundParam
};

// One stage: its names, its enabled flag and its keys ("enabled" is not among the keys; it has
// its own operation and, for the denoiser, its own configuration key).
struct StageSchema {
    std::string_view control;           // name in control operations and chain orders ("agc")
    std::string_view document;          // member name in parameter documents ("agc_r128")
    std::string_view configPrefix;      // before each key in the configuration file ("agc.")
    std::string_view configEnabledKey;  // "agc.enabled"; the denoiser's is "hushwarden.enabled"
    std::uint32_t dirtyBit;             // DirtyMask bit; 0 for the denoiser (direct words)
    bool (*enabled)(const InstanceConfig&);
    void (*setEnabled)(InstanceConfig&, bool);
    std::span<const ParamKey> keys;
};

// The nine stages in chain position order: bandpass1, hushwarden, bandpass2, agc, expander,
// desser, comp, softclip, brickwall.
std::span<const StageSchema> stageSchemas() noexcept;

// The stage with this control name; null for any other name.
const StageSchema* stageByControlName(std::string_view control) noexcept;
// The stage a document member names: its document name, or its control name (both "agc_r128"
// and "agc" name the AGC); null for any other name.
const StageSchema* stageByDocumentName(std::string_view member) noexcept;
// The key of `stage` with this name; null when the stage has no such key.
const ParamKey* paramKey(const StageSchema& stage, std::string_view key) noexcept;

// The value `value` becomes when stored under `key` (clamped, stepped or rounded as its kind
// says); nullopt when `value` is NaN or infinite, which no source may store.
std::optional<double> boundParam(const ParamKey& key, double value) noexcept;

// The one reading of a number as an on/off value: nullopt when not finite, else non-zero.
std::optional<bool> flagFromNumber(double value) noexcept;

// Bounds `value` and stores it in `config`; false (and `config` untouched) when refused.
bool putParam(InstanceConfig& config, const ParamKey& key, double value) noexcept;

// The record the configuration file's defaults describe: every key at its file default, every
// stage and the denoiser off, no bypass, no devices, no model, default chain order.
InstanceConfig fileDefaultInstanceConfig();

}  // namespace vantorell::hushwarden
