// Raising an audio callback thread for glitch-free processing.
//
// Called once per kind of callback on each operating-system thread, from that thread, the
// first time it runs a callback. On Windows it raises the process to HIGH_PRIORITY_CLASS, the
// thread to TIME_CRITICAL, joins the "Pro Audio" (else "Audio") multimedia class task at
// critical priority and keeps the machine awake; everywhere it sets flush-to-zero and
// denormals-are-zero, so that decaying filter tails never fall into slow denormal arithmetic.
// Elsewhere real-time scheduling is requested from the audio API when the stream opens.
#pragma once

#include <cstdint>

namespace vantorell::hushwarden {

enum class MmcssState : std::uint8_t {
    Unavailable = 1,     // no multimedia class task joined
    Joined = 2,          // a task was joined but its priority could not be raised
    JoinedCritical = 3,  // a task was joined at critical priority
};

struct AudioThreadElevation {
    MmcssState mmcss = MmcssState::Unavailable;
    std::uint32_t threadId = 0;
};

// Elevates the calling thread as described above. Never throws; does not log (the caller's
// thread may be an audio thread).
AudioThreadElevation elevateAudioThread() noexcept;

// Sets flush-to-zero and denormals-are-zero for the calling thread only.
void setFlushDenormalsToZero() noexcept;

// The text the service logs for a state: "Pro Audio (Critical)", "Pro Audio" or "unavailable".
const char* mmcssStateText(MmcssState state) noexcept;

}  // namespace vantorell::hushwarden
