// Applying a parameter document to an instance's settings: the JSON object of a preset or of a
// snapshot lane, whose members are stage objects ("bandpass1", "hushwarden", "bandpass2",
// "agc_r128", "expander", "desser", "comp", "softclip", "brickwall").
//
// Member by member, the way the engine applies such a document to a live instance: "agc_r128"
// names the "agc" stage; "device_in", "device_out", "model", "model_loaded" and members that are
// not objects are skipped; inside a stage object "libdf_loaded" is skipped, "enabled" switches
// the stage and every other key is stored with the clamp a live change gets (booleans as 1 or 0,
// numbers as they are, other types ignored). Unknown stages and keys change nothing.
//
// Pure function on a record the caller owns; any thread.
// REQUIRES: nothing.
#pragma once

#include <string>

#include "chain/InstanceConfig.h"

namespace vantorell::hushwarden {

// Applies the document `json` to `config`. Throws UsageError (one line, naming `origin`) when
// the text is not JSON, not an object, or a stage's "enabled" is not a boolean.
void applyParamDocument(InstanceConfig& config, const std::string& json,
                        const std::string& origin);

}  // namespace vantorell::hushwarden
