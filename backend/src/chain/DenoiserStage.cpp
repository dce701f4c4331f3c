#include "chain/DenoiserStage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <numeric>

#include "dfnet/DfEngine.h"
#include "platform/AddressWait.h"
#include "platform/WorkerThread.h"

namespace vantorell::hushwarden {

namespace {

// Blocks longer than this are not expected from any stream (the callbacks drop them); the
// processed ring is sized so that even they never fill it.
constexpr std::size_t kLongestBlockFrames = 8192;

}  // namespace

DenoiserStage::DenoiserStage() = default;
DenoiserStage::~DenoiserStage() {
    detach();
}

std::uint32_t DenoiserStage::framingSlackSamples(std::uint32_t hopSamples,
                                                 std::uint32_t streamFrames) noexcept {
    if (hopSamples == 0 || streamFrames == 0) {
        return 0;
    }
    return hopSamples - std::gcd(streamFrames, hopSamples);
}

std::uint32_t DenoiserStage::prerollSamples(std::uint32_t hopSamples, std::uint32_t streamFrames,
                                            std::uint32_t spareBlocks) noexcept {
    const std::uint64_t h = hopSamples;
    const std::uint64_t f = streamFrames;
    if (h == 0) return 0;
    if (f == 0) return static_cast<std::uint32_t>(spareBlocks * h);
    // Hop j (0-based) is complete once ceil((j + 1) H / F) blocks have been pushed; its first
    // processed sample sits at P + j H and is played in block floor((P + j H) / F) (0-based).
    // The hop has `spareBlocks` whole blocks to spare when that block index is at least the
    // completing count minus 1 plus spareBlocks, i.e. P >= (c_j - 1 + spare) F - j H. The
    // schedule repeats every F / gcd(F, H) hops, so one period decides.
    const std::uint64_t period = f / std::gcd(f, h);
    std::uint64_t preroll = 0;
    for (std::uint64_t j = 0; j <= period; ++j) {
        const std::uint64_t complete = ((j + 1) * h + f - 1) / f;
        const std::uint64_t due = (complete - 1 + spareBlocks) * f;
        if (due > j * h) preroll = std::max(preroll, due - j * h);
    }
    return static_cast<std::uint32_t>(preroll);
}

void DenoiserStage::attach(std::unique_ptr<DfEngine> engine, std::uint32_t delaySamples,
                           std::uint32_t streamFrames) {
    detach();
    if (engine == nullptr || engine->frameLength() == 0) {
        return;  // a hop of 0 could never be framed: run as pass-through
    }
    hop_ = engine->frameLength();
    delay_ = delaySamples;
    useWorker_ = !inline_;
    preroll_ = useWorker_ ? prerollSamples(hop_, streamFrames, 1)
                          : framingSlackSamples(hop_, streamFrames);

    const std::size_t dryDelay = static_cast<std::size_t>(preroll_) + delay_;
    dry_.allocate(std::max<std::size_t>(kFifoCapacitySamples, dryDelay + kChunkFrames));
    dry_.pushZeros(dryDelay);
    toWorker_.allocate(
        std::max<std::size_t>(kFifoCapacitySamples, 2 * (kLongestBlockFrames + hop_)));
    fromWorker_.allocate(std::max<std::size_t>(
        kFifoCapacitySamples,
        2 * (static_cast<std::size_t>(preroll_) + hop_ + kLongestBlockFrames)));
    fromWorker_.pushZeros(preroll_);
    wetChunk_.assign(kChunkFrames, 0.0f);
    frameIn_.assign(hop_, 0.0f);
    frameOut_.assign(hop_, 0.0f);

    inputGap_ = 0;
    pushedTotal_ = 0;
    wetDebt_ = 0;
    wetTaken_ = 0;
    wetPosition_ = 0;
    wetFrom_ = 0;
    lastLateFrame_ = -1;
    enabledApplied_ = enabled();
    fedAlong_ = true;
    fadeStart_ = 0;
    fadeLength_ = 0;
    fadeFrom_ = enabledApplied_ ? 1.0f : 0.0f;
    fadeTo_ = fadeFrom_;
    lastSnrDb_.store(0.0f, std::memory_order_relaxed);
    lateFrames_.store(0, std::memory_order_relaxed);
    failedFrames_.store(0, std::memory_order_relaxed);
    betaHanded_ = postFilterBeta();
    attenLimHanded_ = attenLimDb();
    engine_ = std::move(engine);

    stop_.store(false, std::memory_order_relaxed);
    sleeping_.store(false, std::memory_order_relaxed);
    if (useWorker_) {
        try {
            // Everything above happens-before the worker's first step (thread start).
            worker_ = std::thread([this] { workerLoop(); });
        } catch (...) {
            detach();
            throw;
        }
    }
}

void DenoiserStage::detach() {
    if (worker_.joinable()) {
        stop_.store(true, std::memory_order_seq_cst);
        wakeSeq_.fetch_add(1, std::memory_order_release);
        wakeOne(wakeSeq_);
        worker_.join();
    }
    engine_.reset();
    hop_ = 0;
    preroll_ = 0;
    delay_ = 0;
    toWorker_.release();
    fromWorker_.release();
    dry_.release();
    std::vector<float>().swap(wetChunk_);
    std::vector<float>().swap(frameIn_);
    std::vector<float>().swap(frameOut_);
    attenLimHanded_ = kNotHanded;
    betaHanded_ = kNotHanded;
}

bool DenoiserStage::frameReady() const noexcept {
    return toWorker_.available() >= hop_ && fromWorker_.freeSpace() >= hop_;
}

bool DenoiserStage::runReadyFrames() noexcept {
    bool any = false;
    while (frameReady()) {
        toWorker_.pop(frameIn_.data(), hop_);
        const float attenLimDbNow = attenLimDb();
        if (attenLimDbNow != attenLimHanded_) {
            engine_->setAttenLim(attenLimDbNow);
            attenLimHanded_ = attenLimDbNow;
        }
        const float betaNow = postFilterBeta();
        if (betaNow != betaHanded_) {
            engine_->setPostFilterBeta(betaNow);
            betaHanded_ = betaNow;
        }
        const DfFrameResult result = engine_->processFrame(frameIn_.data(), frameOut_.data());
        if (result.ok) {
            lastSnrDb_.store(result.snrDb, std::memory_order_release);
        } else {
            failedFrames_.fetch_add(1, std::memory_order_relaxed);
        }
        fromWorker_.push(frameOut_.data(), hop_);
        any = true;
    }
    return any;
}

void DenoiserStage::workerLoop() noexcept {
    becomeAudioHelperThread();
    for (;;) {
        if (stop_.load(std::memory_order_acquire)) return;
        const std::uint32_t seen = wakeSeq_.load(std::memory_order_acquire);
        if (runReadyFrames()) continue;
        // Announce the sleep, then look once more. Both sides touch `sleeping_` only with
        // read-modify-writes, which the flag's modification order puts one after the other:
        // when the audio thread's comes first, this exchange reads its write and so sees the
        // push made before it; when this one comes first, the audio thread reads true and
        // bumps `wakeSeq_` past `seen`. (The exchange also releases this worker's frames to
        // waitForWorker.)
        sleeping_.exchange(true, std::memory_order_acq_rel);
        if (!frameReady() && !stop_.load(std::memory_order_relaxed)) {
            waitWhileEquals(wakeSeq_, seen);
        }
        sleeping_.store(false, std::memory_order_relaxed);
    }
}

bool DenoiserStage::waitForWorker(std::uint32_t timeoutMs) const {
    if (!useWorker_ || engine_ == nullptr) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // No complete hop waits and the worker has gone to sleep after its last one.
        if (toWorker_.available() < hop_ && sleeping_.load(std::memory_order_acquire)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

void DenoiserStage::feedInput(const float* x, std::uint32_t frames) noexcept {
    // Input that found no room earlier goes over as zeros first, so hop boundaries stay where
    // they were; this block joins the gap when it cannot go over whole.
    std::size_t pushed = 0;
    if (inputGap_ > 0) {
        const std::size_t zeros =
            static_cast<std::size_t>(std::min<std::uint64_t>(inputGap_, toWorker_.freeSpace()));
        toWorker_.pushZeros(zeros);
        inputGap_ -= zeros;
        pushed += zeros;
    }
    if (inputGap_ == 0 && toWorker_.push(x, frames)) {
        pushed += frames;
    } else {
        inputGap_ += frames;
    }
    const std::uint64_t before = pushedTotal_;
    pushedTotal_ += pushed;
    if (!useWorker_) {
        runReadyFrames();
        return;
    }
    if (pushedTotal_ / hop_ != before / hop_) {
        // A read-modify-write after the push (see workerLoop); the worker sets the flag again
        // each time it goes to sleep.
        if (sleeping_.exchange(false, std::memory_order_acq_rel)) {
            wakeSeq_.fetch_add(1, std::memory_order_release);
            wakeOne(wakeSeq_);
        }
    }
}

void DenoiserStage::countLate(std::uint64_t firstMissing, std::uint64_t endMissing) noexcept {
    if (endMissing <= firstMissing) return;
    const auto hopOf = [this](std::uint64_t index) -> std::int64_t {
        return index < preroll_ ? 0 : static_cast<std::int64_t>((index - preroll_) / hop_);
    };
    std::int64_t first = hopOf(firstMissing);
    const std::int64_t last = hopOf(endMissing - 1);
    first = std::max(first, lastLateFrame_ + 1);
    if (last >= first) {
        lateFrames_.fetch_add(static_cast<std::uint64_t>(last - first + 1),
                              std::memory_order_relaxed);
        lastLateFrame_ = last;
    }
}

void DenoiserStage::resumeProcessedPath() noexcept {
    // The input handed over so far (owed zeros included) ends inside a hop; zeros complete it,
    // so the new input starts on a hop boundary at the block boundary, the schedule the
    // pre-roll was sized for.
    const std::uint64_t assigned = pushedTotal_ + inputGap_;
    const std::uint64_t pad = (hop_ - assigned % hop_) % hop_;
    inputGap_ += pad;
    // The processed stream holds the pre-roll, then one sample per input sample, late by the
    // engine delay: the new input's first processed sample has this index. Everything before it
    // is the engine's old audio and the completing zeros.
    const std::uint64_t firstNew = preroll_ + assigned + pad + delay_;
    wetDebt_ = firstNew - wetTaken_;
    // It is played one path latency from now, beside the dry path's first new sample.
    wetFrom_ = wetPosition_ + preroll_ + delay_;
    fedAlong_ = true;
}

float DenoiserStage::processedShareAt(std::uint64_t position) const noexcept {
    if (position < fadeStart_) return fadeFrom_;
    const std::uint64_t l = position - fadeStart_;
    if (l >= fadeLength_) return fadeTo_;
    const float w = 0.5f * (1.0f - std::cos(std::numbers::pi_v<float> * static_cast<float>(l) /
                                            static_cast<float>(fadeLength_)));
    return fadeFrom_ + (fadeTo_ - fadeFrom_) * w;
}

void DenoiserStage::process(const float* x, float* y, std::uint32_t frames) noexcept {
    if (engine_ == nullptr || frames == 0) {
        return;
    }
    const bool on = enabled();
    const float m = mix();
    const float dryShare = 1.0f - m;
    if (on != enabledApplied_) {
        // Each switch fades over one block, from whatever share the output has now.
        fadeFrom_ = processedShareAt(wetPosition_);
        fadeTo_ = on ? 1.0f : 0.0f;
        fadeLength_ = frames;
        if (on && !fedAlong_) resumeProcessedPath();
        fadeStart_ = on ? std::max(wetFrom_, wetPosition_) : wetPosition_;
    }
    // The switching-off block still goes to the worker, so the processed samples it fades out
    // are all there, inline too; after it the worker gets nothing and the model runs no frame.
    const bool feed = on || enabledApplied_;
    enabledApplied_ = on;
    if (feed) {
        feedInput(x, frames);
    } else {
        fedAlong_ = false;
    }

    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(kChunkFrames, frames - done);
        const std::uint64_t position = wetPosition_;
        dry_.push(x + done, n);
        // Samples [first, n) of the chunk take the processed signal; before wetFrom_ a resumed
        // path has none of the new input yet.
        std::uint32_t first = n;
        if (feed && position + n > wetFrom_) {
            first = wetFrom_ > position ? static_cast<std::uint32_t>(wetFrom_ - position) : 0;
        }
        std::uint32_t got = 0;
        if (first < n) {
            const std::uint32_t want = n - first;
            if (wetDebt_ > 0) {
                const std::size_t skipped = fromWorker_.discard(static_cast<std::size_t>(wetDebt_));
                wetDebt_ -= skipped;
                wetTaken_ += skipped;
            }
            if (wetDebt_ == 0) {
                got = static_cast<std::uint32_t>(
                    std::min<std::size_t>(want, fromWorker_.available()));
                fromWorker_.pop(wetChunk_.data() + first, got);
                wetTaken_ += got;
            }
            if (got < want) {
                const std::uint64_t missing = wetTaken_ + wetDebt_;
                countLate(missing, missing + (want - got));
                wetDebt_ += want - got;
            }
        }
        const std::uint32_t wetEnd = first + got;

        float* out = y + done;
        for (std::uint32_t j = 0; j < n; ++j) {
            const float dry = dry_.pop();
            const float mixed = j >= first && j < wetEnd ? m * wetChunk_[j] + dryShare * dry : dry;
            const float g = processedShareAt(position + j);
            if (g >= 1.0f) {
                out[j] = mixed;
            } else if (g <= 0.0f) {
                out[j] = dry;
            } else {
                out[j] = dry + (mixed - dry) * g;
            }
        }
        wetPosition_ += n;
        done += n;
    }
}

}  // namespace vantorell::hushwarden
