/*
 * Delegates sleeping and waking to the atomic's own wait and notify.
 */
#include "platform/AddressWait.h"

namespace vantorell::hushwarden {

void waitWhileEquals(const std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    // Acquire makes visible what the changing thread wrote before its release store.
    word.wait(seen, std::memory_order_acquire);
}

void wakeOne(std::atomic<std::uint32_t>& word) noexcept {
    word.notify_one();
}

}  // namespace vantorell::hushwarden
