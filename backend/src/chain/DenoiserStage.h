// The denoiser position of the chain: frames the block stream into the engine's hops, runs the
// engine on a worker thread of its own, keeps a dry copy delayed exactly as much as the
// processed path, and mixes the two.
//
// Why a worker: one engine frame costs about a millisecond of CPU (several at worst) and the
// runtime allocates while it runs, while a 256-frame callback lasts 5.3 ms. Run inside the
// callback, every block that completes a hop would carry the frame's worst case. Here the audio
// thread only copies samples: each block goes into a lock-free ring to the worker, which
// processes every complete hop and hands it back through a second ring while the pipeline's
// pre-roll plays out.
//
// Alignment: with hop H, stream block length F and engine delay L samples, the processed path
// starts with P zero samples, the least pre-roll that lets every hop be complete at least one
// whole block before its first sample is due (found by walking the block/hop schedule; it is
// u = H - gcd(F, H) framing slack plus F, or just u in inline mode, where frames run inside
// the block). The dry path is delayed by P + L, so wet and dry line up sample for sample;
// latencySamples() = P + L, on and off alike.
//
// Late frames: samples whose processed hop has not arrived when they are due play the aligned
// dry signal and are counted (lateFrames); the processed samples are skipped when they arrive,
// so the two paths stay aligned for good. If the worker falls so far behind that its input ring
// is full, the missing input is later handed over as zeros, again keeping alignment.
//
// Switching: while switched off the stage plays the dry signal through the same delay line, so
// the latency never changes with the switch, but it hands the worker nothing: the model runs no
// frame and the worker sleeps. Switching off fades to dry over the switching block (whose input
// still goes to the worker, so the processed samples that fade out are there). Switching back on
// after at least one block off resumes the processed path: the input pending in the hop buffer is
// completed with zeros, the new input follows, and whatever the engine gives back before the
// first processed sample of that new input (its tail of old audio) is skipped. That first
// sample is due exactly one path latency after the switch, when the dry path too plays the first
// input after it; the stage fades to the processed signal over one block from there on, so it
// never plays audio from before the switch. Switching on again right after the switching-off
// block (nothing missed) fades back in at once.
//
// Waking the worker: after a block completes a hop the audio thread bumps an atomic counter and
// calls its notify_one (C++20 atomic wait/notify, a futex wake on Linux) only when the worker
// has said it is about to sleep: no lock, no allocation, at most one system call per hop, and
// none while the worker is still busy. The worker checks for work again after announcing its
// sleep (both sides touch the sleep flag only by exchange, so one always sees the other), and
// no wake is lost. The worker runs as an audio helper thread (platform/WorkerThread.h): its
// wake-up never preempts the audio thread that woke it.
//
// Direct words (enabled, mix, attenuation limit in dB, post-filter beta) are written by control
// threads at any time. Enabled and mix are read once per block by the audio thread; the other
// two by the worker before each hop, handed to the engine only when they differ from the value
// last handed over.
//
// Threads: attach/detach/setInline on a control thread while no block runs (attach starts the
// worker, detach joins it); process on the audio thread; the direct-word setters on any control
// thread; lastSnrDb, lateFrames, failedFrames from any thread.
// Owns the engine handle, the worker thread, the two rings, the dry delay line and the hop
// buffers. REQUIRES: process is never called concurrently with attach or detach.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "chain/Fifo.h"
#include "chain/SpscSampleRing.h"

namespace vantorell::hushwarden {

class DfEngine;

class DenoiserStage {
  public:
    static constexpr std::size_t kFifoCapacitySamples = 16384;
    // The longest block the stage serves in one piece; longer ones are split.
    static constexpr std::uint32_t kChunkFrames = 1024;
    // "Nothing handed to the engine yet": differs from every value a setter may store.
    static constexpr float kNotHanded = -999.0f;

    DenoiserStage();
    ~DenoiserStage();
    DenoiserStage(const DenoiserStage&) = delete;
    DenoiserStage& operator=(const DenoiserStage&) = delete;

    // u = H - gcd(F, H), 0 when F or H is 0: the pre-roll when frames run inside the block.
    static std::uint32_t framingSlackSamples(std::uint32_t hopSamples,
                                             std::uint32_t streamFrames) noexcept;
    // The least pre-roll P such that, with blocks of F frames and hops of H, every hop is
    // complete at least `spareBlocks` whole blocks before its first sample is played. With
    // spareBlocks 0 this is the framing slack; F = 0 (block length unknown) gives
    // spareBlocks x H.
    static std::uint32_t prerollSamples(std::uint32_t hopSamples, std::uint32_t streamFrames,
                                        std::uint32_t spareBlocks) noexcept;

    // Inline: frames run on the thread that calls process, with the framing slack alone as
    // pre-roll (offline processing, where no clock waits). Takes effect at the next attach.
    void setInline(bool on) noexcept { inline_ = on; }

