// A parameter patch: the stage members of a parameter document as read, one entry each, and how
// one entry is applied to an instance's record. The live channel and the offline processor read
// the documents (live/StageDocument.h); the engine applies what they read.
//
// Pure functions on records the caller owns; any thread.
// REQUIRES: nothing.
#pragma once

#include <string>
#include <vector>

#include "chain/InstanceConfig.h"
#include "chain/ParamSchema.h"

namespace vantorell::hushwarden {

// One member of a stage object as the reading rule takes it.
struct StageEntry {
    enum class Kind { Enabled, Value, Refused };

    const StageSchema* stage = nullptr;  // never null in an entry handed out
    std::string member;                  // the stage's name as the document wrote it
    std::string key;                     // "enabled" or the key as written
    Kind kind = Kind::Value;
    bool on = false;     // Enabled: the flag read
    double value = 0.0;  // Value: the number read (not yet bounded)
    std::string why;     // Refused: what is wrong, e.g. "is not finite"
};

// Every stage member of one document, in document order.
using StagePatch = std::vector<StageEntry>;

// Applies one entry to a record the caller owns, with the bounds of a live change (as
// storeParam): Enabled switches the stage, Value is bounded and stored. Returns false for a
// Refused entry; a key the stage does not know stores nothing and counts as applied.
bool applyStageEntry(InstanceConfig& config, const StageEntry& entry);

}  // namespace vantorell::hushwarden
