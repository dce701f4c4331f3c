// A lock-free ring of 32-bit float samples between exactly one producer thread and exactly one
// consumer thread: the hand-over between the audio thread and the denoiser's worker, one ring
// per direction.
//
// Why this design: the audio thread must never wait for the worker nor the worker for it, so
// the two sides share only two monotonically growing sample counters. The producer writes
// samples, then publishes its counter with release; the consumer takes it with acquire before
// reading them, and publishes its own counter (release) once the samples are out, which the
// producer takes (acquire) before it reuses their slots. Pushes are all-or-nothing, so a frame is
// never split across a wrap of a full ring.
//
// Threads: allocate/release on a control thread while neither side runs. Producer side: push,
// pushZeros, freeSpace. Consumer side: pop, discard, available. Each of these is noexcept, takes
// no lock and allocates nothing. // audio thread (either side)
// Owns its storage. REQUIRES: one producer thread and one consumer thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorell::hushwarden {

class SpscSampleRing {
  public:
    SpscSampleRing() = default;
    SpscSampleRing(const SpscSampleRing&) = delete;
    SpscSampleRing& operator=(const SpscSampleRing&) = delete;

    // Zero-filled storage of at least `capacitySamples` (rounded up to a power of two), empty.
    // Control thread, neither side running.
    void allocate(std::size_t capacitySamples);
    // Frees the storage; every push then fails and every pop finds nothing. Control thread.
    void release();

    std::size_t capacity() const noexcept { return storage_.size(); }

    // Producer: room left, in samples.
    std::size_t freeSpace() const noexcept;
    // Producer: appends `len` samples from `src` (zeros when `src` is null) if all of them fit;
    // otherwise appends nothing and returns false.
    bool push(const float* src, std::size_t len) noexcept;
    bool pushZeros(std::size_t len) noexcept { return push(nullptr, len); }

    // Consumer: samples waiting.
    std::size_t available() const noexcept;
    // Consumer: moves `len` samples into `dst` if that many wait; otherwise takes nothing and
    // returns false.
    bool pop(float* dst, std::size_t len) noexcept;
    // Consumer: drops up to `len` waiting samples; returns how many were dropped.
    std::size_t discard(std::size_t len) noexcept;

  private:
    std::vector<float> storage_;
    std::size_t mask_ = 0;
    std::atomic<std::uint64_t> written_{0};  // producer's counter
    std::atomic<std::uint64_t> read_{0};     // consumer's counter
};

}  // namespace vantorell::hushwarden
