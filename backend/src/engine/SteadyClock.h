// The engine's time base: nanoseconds of the steady clock, the one clock the audio callbacks
// may read. Callable from any thread, including audio threads.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantorell::hushwarden {

inline std::int64_t steadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace vantorell::hushwarden
