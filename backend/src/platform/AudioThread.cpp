/*
 * Maps a state to a string literal, so callers must not free it.
 */
#include "platform/AudioThread.h"

namespace vantorell::hushwarden {

const char* mmcssStateText(MmcssState state) noexcept {
    switch (state) {
        case MmcssState::JoinedCritical:
            return "Pro Audio (Critical)";
        case MmcssState::Joined:
            return "Pro Audio";
        // Covers Unavailable and values outside the enum, so never null.
        default:
            return "unavailable";
    }
}

}  // namespace vantorell::hushwarden
