// Applying a parameter document to an instance's settings: the JSON object of a preset or of a
// snapshot lane, whose members are stage objects ("bandpass1", "hushwarden", "bandpass2",
// "agc_r128", "expander", "desser", "comp", "softclip", "brickwall").
//
// Read by the same rule as the live channel's applyParamsJson (live/StageDocument.h) and stored
// with the bounds a live change gets. "enabled" is true/false or a number (non-zero is on).
// Stricter than the live engine, which logs and skips: a member the rule refuses (a known key
// that is not a finite number or boolean, an "enabled" that is not a boolean or a number) is a
// usage error here, so that a mistyped document is never run half-applied.
//
// Pure function on a record the caller owns; any thread.
// REQUIRES: nothing.
#pragma once

#include <string>

#include "chain/InstanceConfig.h"

namespace vantorell::hushwarden {

// Applies the document `json` to `config`. Throws UsageError (one line, naming `origin`) when
// the text is not JSON, not an object, or a member is refused (see above).
void applyParamDocument(InstanceConfig& config, const std::string& json, const std::string& origin);

}  // namespace vantorell::hushwarden
