// The nine stage objects of the parameter documents ("hushwarden.params" lanes, presets, the
// baseline document), written and read through the parameter schema, so that every writer and
// every reader of such a document agrees on member names, JSON types and the reading of values.
//
// Writing: each stage object under its document name ("agc_r128" for the AGC) holds "enabled"
// (bool) and every key of the stage: numbers for Number and Float32 keys, integers for Slope
// and Choice keys ("slope", "detector_mode"), booleans for Flag keys ("oversample"); the
// denoiser's object adds "libdf_loaded".
//
// Reading, one rule for every reader (the live channel's applyParamsJson, the offline processor):
//  - top-level members "device_in", "device_out", "model", "model_loaded", members whose value
//    is not an object and names that are no stage are skipped; a stage is named by its document
//    name or its control name ("agc_r128" and "agc" both name the AGC);
//  - inside a stage object "libdf_loaded" is skipped;
//  - "enabled": true/false as they are, a finite number is on when it is not zero (so 1 and
//    true read alike); null throws Poco::InvalidArgumentException; anything else is refused;
//  - any other key: a boolean reads as 1 or 0, a finite number as itself; a non-finite number
//    or another type is refused when the stage knows the key, and skipped when it does not.
// A refused member is handed to the caller as such; the caller keeps the previous value.
//
// Pure functions, apart from the two that apply to an engine; any thread.
// REQUIRES: nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Poco/JSON/Object.h"
#include "chain/InstanceConfig.h"
#include "chain/ParamSchema.h"
#include "engine/StagePatch.h"

namespace vantorell::hushwarden {

class HushwardenEngine;

// Adds the nine stage objects of `config` to `lane`.
void addStageObjects(Poco::JSON::Object& lane, const InstanceConfig& config, bool denoiserLoaded);

// Reads the parameter document `json` and hands every stage member to `take`, in document
// order. Returns false (and hands nothing) when the text is not a JSON object.
// Throws Poco::Exception on a syntax error, Poco::InvalidArgumentException for a null
// "enabled" (members handed out before it stay handed out), and whatever `take` throws.
bool readStageObjects(const std::string& json, const std::function<void(const StageEntry&)>& take);

// Reads the parameter document `json` into a patch; nullopt when the text is not a JSON object.
// Throws as readStageObjects.
std::optional<StagePatch> readStagePatch(const std::string& json);

// Applies the parameter document `json` to instance `index` of `engine` (applyParams): the
// whole document is read before anything changes. False when the text is not a JSON object; a
// syntax error or a null "enabled" throws to the caller and changes nothing.
bool applyParamsJson(HushwardenEngine& engine, std::uint32_t index, const std::string& json);
// The baseline parameters overlaid with `json`, applied in one step (applyPreset): what the
// document leaves out returns to the baseline. A document that is no JSON object changes
// nothing; errors throw as above.
void applyPresetJson(HushwardenEngine& engine, std::uint32_t index, const std::string& json);

}  // namespace vantorell::hushwarden
