// The two loudness measurements of one chain (input: the signal after band-pass 1; output: the
// final mono output) and the lock-free hand-over that restarts them while the stream runs.
//
// Hand-over on a reset of a running stream: the control thread creates two fresh meters, puts
// them into the two pending words and raises the reset flag; at its next block end the audio
// thread takes them, makes them current and pushes the meters it measured with onto the
// retired list; the monitor thread (or the next reset) takes that list and destroys the
// meters. Each meter is owned by exactly one of current, pending or retired at any time, and
// the audio thread never creates or destroys one. The retired list is a lock-free push list
// rather than one word per side, so that whatever interleaving of resets and blocks occurs the
// audio thread never has to free or drop a meter: a replacement that arrives without its
// partner (a later reset took the other one) is retired instead of being used alone.
//
// Threads: measure on the audio thread; requestReset on one control thread at a time (the
// engine serialises it); releaseRetired on the monitor thread, concurrently with both;
// prepare, resetNow and destroyAll only while no block runs (stream closed or not started).
// Owns every meter it holds. Publishing uses release, taking uses acquire.
// REQUIRES: measure is never concurrent with prepare, resetNow or destroyAll.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "chain/LoudnessMeter.h"

namespace vantorell::hushwarden {

struct MeterWords;  // chain/MeterReadout.h

class LoudnessMeasurement {
  public:
    LoudnessMeasurement() = default;
    ~LoudnessMeasurement();  // destroys every meter it holds
    LoudnessMeasurement(const LoudnessMeasurement&) = delete;
    LoudnessMeasurement& operator=(const LoudnessMeasurement&) = delete;

    // Stream open: fresh current meters at `sampleRateHz` (0 stands for 48000); pending,
    // retired and a raised flag from before are dropped. REQUIRES: no block running.
    void prepare(std::uint32_t sampleRateHz);
    // Stream close: destroys every meter. The meter words keep their last values.
    // REQUIRES: no block running.
    void destroyAll();

    // Reset of a running stream (control thread): two fresh meters at `sampleRateHz` go to the
    // pending words (replacing and destroying meters still pending), retired meters are
    // destroyed, then the flag is raised. The audio thread swaps at its next block end.
    // Returns false (nothing raised) when a meter cannot be created.
    bool requestReset(std::uint32_t sampleRateHz);
    // Reset of a stopped stream: current meters replaced at once, integrated words to -120.
    // REQUIRES: no block running.
    void resetNow(std::uint32_t sampleRateHz, MeterWords& words);

    // End of block: applies a pending reset (integrated words to -120), adds `input` to the
    // input and `output` to the output meter and stores the finite momentary and integrated
    // readings into `words`. // audio thread
    void measure(const float* input, const float* output, std::uint32_t frames,
                 MeterWords& words) noexcept;

    // The output's short-term loudness (last 3 s) in LUFS, or -1000 without an output meter or
    // on an error. It sums 3 s of audio on every call (about 0.1 ms at 48 kHz), so the chain
    // reads it only when the AGC controller takes a step. // audio thread
    double outputShortTermLufs() const noexcept;

    // Destroys the meters the audio thread retired; returns how many. // monitor thread
    std::size_t releaseRetired() noexcept;

    // Whether the block path currently measures (both meters present). // audio thread
    bool measuring() const noexcept { return input_ != nullptr && output_ != nullptr; }

  private:
    void retire(LoudnessMeter* meter) noexcept;  // audio thread: push, never free
    static std::size_t destroyList(LoudnessMeter* head) noexcept;
    void dropPending() noexcept;

    std::unique_ptr<LoudnessMeter> input_;  // current; audio thread while streaming
    std::unique_ptr<LoudnessMeter> output_;
    std::atomic<LoudnessMeter*> pendingInput_{nullptr};
    std::atomic<LoudnessMeter*> pendingOutput_{nullptr};
    std::atomic<LoudnessMeter*> retired_{nullptr};  // head of the retired list
    std::atomic<std::uint8_t> resetRequested_{0};
};

}  // namespace vantorell::hushwarden
