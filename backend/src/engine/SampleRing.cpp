/*
 * Moves samples between one writing and one reading thread with nothing but two atomic indices.
 * Both directions work the same way: load the own index, take the other side's, limit the count to
 * what fits or is there, copy in up to two pieces around the end of the array, then publish. The
 * indices only grow and are masked only to find a position, so a full ring and an empty one stay
 * distinct.
 */
#include "engine/SampleRing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vantorell::hushwarden {

static_assert(alignof(SampleRing) >= SampleRing::kCacheLine);
// An atomic that is not lock-free could make an audio callback wait on a hidden lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

SampleRing::SampleRing(std::uint64_t capacitySamples)
    : capacity_(capacitySamples), mask_(capacitySamples - 1) {
    // Subtracting one flips the lowest set bit and those below it: 16 & 15 is 0 and passes, 12 &
    // 11 is 8 and throws.
    if (capacitySamples == 0 || (capacitySamples & (capacitySamples - 1)) != 0) {
        throw std::invalid_argument("SampleRing: capacity must be a power of two");
    }
    storage_.reset(new float[capacitySamples]());
}

std::uint64_t SampleRing::fill() const noexcept {
    // Read index first: the write index taken after it is never behind it.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    return w - r;
}

std::uint64_t SampleRing::write(const float* src, std::uint64_t count) noexcept {
    if (src == nullptr || count == 0) return 0;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);  // our own index
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // With capacity 8, w = 14 and r = 10, four samples fit: two go to positions 6 and 7, two to 0
    // and 1.
    const std::uint64_t k = std::min(count, capacity_ - (w - r));
    const std::uint64_t start = w & mask_;
    const std::uint64_t first = std::min(k, capacity_ - start);
    std::memcpy(storage_.get() + start, src, first * sizeof(float));
    std::memcpy(storage_.get(), src + first, (k - first) * sizeof(float));
    // Must follow both copies, or the consumer could read samples not yet written.
    write_.store(w + k, std::memory_order_release);
    return k;
}

std::uint64_t SampleRing::read(float* dst, std::uint64_t count) noexcept {
    if (dst == nullptr || count == 0) return 0;
    const std::uint64_t r = read_.load(std::memory_order_relaxed);  // our own index
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::uint64_t k = std::min(count, w - r);
    const std::uint64_t start = r & mask_;
    const std::uint64_t first = std::min(k, capacity_ - start);
    std::memcpy(dst, storage_.get() + start, first * sizeof(float));
    std::memcpy(dst + first, storage_.get(), (k - first) * sizeof(float));
    // Stored after copying, because it lets the producer overwrite these samples.
    read_.store(r + k, std::memory_order_release);
    return k;
}

}  // namespace vantorell::hushwarden
