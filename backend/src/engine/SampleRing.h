// The lock-free ring that carries captured audio from a split instance's input callback to its
// output callback: 32-bit float samples (the bridge keeps them 2-channel interleaved), a
// power-of-two capacity so that wrapping is a mask, and two 64-bit indices that count samples
// written and read since creation (they never wrap in practice: 2^64 samples is millions of
// years of audio). The fill is write index minus read index.
//
// Threads: exactly one producer thread calls write() and exactly one consumer thread calls
// read(); fill(), writeIndex() and readIndex() may be called from any thread. The producer
// copies samples, then publishes the write index with release ordering; the consumer takes the
// write index with acquire ordering, copies, then publishes the read index with release
// ordering; each side takes the other's index with acquire ordering. No lock, no allocation
// after construction. The object is 64-byte aligned and each index sits on its own 64-byte
// cache line, so the two callback threads never share a line they write.
//
// Owns its storage, zero-filled at construction. Not copyable or movable.
// REQUIRES: capacity is a non-zero power of two.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantorell::hushwarden {

class alignas(64) SampleRing {
  public:
    static constexpr std::size_t kCacheLine = 64;

    // Zero-filled storage of `capacitySamples`; both indices 0. Control thread.
    // Throws std::invalid_argument when the capacity is 0 or not a power of two.
    explicit SampleRing(std::uint64_t capacitySamples);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::uint64_t capacity() const noexcept { return capacity_; }

    // Producer: copies min(count, free space) samples from `src` and publishes them; returns how
    // many. A null `src` writes nothing. // audio thread
    std::uint64_t write(const float* src, std::uint64_t count) noexcept;

    // Consumer: copies min(count, fill) samples into `dst`, oldest first, and frees their
    // space; returns how many. A null `dst` reads nothing. // audio thread
    std::uint64_t read(float* dst, std::uint64_t count) noexcept;

    // Samples written since creation / read since creation, and their difference. Any thread.
    std::uint64_t writeIndex() const noexcept { return write_.load(std::memory_order_acquire); }
    std::uint64_t readIndex() const noexcept { return read_.load(std::memory_order_acquire); }
    std::uint64_t fill() const noexcept;

  private:
    // Each index alone on its cache line; the line after the read index holds nothing the
    // callbacks write either.
    alignas(kCacheLine) std::atomic<std::uint64_t> write_{0};
    alignas(kCacheLine) std::atomic<std::uint64_t> read_{0};
    alignas(kCacheLine) std::uint64_t capacity_;
    std::uint64_t mask_;
    std::unique_ptr<float[]> storage_;
};

}  // namespace vantorell::hushwarden
