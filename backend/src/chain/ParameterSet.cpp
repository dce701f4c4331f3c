#include "chain/ParameterSet.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chain/DirtyMask.h"

namespace vantorell::hushwarden {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One double-valued key of a stage: its name, its field and the range a change is clamped to
// (an infinite bound means no clamp on that side).
template <typename Params>
struct DoubleKey {
    std::string_view key;
    double Params::*field;
    double lo;
    double hi;
};

template <typename Params, std::size_t N>
bool storeDouble(const DoubleKey<Params> (&keys)[N], Params& params, std::string_view key,
                 double value) {
    for (const auto& k : keys) {
        if (k.key == key) {
            params.*k.field = std::clamp(value, k.lo, k.hi);
            return true;
        }
    }
    return false;
}

constexpr DoubleKey<BandpassParams> kBandpassKeys[] = {
    {"freq_lo", &BandpassParams::freqLo, 20.0, 20000.0},
    {"freq_hi", &BandpassParams::freqHi, 20.0, 20000.0},
    {"q", &BandpassParams::q, 0.2, 8.0},
};

constexpr DoubleKey<AgcParams> kAgcKeys[] = {
    {"target_lufs", &AgcParams::targetLufs, -kInf, kInf},
    {"max_gain_db", &AgcParams::maxGainDb, -kInf, kInf},
    {"max_atten_db", &AgcParams::maxAttenDb, -36.0, 0.0},
    {"tolerance_lu", &AgcParams::toleranceLu, 0.0, 6.0},
    {"up_db_per_s", &AgcParams::upDbPerS, 0.05, 6.0},
    {"down_db_per_s", &AgcParams::downDbPerS, 0.05, 12.0},
    {"gate_lufs", &AgcParams::gateLufs, -70.0, -20.0},
};

constexpr DoubleKey<DesserParams> kDesserKeys[] = {
    {"freq", &DesserParams::freq, 1000.0, 16000.0},
    {"freq_hi", &DesserParams::freqHi, 1000.0, 20000.0},
    {"threshold_db", &DesserParams::thresholdDb, -60.0, 0.0},
    {"ratio", &DesserParams::ratio, 1.0, 20.0},
    {"attack_ms", &DesserParams::attackMs, 0.1, 100.0},
    {"release_ms", &DesserParams::releaseMs, 1.0, 1000.0},
    {"range_db", &DesserParams::rangeDb, -36.0, 0.0},
    {"prog", &DesserParams::prog, 0.0, 1.0},
};

constexpr DoubleKey<ExpanderParams> kExpanderKeys[] = {
    {"threshold_db", &ExpanderParams::thresholdDb, -80.0, 0.0},
    {"ratio", &ExpanderParams::ratio, 1.0, 20.0},
    {"attack_ms", &ExpanderParams::attackMs, 0.1, 100.0},
    {"release_ms", &ExpanderParams::releaseMs, 5.0, 5000.0},
    {"hold_ms", &ExpanderParams::holdMs, 0.0, 2000.0},
    {"range_db", &ExpanderParams::rangeDb, -60.0, 0.0},
};

constexpr DoubleKey<CompParams> kCompKeys[] = {
    {"threshold_db", &CompParams::thresholdDb, -60.0, 0.0},
    {"ratio", &CompParams::ratio, 1.0, 20.0},
    {"attack_ms", &CompParams::attackMs, 0.1, 200.0},
    {"release_ms", &CompParams::releaseMs, 5.0, 5000.0},
    {"knee_db", &CompParams::kneeDb, 0.0, 24.0},
    {"makeup_db", &CompParams::makeupDb, -12.0, 24.0},
    {"sc_hp_hz", &CompParams::scHpHz, 0.0, 500.0},
    {"prog", &CompParams::prog, 0.0, 1.0},
};

constexpr DoubleKey<SoftclipParams> kSoftclipKeys[] = {
    {"threshold_db", &SoftclipParams::thresholdDb, -24.0, 0.0},
    {"ceiling_db", &SoftclipParams::ceilingDb, -12.0, 0.0},
    {"knee", &SoftclipParams::knee, 0.1, 10.0},
};

constexpr DoubleKey<BrickwallParams> kBrickwallKeys[] = {
    {"ceiling_db", &BrickwallParams::ceilingDb, -12.0, 0.0},
    {"release_ms", &BrickwallParams::releaseMs, 1.0, 1000.0},
    {"attack_ms", &BrickwallParams::attackMs, 0.05, 50.0},
    {"lookahead_ms", &BrickwallParams::lookaheadMs, 0.1, 20.0},
};

void storeBandpass(BandpassParams& p, std::string_view key, double value) {
    if (key == "slope") {
        p.slope = slopeFor(value);
        return;
    }
    storeDouble(kBandpassKeys, p, key, value);
}

void storeComp(CompParams& p, std::string_view key, double value) {
    if (key == "detector_mode") {
        p.detectorMode = detectorModeFor(value);
        return;
    }
    storeDouble(kCompKeys, p, key, value);
}

void storeBrickwall(BrickwallParams& p, std::string_view key, double value) {
    if (key == "oversample") {
        p.oversample = value != 0.0;
        return;
    }
    storeDouble(kBrickwallKeys, p, key, value);
}

// The enabled flag of a snapshot stage, or null for any other name.
bool* enabledFlag(StageParamSet& s, std::string_view stage) {
    if (stage == kStageBandpass1) return &s.bandpass1.enabled;
    if (stage == kStageBandpass2) return &s.bandpass2.enabled;
    if (stage == kStageAgc) return &s.agc.enabled;
    if (stage == kStageDesser) return &s.desser.enabled;
    if (stage == kStageExpander) return &s.expander.enabled;
    if (stage == kStageComp) return &s.comp.enabled;
    if (stage == kStageSoftclip) return &s.softclip.enabled;
    if (stage == kStageBrickwall) return &s.brickwall.enabled;
    return nullptr;
}

bool isMiddleName(std::string_view name) {
    return std::find(kMiddleStages.begin(), kMiddleStages.end(), name) != kMiddleStages.end();
}

}  // namespace

