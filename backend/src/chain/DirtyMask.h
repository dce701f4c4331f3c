// Which stages must recompute their coefficients from the latest parameter snapshot.
//
// One 32-bit atomic word, one bit per parametrised stage. A control thread publishes a snapshot
// first and then marks the stage's bit (release); the audio thread exchanges the word with 0
// (acquire) at the start of a block and, when anything was set, takes the snapshot. A bit seen
// therefore always comes with a snapshot at least as new as the change that set it; several
// changes between two blocks collapse into one refresh with all their bits.
//
// Threads: mark from control threads, takeAll from the audio thread only.
// REQUIRES: nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantorell::hushwarden {

class DirtyMask {
  public:
    static constexpr std::uint32_t kBandpass1 = 1u << 0;
    static constexpr std::uint32_t kBandpass2 = 1u << 1;
    static constexpr std::uint32_t kDesser = 1u << 2;
    static constexpr std::uint32_t kExpander = 1u << 3;
    static constexpr std::uint32_t kComp = 1u << 4;
    static constexpr std::uint32_t kSoftclip = 1u << 5;
    static constexpr std::uint32_t kBrickwall = 1u << 6;
    static constexpr std::uint32_t kAgc = 1u << 7;
    static constexpr std::uint32_t kAll = 0xFFu;
    static constexpr int kStageCount = 8;

    DirtyMask() = default;
    DirtyMask(const DirtyMask&) = delete;
    DirtyMask& operator=(const DirtyMask&) = delete;

    // Adds `bits`. Call after the snapshot carrying the change is published.
    void mark(std::uint32_t bits) noexcept { word_.fetch_or(bits, std::memory_order_release); }

    // Returns every bit set since the last call and clears them. // audio thread
    std::uint32_t takeAll() noexcept { return word_.exchange(0, std::memory_order_acquire); }

    // The bits set so far, without clearing them; for diagnostics and tests.
    std::uint32_t pending() const noexcept { return word_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace vantorell::hushwarden
