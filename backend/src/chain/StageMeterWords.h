// Accumulating meter words of the chain's stages: the smallest gain and the largest level a
// stage saw since the meter tick last read them.
//
// The audio thread merges a block's extreme with a compare-and-swap loop that stores only a
// more extreme value (release, so the tick's exchange sees a whole word); the monitor thread's
// meter tick takes the word with an exchange that puts the reset value back (acq_rel), so no
// extreme is lost between two ticks. Each word is one lock-free 32-bit atomic.
//
// Threads: merge from the audio thread (one writer); take and peek from any thread.
// REQUIRES: nothing. A NaN is never merged.
#pragma once

#include <atomic>

namespace vantorell::hushwarden {

// Smallest linear gain since the last take; resets to 1.0 (no reduction).
class MinMeterWord {
  public:
    static constexpr float kReset = 1.0f;

    MinMeterWord() = default;
    MinMeterWord(const MinMeterWord&) = delete;
    MinMeterWord& operator=(const MinMeterWord&) = delete;

    // Stores `value` if it is smaller than the word. // audio thread
    void merge(float value) noexcept {
        float seen = word_.load(std::memory_order_relaxed);
        while (value < seen && !word_.compare_exchange_weak(seen, value, std::memory_order_release,
                                                            std::memory_order_relaxed)) {
        }
    }
    // Returns the word and puts 1.0 back. // monitor thread
    float take() noexcept { return word_.exchange(kReset, std::memory_order_acq_rel); }
    float peek() const noexcept { return word_.load(std::memory_order_acquire); }

  private:
    static_assert(std::atomic<float>::is_always_lock_free);
    std::atomic<float> word_{kReset};
};

// Largest linear level since the last take; resets to 0.
class MaxMeterWord {
  public:
    static constexpr float kReset = 0.0f;

    MaxMeterWord() = default;
    MaxMeterWord(const MaxMeterWord&) = delete;
    MaxMeterWord& operator=(const MaxMeterWord&) = delete;

    // Stores `value` if it is larger than the word. // audio thread
    void merge(float value) noexcept {
        float seen = word_.load(std::memory_order_relaxed);
        while (value > seen && !word_.compare_exchange_weak(seen, value, std::memory_order_release,
                                                            std::memory_order_relaxed)) {
        }
    }
    // Returns the word and puts 0 back. // monitor thread
    float take() noexcept { return word_.exchange(kReset, std::memory_order_acq_rel); }
    float peek() const noexcept { return word_.load(std::memory_order_acquire); }

  private:
    std::atomic<float> word_{kReset};
};

}  // namespace vantorell::hushwarden
