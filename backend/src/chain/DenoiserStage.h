// The denoiser position of the chain: frames the block stream into the engine's hops, keeps a
// dry copy delayed exactly as much as the processed path, and mixes the two.
//
// Alignment: with hop H, stream block length F and engine delay L samples, the processed FIFO
// starts with u = H - gcd(F, H) zeros (framing slack) and the dry FIFO with u + L zeros, so the
// two paths line up sample for sample and, once running, every block of F frames is served in
// full. Mix: out = m * wet + (1 - m) * dry in 32-bit float, m = wet share 0..1.
//
// Direct words (enabled, mix, attenuation limit in dB, post-filter beta) are written by control
// threads at any time and read once per block by the audio thread (release/acquire). The
// engine's two setters are called on the audio thread, after the block's frames, and only when
// the word differs from the value last handed over (the new value applies from the next block).
//
// Threads: attach/detach on a control thread while no block runs; process on the audio thread;
// the setters of the direct words on any control thread; lastSnrDb from any thread.
// Owns the engine handle, the three FIFOs and the two hop buffers.
// REQUIRES: process is never called concurrently with attach or detach.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/Fifo.h"

namespace vantorell::hushwarden {

class DfEngine;

class DenoiserStage {
public:
    static constexpr std::size_t kFifoCapacitySamples = 16384;
    // "Nothing handed to the engine yet": differs from every value a setter may store.
    static constexpr float kNotHanded = -999.0f;

    DenoiserStage();
    ~DenoiserStage();
    DenoiserStage(const DenoiserStage&) = delete;
    DenoiserStage& operator=(const DenoiserStage&) = delete;

    // u = H - gcd(F, H), 0 when F or H is 0: the zeros the processed FIFO starts with.
    static std::uint32_t framingSlackSamples(std::uint32_t hopSamples,
                                             std::uint32_t streamFrames) noexcept;

    // Takes `engine` (output late by `delaySamples`), sizes the FIFOs to 16384 zeroed samples,
    // primes them for blocks of `streamFrames` and sizes the hop buffers. Records the current
    // attenuation-limit and post-filter-beta words as already handed: the loader created the
    // handle with that limit and gave it that beta. A null engine or one with a hop of 0
    // detaches instead. Control thread, no block running.
    void attach(std::unique_ptr<DfEngine> engine, std::uint32_t delaySamples,
                std::uint32_t streamFrames);
    // Frees the engine and the buffers; the stage then passes audio through. Control thread.
    void detach();
    bool attached() const noexcept { return engine_ != nullptr; }
    std::uint32_t hopSamples() const noexcept { return hop_; }

    // Direct words; any control thread.
    void setEnabled(bool on) noexcept { enabled_.store(on ? 1 : 0, std::memory_order_release); }
    void setMix(float wetShare) noexcept { mix_.store(wetShare, std::memory_order_release); }
    void setAttenLimDb(float db) noexcept { attenLimDb_.store(db, std::memory_order_release); }
    void setPostFilterBeta(float beta) noexcept {
        postFilterBeta_.store(beta, std::memory_order_release);
    }
    bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire) != 0; }
    float mix() const noexcept { return mix_.load(std::memory_order_acquire); }
    float attenLimDb() const noexcept { return attenLimDb_.load(std::memory_order_acquire); }
    float postFilterBeta() const noexcept {
        return postFilterBeta_.load(std::memory_order_acquire);
    }

    // Runs the stage on one block: `x` is the signal entering the stage, `y` holds a copy of it
    // on entry and the stage's output on return. Without an engine, or while switched off, `y`
    // is left as it is. While the pipeline is still filling only the last n samples of `y` are
    // mixed; the first ones keep the undelayed signal. Lets through what the engine throws.
    // REQUIRES: x and y hold `frames` samples. // audio thread
    void process(const float* x, float* y, std::uint32_t frames);

    // The engine's last per-frame signal-to-noise value in dB (0 before the first frame).
    float lastSnrDb() const noexcept { return lastSnrDb_.load(std::memory_order_acquire); }

private:
    std::unique_ptr<DfEngine> engine_;
    std::uint32_t hop_ = 0;
    Fifo input_;
    Fifo wet_;
    Fifo dry_;
    std::vector<float> frameIn_;
    std::vector<float> frameOut_;
    std::atomic<float> lastSnrDb_{0.0f};
    float attenLimHanded_ = kNotHanded;  // audio thread (control thread in attach)
    float betaHanded_ = kNotHanded;
    std::atomic<std::uint8_t> enabled_{0};
    std::atomic<float> mix_{1.0f};
    std::atomic<float> attenLimDb_{100.0f};
    std::atomic<float> postFilterBeta_{0.02f};
};

}  // namespace vantorell::hushwarden
