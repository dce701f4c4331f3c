/*
 * Builds the constant table that ties each stage key to a config field, its bounds and its
 * default, and provides the lookups and the store that work from it. Templates turn pointers to
 * members into plain getter and setter functions, so a row reaches a field of any supported type
 * through one signature in double. putParam sends a number through boundParam first and only then
 * to the key's put, which casts without checking. The rows are static data, so pointers and spans
 * handed out stay valid for the life of the program.
 */
#include "chain/ParamSchema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "chain/DirtyMask.h"

namespace vantorell::hushwarden {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using K = ParamKind;

// Stores an already bounded value into a field of any of the schema's types.
template <typename T>
void assign(T& field, double bounded) {
    if constexpr (std::is_same_v<T, bool>) {
        field = bounded != 0.0;
    } else {
        // Casting a double that lies outside the target type's range is undefined behaviour, which
        // is why the value has to be bounded before it gets here.
        field = static_cast<T>(bounded);
    }
}

// Field `Field` of the stage block `Stage` (a member of StageParamSet).
template <auto Stage, auto Field>
double getStageField(const InstanceConfig& c) {
    // Stage and field are template arguments rather than run-time ones, so each pair yields its
    // own function, and its address fits the plain function pointer in ParamKey.
    return static_cast<double>((c.stages.*Stage).*Field);
}
template <auto Stage, auto Field>
void putStageField(InstanceConfig& c, double bounded) {
    assign((c.stages.*Stage).*Field, bounded);
}
// Makes the row for a key held in a stage block. The direct word is fixed to None because changes
// to these stages are reported through the stage's dirty bit.
template <auto Stage, auto Field>
constexpr ParamKey stageKey(std::string_view key, ParamKind kind, double lo, double hi,
                            double fileDefault, std::string_view unit) {
    return {key,
            kind,
            lo,
            hi,
            fileDefault,
            unit,
            DirectWord::None,
            &getStageField<Stage, Field>,
            &putStageField<Stage, Field>};
}

// Field `Field` of InstanceConfig itself (the denoiser's values).
template <auto Field>
double getInstanceField(const InstanceConfig& c) {
    return static_cast<double>(c.*Field);
}
template <auto Field>
void putInstanceField(InstanceConfig& c, double bounded) {
    assign(c.*Field, bounded);
}
// Makes the row for a denoiser key. Unlike stageKey it takes a direct word: the denoiser's dirty
// bit is 0, so this word is all that storeParam can report about a change.
template <auto Field>
constexpr ParamKey denoiserKey(std::string_view key, ParamKind kind, double lo, double hi,
                               double fileDefault, std::string_view unit, DirectWord word) {
    return {key,
            kind,
            lo,
            hi,
            fileDefault,
            unit,
            word,
            &getInstanceField<Field>,
            &putInstanceField<Field>};
}

template <auto Stage>
bool stageEnabled(const InstanceConfig& c) {
    return (c.stages.*Stage).enabled;
}
template <auto Stage>
void setStageEnabledFlag(InstanceConfig& c, bool on) {
    (c.stages.*Stage).enabled = on;
}
// The denoiser's flag sits in InstanceConfig itself and not in a block of StageParamSet, so the
// templates above cannot reach it and it needs its own pair of functions.
bool denoiserEnabled(const InstanceConfig& c) {
    return c.dfEnabled;
}
void setDenoiserEnabled(InstanceConfig& c, bool on) {
    c.dfEnabled = on;
}

// ---- the table ------------------------------------------------------------------------------

constexpr std::array kDenoiserKeys{
    denoiserKey<&InstanceConfig::mix>("mix", K::Number, 0.0, 1.0, 1.0, "wet share",
                                      DirectWord::Mix),
    denoiserKey<&InstanceConfig::attenLim>("atten_lim", K::Float32, 0.0, 100.0, 100.0, "dB",
                                           DirectWord::AttenLim),
    denoiserKey<&InstanceConfig::postFilterBeta>("post_filter_beta", K::Float32, 0.0, 1.0, 0.02, "",
                                                 DirectWord::PostFilterBeta),
};

// Both band-passes share these rows and differ only in the default of freq_hi, so a bound edited
// here changes for both. The stage is a template argument because the accessors of each row are
// generated from it.
template <auto Stage>
constexpr std::array<ParamKey, 4> bandpassKeys(double freqHiDefault) {
    using P = BandpassParams;
    return {
        stageKey<Stage, &P::freqLo>("freq_lo", K::Number, 20.0, 20000.0, 100.0, "Hz"),
        stageKey<Stage, &P::freqHi>("freq_hi", K::Number, 20.0, 20000.0, freqHiDefault, "Hz"),
        stageKey<Stage, &P::q>("q", K::Number, 0.2, 8.0, 0.707, ""),
        stageKey<Stage, &P::slope>("slope", K::Slope, 12.0, 48.0, 12.0, "dB/octave"),
    };
}
constexpr auto kBandpass1Keys = bandpassKeys<&StageParamSet::bandpass1>(8000.0);
constexpr auto kBandpass2Keys = bandpassKeys<&StageParamSet::bandpass2>(10000.0);

constexpr auto kAgc = &StageParamSet::agc;
using Agc = AgcParams;
// Infinite bounds make std::clamp return its input, so target_lufs and max_gain_db keep any finite
// number as given. An infinite input is still refused, since boundParam tests for that before it
// clamps.
constexpr std::array kAgcKeys{
    stageKey<kAgc, &Agc::targetLufs>("target_lufs", K::Number, -kInf, kInf, -23.0, "LUFS"),
    stageKey<kAgc, &Agc::maxGainDb>("max_gain_db", K::Number, -kInf, kInf, 12.0, "dB"),
    stageKey<kAgc, &Agc::maxAttenDb>("max_atten_db", K::Number, -36.0, 0.0, -12.0, "dB"),
    stageKey<kAgc, &Agc::toleranceLu>("tolerance_lu", K::Number, 0.0, 6.0, 1.0, "LU"),
    stageKey<kAgc, &Agc::upDbPerS>("up_db_per_s", K::Number, 0.05, 6.0, 0.3, "dB/s"),
    stageKey<kAgc, &Agc::downDbPerS>("down_db_per_s", K::Number, 0.05, 12.0, 1.0, "dB/s"),
    stageKey<kAgc, &Agc::gateLufs>("gate_lufs", K::Number, -70.0, -20.0, -40.0, "LUFS"),
};

constexpr auto kExp = &StageParamSet::expander;
using Exp = ExpanderParams;
constexpr std::array kExpanderKeys{
    stageKey<kExp, &Exp::thresholdDb>("threshold_db", K::Number, -80.0, 0.0, -45.0, "dB"),
    stageKey<kExp, &Exp::ratio>("ratio", K::Number, 1.0, 20.0, 3.0, "1:n"),
    stageKey<kExp, &Exp::attackMs>("attack_ms", K::Number, 0.1, 100.0, 1.0, "ms"),
    stageKey<kExp, &Exp::releaseMs>("release_ms", K::Number, 5.0, 5000.0, 250.0, "ms"),
    stageKey<kExp, &Exp::holdMs>("hold_ms", K::Number, 0.0, 2000.0, 150.0, "ms"),
    stageKey<kExp, &Exp::rangeDb>("range_db", K::Number, -60.0, 0.0, -15.0, "dB"),
};

constexpr auto kDes = &StageParamSet::desser;
using Des = DesserParams;
constexpr std::array kDesserKeys{
    stageKey<kDes, &Des::freq>("freq", K::Number, 1000.0, 16000.0, 6500.0, "Hz"),
    stageKey<kDes, &Des::freqHi>("freq_hi", K::Number, 1000.0, 20000.0, 12000.0, "Hz"),
    stageKey<kDes, &Des::thresholdDb>("threshold_db", K::Number, -60.0, 0.0, -22.0, "dB"),
    stageKey<kDes, &Des::ratio>("ratio", K::Number, 1.0, 20.0, 4.0, "n:1"),
    stageKey<kDes, &Des::attackMs>("attack_ms", K::Number, 0.1, 100.0, 0.5, "ms"),
    stageKey<kDes, &Des::releaseMs>("release_ms", K::Number, 1.0, 1000.0, 50.0, "ms"),
    stageKey<kDes, &Des::rangeDb>("range_db", K::Number, -36.0, 0.0, -9.0, "dB"),
    stageKey<kDes, &Des::prog>("prog", K::Number, 0.0, 1.0, 0.0, "0..1"),
};

constexpr auto kComp = &StageParamSet::comp;
using Comp = CompParams;
// Names such as threshold_db, ratio and attack_ms recur in other stages with other bounds:
// attack_ms may reach 200 here but 100 in the expander and de-esser. A key therefore has meaning
// only together with its stage, and paramKey searches one stage at a time.
constexpr std::array kCompKeys{
    stageKey<kComp, &Comp::thresholdDb>("threshold_db", K::Number, -60.0, 0.0, -12.0, "dB"),
    stageKey<kComp, &Comp::ratio>("ratio", K::Number, 1.0, 20.0, 2.0, "n:1"),
    stageKey<kComp, &Comp::attackMs>("attack_ms", K::Number, 0.1, 200.0, 30.0, "ms"),
    stageKey<kComp, &Comp::releaseMs>("release_ms", K::Number, 5.0, 5000.0, 200.0, "ms"),
    stageKey<kComp, &Comp::kneeDb>("knee_db", K::Number, 0.0, 24.0, 6.0, "dB"),
    stageKey<kComp, &Comp::makeupDb>("makeup_db", K::Number, -12.0, 24.0, 0.0, "dB"),
    stageKey<kComp, &Comp::scHpHz>("sc_hp_hz", K::Number, 0.0, 500.0, 0.0, "Hz, 0 = off"),
    stageKey<kComp, &Comp::prog>("prog", K::Number, 0.0, 1.0, 0.0, "0..1"),
    stageKey<kComp, &Comp::detectorMode>("detector_mode", K::Choice, 0.0, 2.0, 0.0,
                                         "0 peak, 1 RMS, 2 auto"),
};

constexpr auto kClip = &StageParamSet::softclip;
using Clip = SoftclipParams;
constexpr std::array kSoftclipKeys{
    stageKey<kClip, &Clip::thresholdDb>("threshold_db", K::Number, -24.0, 0.0, -2.0, "dB"),
    stageKey<kClip, &Clip::ceilingDb>("ceiling_db", K::Number, -12.0, 0.0, -0.5, "dB"),
    stageKey<kClip, &Clip::knee>("knee", K::Number, 0.1, 10.0, 1.0, ""),
};

constexpr auto kWall = &StageParamSet::brickwall;
using Wall = BrickwallParams;
// The bool oversample travels as a double like the rest: boundParam reduces it to 0.0 or 1.0 and
// assign compares that with 0. The bounds in a Flag row are not read on the way.
constexpr std::array kBrickwallKeys{
    stageKey<kWall, &Wall::ceilingDb>("ceiling_db", K::Number, -12.0, 0.0, -1.0, "dB"),
    stageKey<kWall, &Wall::releaseMs>("release_ms", K::Number, 1.0, 1000.0, 80.0, "ms"),
    stageKey<kWall, &Wall::attackMs>("attack_ms", K::Number, 0.05, 50.0, 0.5, "ms"),
    stageKey<kWall, &Wall::lookaheadMs>("lookahead_ms", K::Number, 0.1, 20.0, 1.5, "ms"),
    stageKey<kWall, &Wall::oversample>("oversample", K::Flag, 0.0, 1.0, 1.0, ""),
};

// Builds the row of a stage whose flag lives in its StageParamSet block. The views and the key
// span own nothing, so their targets must outlive the table, as string literals and the constant
// arrays above do.
template <auto Stage>
constexpr StageSchema snapshotStage(std::string_view control, std::string_view document,
                                    std::string_view configPrefix,
                                    std::string_view configEnabledKey, std::uint32_t dirtyBit,
                                    std::span<const ParamKey> keys) {
    return {control,
            document,
            configPrefix,
            configEnabledKey,
            dirtyBit,
            &stageEnabled<Stage>,
            &setStageEnabledFlag<Stage>,
            keys};
}

// The denoiser's row is written out because its flag accessors are its own. Its dirty bit of 0 is
// the mark by which storeParam and storeStageEnabled choose a direct word, so a stage published by
// dirty bit must have a non-zero one here. Row order matters too, as stageSchemas promises chain
// position order.
constexpr std::array kStages{
    snapshotStage<&StageParamSet::bandpass1>("bandpass1", "bandpass1", "bandpass1.",
                                             "bandpass1.enabled", DirtyMask::kBandpass1,
                                             kBandpass1Keys),
    StageSchema{"hushwarden", "hushwarden", "", "hushwarden.enabled", 0, &denoiserEnabled,
                &setDenoiserEnabled, kDenoiserKeys},
    snapshotStage<&StageParamSet::bandpass2>("bandpass2", "bandpass2", "bandpass2.",
                                             "bandpass2.enabled", DirtyMask::kBandpass2,
                                             kBandpass2Keys),
    snapshotStage<kAgc>("agc", "agc_r128", "agc.", "agc.enabled", DirtyMask::kAgc, kAgcKeys),
    snapshotStage<kExp>("expander", "expander", "expander.", "expander.enabled",
                        DirtyMask::kExpander, kExpanderKeys),
    snapshotStage<kDes>("desser", "desser", "desser.", "desser.enabled", DirtyMask::kDesser,
                        kDesserKeys),
    snapshotStage<kComp>("comp", "comp", "comp.", "comp.enabled", DirtyMask::kComp, kCompKeys),
    snapshotStage<kClip>("softclip", "softclip", "softclip.", "softclip.enabled",
                         DirtyMask::kSoftclip, kSoftclipKeys),
    snapshotStage<kWall>("brickwall", "brickwall", "brickwall.", "brickwall.enabled",
                         DirtyMask::kBrickwall, kBrickwallKeys),
};

}  // namespace

