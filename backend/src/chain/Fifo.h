// A fixed-capacity ring of 32-bit float samples that never blocks and never grows: the framing
// buffers of the denoiser stage (input, processed and dry paths).
//
// Push keeps the newest samples: a push of at least the capacity keeps only its last
// `capacity()` samples; a push that would overfill drops the oldest samples first. Pop from an
// empty ring yields 0.0 and changes nothing. A ring without storage ignores pushes.
//
// Threads: not synchronised. Storage is made and freed on a control thread (allocate/release)
// while no block runs; push, pop and clear run on the audio thread and allocate nothing.
// Owns its storage. REQUIRES: nothing beyond the threading rule.
#pragma once

#include <cstddef>
#include <vector>

namespace vantorell::hushwarden {

class Fifo {
  public:
    Fifo() = default;
    explicit Fifo(std::size_t capacitySamples) { allocate(capacitySamples); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    // Zero-filled storage of `capacitySamples`, positions and count at 0. Control thread.
    void allocate(std::size_t capacitySamples);
    // Frees the storage; the ring then ignores pushes and pops zeros. Control thread.
    void release();

    // Empties the ring, keeping its storage. // audio thread
    void clear() noexcept;
    // Appends `len` samples from `src`; a null `src` or zero `len` does nothing.
    // // audio thread
    void push(const float* src, std::size_t len) noexcept;
    // Appends `len` zero samples, with the same dropping rule as push.
    void pushZeros(std::size_t len) noexcept;
    // The oldest sample, removed; 0.0 when empty. // audio thread
    float pop() noexcept;
    // `len` pops into `dst`: samples past the fill count come out as 0.0. // audio thread
    void pop(float* dst, std::size_t len) noexcept;

    std::size_t size() const noexcept { return count_; }
    std::size_t capacity() const noexcept { return storage_.size(); }

  private:
    // Shared by push and pushZeros: `src` null means zeros.
    void write(const float* src, std::size_t len) noexcept;

    std::vector<float> storage_;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    std::size_t count_ = 0;
};

}  // namespace vantorell::hushwarden