    // Takes `engine` (output late by `delaySamples`), builds and primes the rings and the dry
    // line for blocks of `streamFrames`, sizes the hop buffers and starts the worker (unless
    // inline). Records the current attenuation-limit and post-filter-beta words as already
    // handed: the loader created the handle with that limit and gave it that beta. A null
    // engine or one with a hop of 0 detaches instead. Control thread, no block running.
    void attach(std::unique_ptr<DfEngine> engine, std::uint32_t delaySamples,
                std::uint32_t streamFrames);
    // Stops the worker, frees the engine and the buffers; the stage then passes audio through.
    // Control thread.
    void detach();
    bool attached() const noexcept { return engine_ != nullptr; }
    std::uint32_t hopSamples() const noexcept { return hop_; }
    // Pre-roll of the processed path, and the whole path delay (pre-roll + engine delay).
    std::uint32_t prerollSamples() const noexcept { return preroll_; }
    std::uint32_t latencySamples() const noexcept { return preroll_ + delay_; }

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
    // on entry and the stage's output on return: out = m * wet + (1 - m) * dry (32-bit float,
    // m = wet share 0..1) while switched on, the delayed dry signal while off (no engine frame
    // runs then). Without an engine `y` is left as it is. Never throws, takes no lock, allocates
    // nothing.
    // REQUIRES: x and y hold `frames` samples. // audio thread
    void process(const float* x, float* y, std::uint32_t frames) noexcept;

    // The engine's last per-frame signal-to-noise value in dB (0 before the first frame).
    float lastSnrDb() const noexcept { return lastSnrDb_.load(std::memory_order_acquire); }
    // Hops that were not back from the worker when due (their samples played dry), since
    // attach.
    std::uint64_t lateFrames() const noexcept {
        return lateFrames_.load(std::memory_order_relaxed);
    }
    // Hops the engine reported as failed (they play as silence on the processed path).
    std::uint64_t failedFrames() const noexcept {
        return failedFrames_.load(std::memory_order_relaxed);
    }
    // Waits until the worker has processed every complete hop handed to it, or until `timeoutMs`
    // passes; true when it has. Immediately true inline or detached. For control threads and
    // tests that need a deterministic pipeline; never on the audio thread.
    bool waitForWorker(std::uint32_t timeoutMs) const;

  private:
    void workerLoop() noexcept;
    // Runs every complete hop waiting in the input ring; true if it ran any. Worker (or the
    // audio thread inline).
    bool runReadyFrames() noexcept;
    bool frameReady() const noexcept;
    void feedInput(const float* x, std::uint32_t frames) noexcept;
    // Switching back on after input was withheld: realigns the processed path (see Switching).
    void resumeProcessedPath() noexcept;
    // Share of the processed signal in the output at played position `position`, 0..1.
    float processedShareAt(std::uint64_t position) const noexcept;
    // Counts the hops of processed-path samples [first, end) (indices into the processed
    // stream, pre-roll included) that were not there when due.
    void countLate(std::uint64_t firstMissing, std::uint64_t endMissing) noexcept;

    std::unique_ptr<DfEngine> engine_;
    std::uint32_t hop_ = 0;
    std::uint32_t preroll_ = 0;
    std::uint32_t delay_ = 0;
    bool inline_ = false;     // asked for by setInline
    bool useWorker_ = false;  // how the attached engine runs

    // Audio thread -> worker: the stage's input. Worker -> audio thread: processed hops.
    SpscSampleRing toWorker_;
    SpscSampleRing fromWorker_;
    Fifo dry_;                     // audio thread only: the dry delay line
    std::vector<float> wetChunk_;  // audio thread only: kChunkFrames
    std::vector<float> frameIn_;   // worker only
    std::vector<float> frameOut_;  // worker only

    // Audio thread only.
    std::uint64_t inputGap_ = 0;     // input samples still owed to the worker as zeros
    std::uint64_t pushedTotal_ = 0;  // samples handed to the worker since attach
    std::uint64_t wetDebt_ = 0;      // processed samples to skip when they arrive
    std::uint64_t wetTaken_ = 0;     // processed samples taken or skipped, pre-roll included
    std::uint64_t wetPosition_ = 0;  // samples played since attach
    std::uint64_t wetFrom_ = 0;      // first played position that takes the processed signal
    std::int64_t lastLateFrame_ = -1;
    bool enabledApplied_ = false;
    bool fedAlong_ = true;  // every block since attach or the last resume went to the worker
    // The processed share ramps from fadeFrom_ to fadeTo_ over [fadeStart_, fadeStart_ +
    // fadeLength_) (raised cosine) and stays at fadeTo_ after it.
    std::uint64_t fadeStart_ = 0;
    std::uint32_t fadeLength_ = 0;
    float fadeFrom_ = 0.0f;
    float fadeTo_ = 0.0f;

    // Worker only (control thread in attach).
    float attenLimHanded_ = kNotHanded;
    float betaHanded_ = kNotHanded;

    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> busy_{false};
    std::atomic<std::uint32_t> wakeSeq_{0};

    std::atomic<float> lastSnrDb_{0.0f};
    std::atomic<std::uint64_t> lateFrames_{0};
    std::atomic<std::uint64_t> failedFrames_{0};
    std::atomic<std::uint8_t> enabled_{0};
    std::atomic<float> mix_{1.0f};
    std::atomic<float> attenLimDb_{100.0f};
    std::atomic<float> postFilterBeta_{0.02f};
};

}  // namespace vantorell::hushwarden