std::uint32_t stageDirtyBit(std::string_view stage) noexcept {
    if (stage == kStageBandpass1) return DirtyMask::kBandpass1;
    if (stage == kStageBandpass2) return DirtyMask::kBandpass2;
    if (stage == kStageDesser) return DirtyMask::kDesser;
    if (stage == kStageExpander) return DirtyMask::kExpander;
    if (stage == kStageComp) return DirtyMask::kComp;
    if (stage == kStageSoftclip) return DirtyMask::kSoftclip;
    if (stage == kStageBrickwall) return DirtyMask::kBrickwall;
    if (stage == kStageAgc) return DirtyMask::kAgc;
    return 0;
}

DirectWord directWordOf(std::string_view stage, std::string_view key) noexcept {
    if (stage != kStageDenoiser) return DirectWord::None;
    if (key == "enabled") return DirectWord::Enabled;
    if (key == "mix") return DirectWord::Mix;
    if (key == "atten_lim") return DirectWord::AttenLim;
    if (key == "post_filter_beta") return DirectWord::PostFilterBeta;
    return DirectWord::None;
}

std::int32_t slopeFor(double value) noexcept {
    if (value >= 48.0) return 48;
    if (value >= 24.0) return 24;
    return 12;
}

std::int32_t detectorModeFor(double value) noexcept {
    if (std::isnan(value)) {
        return 0;  // no number to round; converting NaN to an integer is undefined
    }
    // std::round rounds halves away from zero; clamping in double keeps the cast defined.
    return static_cast<std::int32_t>(std::clamp(std::round(value), 0.0, 2.0));
}

