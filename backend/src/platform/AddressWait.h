// Sleeping on a 32-bit atomic word until another thread changes it and wakes the sleeper.
//
// std::atomic's wait/notify does this, but only Linux builds it on the system's own primitive
// (a futex); elsewhere libstdc++ uses a table of mutexes and condition variables, which under
// mingw-w64 lost wake-ups and left the denoiser's worker asleep with hops waiting. Windows has
// the primitive itself: WaitOnAddress / WakeByAddressSingle.
//
// Threads: waitWhileEquals on the sleeping thread; wakeOne from any thread, including an audio
// thread: it never blocks, never allocates and takes no lock of ours.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantorell::hushwarden {

// Returns once `word` no longer holds `seen` (at once when it already differs); it may also
// return early, so callers look again at what they wait for.
void waitWhileEquals(const std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept;

// Wakes one thread sleeping in waitWhileEquals on `word`; call it after changing `word`.
void wakeOne(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace vantorell::hushwarden
