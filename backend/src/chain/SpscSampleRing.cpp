/*
 * Positions are running 64-bit counters that are masked only to index the storage, so their
 * difference is the fill level and a full ring differs from an empty one. Each side loads its own
 * counter relaxed and the other side's with acquire, and publishes its own with release after the
 * copy.
 */
#include "chain/SpscSampleRing.h"

#include <algorithm>
#include <cstring>

namespace vantorell::hushwarden {

void SpscSampleRing::allocate(std::size_t capacitySamples) {
    // The mask needs a power of two: 1000 requested samples give 1024 slots and mask 1023.
    std::size_t size = 1;
    while (size < capacitySamples) size <<= 1;
    storage_.assign(size, 0.0f);
    mask_ = size - 1;
    written_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
}

void SpscSampleRing::release() {
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<float>().swap(storage_);
    mask_ = 0;
    written_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
}

std::size_t SpscSampleRing::freeSpace() const noexcept {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    return storage_.size() - static_cast<std::size_t>(w - r);
}

bool SpscSampleRing::push(const float* src, std::size_t len) noexcept {
    if (len == 0) return true;
    if (storage_.empty() || freeSpace() < len) return false;
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::size_t at = static_cast<std::size_t>(w) & mask_;
    // The copy splits at the end of the storage: with 8 slots, w = 14 and len = 4, two samples go
    // to slots 6 and 7 and two to slots 0 and 1.
    const std::size_t first = std::min(len, storage_.size() - at);
    if (src != nullptr) {
        std::memcpy(storage_.data() + at, src, first * sizeof(float));
        std::memcpy(storage_.data(), src + first, (len - first) * sizeof(float));
    } else {
        std::fill_n(storage_.data() + at, first, 0.0f);
        std::fill_n(storage_.data(), len - first, 0.0f);
    }
    written_.store(w + len, std::memory_order_release);
    return true;
}

std::size_t SpscSampleRing::available() const noexcept {
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(w - r);
}

bool SpscSampleRing::pop(float* dst, std::size_t len) noexcept {
    if (len == 0) return true;
    // Also covers a released ring, where both counters are 0.
    if (available() < len) return false;
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::size_t at = static_cast<std::size_t>(r) & mask_;
    const std::size_t first = std::min(len, storage_.size() - at);
    std::memcpy(dst, storage_.data() + at, first * sizeof(float));
    std::memcpy(dst + first, storage_.data(), (len - first) * sizeof(float));
    read_.store(r + len, std::memory_order_release);
    return true;
}

std::size_t SpscSampleRing::discard(std::size_t len) noexcept {
    // The limit keeps the read counter from passing the written one, which would make the unsigned
    // difference huge.
    const std::size_t n = std::min(len, available());
    read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    return n;
}

}  // namespace vantorell::hushwarden
