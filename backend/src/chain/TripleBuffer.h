// A single-writer, single-reader mailbox that hands whole values from a control thread to the
// audio thread without locks: the writer never waits for the reader and the reader never waits
// for the writer, and the reader always sees a complete value, the latest one published.
//
// Three slots and one index byte. Bits 0-1 of the byte hold the middle slot, bits 2-3 the front
// slot (the one the reader owns), bit 4 says the middle slot holds a value the reader has not
// taken yet. The back slot (the writer's) is the one that is neither: 3 ^ middle ^ front. The
// byte starts at 4: front 1, middle 0, back 2, nothing new.
//  - publish: copy the value into the back slot, then swing the byte so that the back slot
//    becomes the middle one with the new-data bit set; the front bits stay untouched.
//  - take: if the new-data bit is set, swap middle and front and clear the bit; read the front.
// A take never moves the back slot, so the writer's slot stays the writer's while it copies.
//
// Threads: one writer at a time (callers serialise writers among themselves) and one reader.
// Both compare-and-swaps are acq_rel: release hands the written slot (writer) or the finished
// reads of the old front (reader) to the other side, acquire picks up what the other released.
// Owns its three slots. REQUIRES: T is default-constructible and copy-assignable; for the audio
// thread's side T should copy without allocating.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vantorell::hushwarden {

template <typename T>
class TripleBuffer {
  public:
    static constexpr std::uint8_t kInitialIndex = 0x04;
    static constexpr std::uint8_t kNewData = 0x10;

    TripleBuffer() = default;
    // Every slot starts as `initial`, so a take before any publish reads `initial`.
    explicit TripleBuffer(const T& initial) : slots_{initial, initial, initial} {}
    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // Writer: makes `value` the latest. Never blocks on the reader; a value published but not
    // yet taken is replaced.
    void publish(const T& value) noexcept(std::is_nothrow_copy_assignable_v<T>) {
        std::uint8_t b = index_.load(std::memory_order_acquire);
        const std::uint8_t back = backSlot(b);
        slots_[back] = value;
        // A take in between only swaps middle and front, so `back` stays valid on a retry.
        while (!index_.compare_exchange_weak(
            b, static_cast<std::uint8_t>((b & 0x0C) | kNewData | back), std::memory_order_acq_rel,
            std::memory_order_acquire)) {
        }
    }

    // Reader: the latest published value (or the previous one taken when nothing new came).
    // The reference stays valid and unchanged until this reader's next take.
    // // audio thread
    const T& take() noexcept {
        std::uint8_t b = index_.load(std::memory_order_acquire);
        if ((b & kNewData) == 0) {
            return slots_[(b >> 2) & 0x03];
        }
        std::uint8_t next = 0;
        do {
            next = static_cast<std::uint8_t>(((b & 0x03) << 2) | ((b >> 2) & 0x03));
        } while (!index_.compare_exchange_weak(b, next, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
        return slots_[(next >> 2) & 0x03];
    }

    // The index byte as it stands; for diagnostics and tests.
    std::uint8_t indexByte() const noexcept { return index_.load(std::memory_order_acquire); }

  private:
    static std::uint8_t backSlot(std::uint8_t b) noexcept {
        return static_cast<std::uint8_t>(3 ^ (b & 0x03) ^ ((b >> 2) & 0x03));
    }

    static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

    T slots_[3]{};
    std::atomic<std::uint8_t> index_{kInitialIndex};
};

}  // namespace vantorell::hushwarden
