/*
 * Applies a single parameter or on/off change to a config, and works out the order of the middle
 * stages. storeParam and storeStageEnabled find the stage in the schema, write the field and
 * report either a dirty bit or a direct word, depending on whether the stage's dirty bit is 0.
 * Chain order takes two forms: normaliseChainOrder builds a full list of names, and
 * resolveMiddleOrder a compact array of indices.
 */
#include "chain/ParameterSet.h"

#include <algorithm>

namespace vantorell::hushwarden {
namespace {

bool isMiddleName(std::string_view name) {
    return std::find(kMiddleStages.begin(), kMiddleStages.end(), name) != kMiddleStages.end();
}

}  // namespace

std::uint32_t stageDirtyBit(std::string_view stage) noexcept {
    const StageSchema* schema = stageByControlName(stage);
    return schema != nullptr ? schema->dirtyBit : 0;
}

DirectWord directWordOf(std::string_view stage, std::string_view key) noexcept {
    if (stage != kStageDenoiser) return DirectWord::None;
    // The on/off flag is not among the schema's keys, so it must be answered before the lookup,
    // which would return null for it.
    if (key == "enabled") return DirectWord::Enabled;
    // The lookup result is dereferenced untested, so kStageDenoiser has to stay a control name in
    // the stage table.
    const ParamKey* k = paramKey(*stageByControlName(kStageDenoiser), key);
    return k != nullptr ? k->directWord : DirectWord::None;
}

ParamChange storeParam(InstanceConfig& config, std::string_view stage, std::string_view key,
                       double value) {
    ParamChange change;
    const StageSchema* schema = stageByControlName(stage);
    if (schema == nullptr) return change;  // unknown stage: nothing stored, nothing published
    const ParamKey* k = paramKey(*schema, key);
    if (k != nullptr && !putParam(config, *k, value)) {
        return change;  // NaN or infinite: refused, nothing handed over
    }
    if (schema->dirtyBit == 0) {
        // The denoiser: only its own keys, each in its direct word.
        if (k != nullptr) change.directWord = k->directWord;
        return change;
    }
    // A key the stage does not know still republishes the stage.
    change.dirtyBits = schema->dirtyBit;
    // Decided by name alone; the earlier value is not compared, so storing the same lookahead
    // again also sets it.
    change.lookaheadChanged = stage == kStageBrickwall && key == "lookahead_ms";
    return change;
}

ParamChange storeStageEnabled(InstanceConfig& config, std::string_view stage, bool enabled) {
    ParamChange change;
    const StageSchema* schema = stageByControlName(stage);
    if (schema == nullptr) return change;
    schema->setEnabled(config, enabled);
    if (schema->dirtyBit == 0) {
        change.directWord = DirectWord::Enabled;
    } else {
        change.dirtyBits = schema->dirtyBit;
    }
    return change;
}

std::vector<std::string> normaliseChainOrder(const std::vector<std::string>& names) {
    std::vector<std::string_view> middle;
    middle.reserve(kMiddleStages.size());
    for (const std::string& name : names) {
        // Names that are not middle stages and repeats are dropped, so the first mention fixes a
        // stage's place.
        if (isMiddleName(name) && std::find(middle.begin(), middle.end(), name) == middle.end()) {
            middle.push_back(*std::find(kMiddleStages.begin(), kMiddleStages.end(), name));
        }
    }
    // Stages left out follow in their standard order: a list naming only the third gives third,
    // first, second, then the rest.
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
        // Stopping here also keeps the next write inside the array.
        if (found == order.size()) {
            break;  // at most four are taken
        }
    }
    // Too few names discard the whole list, whereas normaliseChainOrder would complete it.
    return found == order.size() ? order : kDefaultMiddleOrder;
}

std::string_view middleStageName(std::uint8_t index) noexcept {
    // An index past the end gives an empty view instead of reading outside the array.
    return index < kMiddleStages.size() ? kMiddleStages[index] : std::string_view{};
}

}  // namespace vantorell::hushwarden
