/*
 * Writes one already read stage entry into the caller's configuration, choosing the write by the
 * entry's kind.
 */
#include "engine/StagePatch.h"

#include "chain/ParameterSet.h"

namespace vantorell::hushwarden {

bool applyStageEntry(InstanceConfig& config, const StageEntry& entry) {
    switch (entry.kind) {
        case StageEntry::Kind::Enabled:
            storeStageEnabled(config, entry.stage->control, entry.on);
            return true;
        case StageEntry::Kind::Value: {
            const ParamKey* key = paramKey(*entry.stage, entry.key);
            if (key == nullptr) return true;  // a key the stage does not know stores nothing
            return putParam(config, *key, entry.value);
        }
        case StageEntry::Kind::Refused:
            return false;
    }
    // Reached only by a kind outside the enumeration, since each case above returns; it counts as
    // refused.
    return false;
}

}  // namespace vantorell::hushwarden