ParamChange storeParam(InstanceConfig& config, std::string_view stage, std::string_view key,
                       double value) {
    ParamChange change;
    if (stage == kStageDenoiser) {
        switch (directWordOf(stage, key)) {
            case DirectWord::Mix:
                config.mix = std::clamp(value, 0.0, 1.0);
                change.directWord = DirectWord::Mix;
                break;
            case DirectWord::AttenLim:
                // Clamped before narrowing so that no double outside float's range is cast.
                config.attenLim = static_cast<float>(std::clamp(value, 0.0, 100.0));
                change.directWord = DirectWord::AttenLim;
                break;
            case DirectWord::PostFilterBeta:
                config.postFilterBeta = static_cast<float>(std::clamp(value, 0.0, 1.0));
                change.directWord = DirectWord::PostFilterBeta;
                break;
            default:
                break;  // "enabled" goes through storeStageEnabled; other keys do nothing
        }
        return change;
    }

    StageParamSet& s = config.stages;
    if (stage == kStageBandpass1) {
        storeBandpass(s.bandpass1, key, value);
    } else if (stage == kStageBandpass2) {
        storeBandpass(s.bandpass2, key, value);
    } else if (stage == kStageAgc) {
        storeDouble(kAgcKeys, s.agc, key, value);
    } else if (stage == kStageDesser) {
        storeDouble(kDesserKeys, s.desser, key, value);
    } else if (stage == kStageExpander) {
        storeDouble(kExpanderKeys, s.expander, key, value);
    } else if (stage == kStageComp) {
        storeComp(s.comp, key, value);
    } else if (stage == kStageSoftclip) {
        storeDouble(kSoftclipKeys, s.softclip, key, value);
    } else if (stage == kStageBrickwall) {
        storeBrickwall(s.brickwall, key, value);
        change.lookaheadChanged = key == "lookahead_ms";
    } else {
        return change;  // unknown stage: nothing stored, nothing published
    }
    // A key the stage does not know still republishes the stage.
    change.dirtyBits = stageDirtyBit(stage);
    return change;
}

ParamChange storeStageEnabled(InstanceConfig& config, std::string_view stage, bool enabled) {
    ParamChange change;
    if (stage == kStageDenoiser) {
        config.dfEnabled = enabled;
        change.directWord = DirectWord::Enabled;
    } else if (bool* flag = enabledFlag(config.stages, stage)) {
        *flag = enabled;
        change.dirtyBits = stageDirtyBit(stage);
    }
    return change;
}

std::vector<std::string> normaliseChainOrder(const std::vector<std::string>& names) {
    std::vector<std::string_view> middle;
    middle.reserve(kMiddleStages.size());
    for (const std::string& name : names) {
        if (isMiddleName(name) &&
            std::find(middle.begin(), middle.end(), name) == middle.end()) {
            middle.push_back(*std::find(kMiddleStages.begin(), kMiddleStages.end(), name));
        }
    }
    for (std::string_view name : kMiddleStages) {
        if (std::find(middle.begin(), middle.end(), name) == middle.end()) {
            middle.push_back(name);
        }
    }
    std::vector<std::string> order;
    order.reserve(kHeadStages.size() + kMiddleStages.size() + kTailStages.size());
    for (std::string_view name : kHeadStages) order.emplace_back(name);
    for (std::string_view name : middle) order.emplace_back(name);
    for (std::string_view name : kTailStages) order.emplace_back(name);
    return order;
}

MiddleOrder resolveMiddleOrder(const std::vector<std::string>& names) noexcept {
    MiddleOrder order{};
    std::size_t found = 0;
    for (const std::string& name : names) {
        const auto it = std::find(kMiddleStages.begin(), kMiddleStages.end(), name);
        if (it == kMiddleStages.end()) {
            continue;
        }
        order[found++] = static_cast<std::uint8_t>(it - kMiddleStages.begin());
        if (found == order.size()) {
            break;  // at most four are taken
        }
    }
    return found == order.size() ? order : kDefaultMiddleOrder;
}

std::string_view middleStageName(std::uint8_t index) noexcept {
    return index < kMiddleStages.size() ? kMiddleStages[index] : std::string_view{};
}

}  // namespace vantorell::hushwarden
