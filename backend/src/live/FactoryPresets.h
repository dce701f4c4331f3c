// The five presets built into the service: fixed ids, labels and descriptions, and their
// parameter documents, written once from one table of stage members and never changed.
//
// Pure functions over constant data; any thread (the table is built on first use, which the
// language makes thread-safe).
// REQUIRES: nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorell::hushwarden {

struct FactoryPreset {
    std::string id;           // "outdoor", "hybrid", "studio", "denoise", "bypass"
    std::string label;        // shown in the preset list
    std::string description;  // shown in the preset list
    std::string document;     // the stage objects, compact JSON with members in key order
};

// The factory presets in their fixed order.
const std::vector<FactoryPreset>& factoryPresets();

// The document of the factory preset whose id equals `id` exactly (case-sensitive, not
// trimmed); the empty text when there is none.
std::string factoryPresetJson(std::string_view id);

// True when `id` is the id of a factory preset (compared exactly).
bool isFactoryPresetId(std::string_view id);

}  // namespace vantorell::hushwarden