std::span<const StageSchema> stageSchemas() noexcept {
    return kStages;
}

const StageSchema* stageByControlName(std::string_view control) noexcept {
    for (const StageSchema& s : kStages) {
        if (s.control == control) return &s;
    }
    return nullptr;
}

const StageSchema* stageByDocumentName(std::string_view member) noexcept {
    for (const StageSchema& s : kStages) {
        // One pass over both names is enough because no stage's control name is the document name
        // of a different stage; the AGC is the one row where the two differ.
        if (s.document == member || s.control == member) return &s;
    }
    return nullptr;
}

const ParamKey* paramKey(const StageSchema& stage, std::string_view key) noexcept {
    for (const ParamKey& k : stage.keys) {
        // The result points into the key array behind the span, not into the StageSchema passed
        // in, so it stays valid even if that was a temporary copy.
        if (k.key == key) return &k;
    }
    return nullptr;
}

std::optional<bool> flagFromNumber(double value) noexcept {
    if (!std::isfinite(value)) return std::nullopt;
    // Negative zero compares equal to 0.0 and reads as off, while a fraction such as 0.5 reads as
    // on.
    return value != 0.0;
}

std::optional<double> boundParam(const ParamKey& key, double value) noexcept {
    // std::clamp passes NaN through and an infinity would pin a bound: neither is a setting.
    if (!std::isfinite(value)) return std::nullopt;
    switch (key.kind) {
        // std::clamp requires lo <= hi, so each row must keep its bounds in that order. A mix of
        // 1.7 becomes 1.0.
        case ParamKind::Number:
        case ParamKind::Float32:
            // Float32 fields are clamped before narrowing, so no double outside float's
            // range is ever cast.
            return std::clamp(value, key.lo, key.hi);
        case ParamKind::Slope:
            // Testing the larger step first lets each value fall to the highest step it reaches:
            // 60 gives 48, 47.9 gives 24 and 5 gives 12. The row's bounds are not read.
            if (value >= 48.0) return 48.0;
            if (value >= 24.0) return 24.0;
            return 12.0;
        // With detector_mode's bounds of 0 and 2, 1.5 rounds to 2 and is kept, while 2.7 rounds to
        // 3 and is clamped to 2. The result is whole only as long as the bounds are whole.
        case ParamKind::Choice:
            // std::round rounds halves away from zero; the clamp keeps the later cast defined.
            return std::clamp(std::round(value), key.lo, key.hi);
        case ParamKind::Flag:
            return value != 0.0 ? 1.0 : 0.0;
    }
    // Reached only by a kind that has no case above; putParam then refuses the value.
    return std::nullopt;
}

bool putParam(InstanceConfig& config, const ParamKey& key, double value) noexcept {
    const std::optional<double> bounded = boundParam(key, value);
    // Only a non-finite value fails. One that is merely out of range is stored at its bound and
    // still returns true: a compressor ratio of 50 is stored as 20.
    if (!bounded) return false;
    key.put(config, *bounded);
    return true;
}

InstanceConfig fileDefaultInstanceConfig() {
    InstanceConfig config;
    config.bypass = false;
    // resolveMiddleOrder answers an empty list with kDefaultMiddleOrder, so clearing the list
    // selects the default order.
    config.chainOrder.clear();
    for (const StageSchema& stage : kStages) {
        stage.setEnabled(config, false);
        // Defaults go straight to put without passing boundParam, so each one in the table must
        // already be finite, within its bounds and, for a slope or a choice, a permitted step.
        for (const ParamKey& key : stage.keys) key.put(config, key.fileDefault);
    }
    return config;
}

}  // namespace vantorell::hushwarden
