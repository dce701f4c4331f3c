#include "platform/AddressWait.h"

#include <windows.h>

namespace vantorell::hushwarden {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "WaitOnAddress compares the atomic's bytes as a plain 32-bit value");

void waitWhileEquals(const std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    while (word.load(std::memory_order_acquire) == seen) {
        // Compares the word with `seen` and sleeps only while they are equal, so a change
        // and its wake between the load above and this call are not lost.
        WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &seen, sizeof seen, INFINITE);
    }
}

void wakeOne(std::atomic<std::uint32_t>& word) noexcept {
    WakeByAddressSingle(&word);
}

}  // namespace vantorell::hushwarden
