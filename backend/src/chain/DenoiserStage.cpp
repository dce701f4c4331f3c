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
    wetPosition_ = 0;
    lastLateFrame_ = -1;
    enabledApplied_ = enabled();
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
    const auto hopOf = [this](std::uint64_t position) -> std::int64_t {
        return position < preroll_ ? 0 : static_cast<std::int64_t>((position - preroll_) / hop_);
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

void DenoiserStage::process(const float* x, float* y, std::uint32_t frames) noexcept {
    if (engine_ == nullptr || frames == 0) {
        return;
    }
    const bool on = enabled();
    const float m = mix();
    const float dryShare = 1.0f - m;
    const bool switching = on != enabledApplied_;
    const float pi = std::numbers::pi_v<float>;
    const float blockLength = static_cast<float>(frames);

    feedInput(x, frames);
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(kChunkFrames, frames - done);
        dry_.push(x + done, n);
        if (wetDebt_ > 0) {
            wetDebt_ -= fromWorker_.discard(static_cast<std::size_t>(wetDebt_));
        }
        std::uint32_t got = 0;
        if (wetDebt_ == 0) {
            got = static_cast<std::uint32_t>(std::min<std::size_t>(n, fromWorker_.available()));
            fromWorker_.pop(wetChunk_.data(), got);
        }
        if (got < n) {
            countLate(wetPosition_ + got, wetPosition_ + n);
            wetDebt_ += n - got;
        }
        wetPosition_ += n;

        float* out = y + done;
        for (std::uint32_t j = 0; j < n; ++j) {
            const float dry = dry_.pop();
            const float mixed = j < got ? m * wetChunk_[j] + dryShare * dry : dry;
            if (switching) {
                const float l = static_cast<float>(done + j);
                const float w = 0.5f * (1.0f - std::cos(pi * l / blockLength));
                const float g = on ? w : 1.0f - w;
                out[j] = dry + (mixed - dry) * g;
            } else {
                out[j] = on ? mixed : dry;
            }
        }
        done += n;
    }
    enabledApplied_ = on;
}

}  // namespace vantorell::hushwarden
