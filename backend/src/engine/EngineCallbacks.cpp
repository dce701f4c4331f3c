/*
 * Runs on the audio threads and moves each block from the device through an instance's chain and
 * back. A callback takes its instance from the published table, raises its thread once, stamps the
 * time, counts xruns and then handles the block. A duplex stream does this in one call; a split
 * pair shares the instance's ring, which splitInput fills with pushInput and splitOutput drains
 * with pullOutput before it runs the chain. Results are left in the instance's atomics, mostly
 * with relaxed ordering because they are independent counters and stamps.
 */
#include "engine/EngineCallbacks.h"

#include <cstring>

#include "engine/EngineInstance.h"
#include "engine/SplitBridge.h"
#include "engine/SteadyClock.h"
#include "platform/AudioThread.h"

namespace vantorell::hushwarden {

namespace {

// One flag per kind of callback and operating-system thread.
thread_local bool elevatedThread[3] = {false, false, false};

// Counts one step per callback with a non-zero status, whichever bits are set, and starts again at
// a clean one. With a limit of 20, nineteen bad calls and a clean one leave the flag alone, while
// a twentieth bad call in a row raises it. The flag is not lowered here, so it outlives the
// streak.
void countStreak(std::atomic<std::uint32_t>& streak, std::atomic<bool>& sustained,
                 unsigned int status) noexcept {
    if (status == 0) {
        streak.store(0, std::memory_order_relaxed);
        return;
    }
    // fetch_add returns the value before the addition, hence the + 1 to get the length that
    // includes this call.
    const std::uint32_t now = streak.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now >= EngineCallbacks::kXrunStreakLimit) {
        sustained.store(true, std::memory_order_relaxed);
    }
}

// Adds one chain-running callback's time to the instance's load figures. Only that callback
// writes them; the meter tick exchanges them, so the worst value is kept with a CAS loop.
void recordLoad(EngineInstance& instance, std::int64_t startNs, unsigned int frames) noexcept {
    const std::int64_t elapsed = steadyNowNs() - startNs;
    const std::uint64_t ns = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    instance.loadSumNs.fetch_add(ns, std::memory_order_relaxed);
    instance.loadCalls.fetch_add(1, std::memory_order_relaxed);
    instance.loadFrames.store(frames, std::memory_order_relaxed);
    std::uint64_t worst = instance.loadMaxNs.load(std::memory_order_relaxed);
    // A failed exchange reloads `worst` with the stored value, so the loop also ends when the
    // stored maximum is already as large as `ns`.
    while (ns > worst &&
           !instance.loadMaxNs.compare_exchange_weak(worst, ns, std::memory_order_relaxed)) {
    }
}

}  // namespace

// The flag belongs to the thread and the kind, not to the instance: if one thread serves several
// instances, only the first to call gets the report. While realtime is off the flag stays clear,
// so switching it on takes effect at the next callback. Switching it off does not undo an
// elevation.
void EngineCallbacks::elevateOnce(EngineInstance& instance, Kind kind) const noexcept {
    if (elevatedThread[kind] || !realtime_.load(std::memory_order_relaxed)) return;
    // Set before the attempt, so a failed elevation is not tried again on every block.
    elevatedThread[kind] = true;
    const AudioThreadElevation result = elevateAudioThread();
    ElevationReport& report = instance.elevation[kind];
    report.threadId.store(result.threadId, std::memory_order_relaxed);
    // Stored last and with release: a reader that acquires the new state also sees the thread id
    // that belongs to it.
    report.state.store(static_cast<std::uint8_t>(result.mmcss), std::memory_order_release);
}

std::int64_t EngineCallbacks::bridgeNowNs(std::int64_t engineNs) const noexcept {
    const Clock clock = bridgeClock_.load(std::memory_order_acquire);
    if (clock != nullptr) return clock();
    // Reusing the caller's reading saves a second clock read per block and gives the activity
    // stamp and the bridge the same time. If the engine clock was replaced, its reading can't
    // stand in for steady time and a fresh one is taken.
    return engineClock_.load(std::memory_order_relaxed) == &steadyNowNs ? engineNs : steadyNowNs();
}

void EngineCallbacks::processBlock(std::uint32_t index, const float* input,
                                   std::uint32_t inChannels, float* output,
                                   std::uint32_t outChannels, std::uint32_t frames) const {
    EngineInstance* instance = instanceAt(index);
    if (instance == nullptr) return;
    instance->chain.processBlock(index, input, inChannels, output, outChannels, frames);
}

void EngineCallbacks::silenceBlock(std::uint32_t index, float* output,
                                   std::uint32_t frames) const noexcept {
    EngineInstance* instance = instanceAt(index);
    if (instance == nullptr) return;
    if (output != nullptr) {
        std::uint32_t channels = instance->outChannels.load(std::memory_order_relaxed);
        if (channels == 0) channels = 2;
        std::memset(output, 0, sizeof(float) * frames * channels);
    }
    // Counted even without an output buffer, since the block is lost either way.
    instance->silencedBlocks.fetch_add(1, std::memory_order_relaxed);
}

int EngineCallbacks::duplex(void* output, void* input, unsigned int frames, double,
                            unsigned int status, void* userData) noexcept {
    const auto* target = static_cast<const CallbackTarget*>(userData);
    const EngineCallbacks& self = *target->callbacks;
    const std::uint32_t index = target->index;
    // The function is noexcept, so an exception that left it would end the process; the chain's
    // exceptions have to be caught here.
    try {
        EngineInstance* instance = self.instanceAt(index);
        if (instance == nullptr) return 0;
        self.elevateOnce(*instance, kDuplex);
        const std::int64_t start = steadyNowNs();  // the callback's own time, for its load
        instance->lastCallbackNs.store(self.engineNowNs(), std::memory_order_relaxed);
        if (status & kStatusOutputUnderflow) {
            instance->xrunUnderflows.fetch_add(1, std::memory_order_relaxed);
        }
        if (status & kStatusInputOverflow) {
            instance->xrunOverflows.fetch_add(1, std::memory_order_relaxed);
        }
        countStreak(instance->xrunStreak, instance->sustainedXruns, status);

        const std::uint32_t inChannels = instance->inChannels.load(std::memory_order_relaxed);
        const std::uint32_t outChannels = instance->outChannels.load(std::memory_order_relaxed);
        if (output != nullptr && input != nullptr && inChannels != 0 && outChannels != 0) {
            self.processBlock(index, static_cast<const float*>(input), inChannels,
                              static_cast<float*>(output), outChannels, frames);
        }
        recordLoad(*instance, start, frames);
    } catch (...) {
        self.silenceBlock(index, static_cast<float*>(output), frames);
    }
    return 0;
}

// The capture half of a split pair: it only feeds the ring. Its activity stamp and its streak are
// separate from those of splitOutput, so a healthy output stream can't hide a stalled or failing
// input. Both halves raise the same `sustainedXruns`.
int EngineCallbacks::splitInput(void*, void* input, unsigned int frames, double,
                                unsigned int status, void* userData) noexcept {
    const auto* target = static_cast<const CallbackTarget*>(userData);
    const EngineCallbacks& self = *target->callbacks;
    try {
        EngineInstance* instance = self.instanceAt(target->index);
        if (instance == nullptr) return 0;
        self.elevateOnce(*instance, kSplitInput);
        const std::int64_t now = self.engineNowNs();
        instance->lastInputCallbackNs.store(now, std::memory_order_relaxed);
        // An input-only stream reports overflows; any other bit the API sets is an xrun too.
        if (status & kStatusInputOverflow) {
            instance->xrunOverflows.fetch_add(1, std::memory_order_relaxed);
        }
        if (status & kStatusOutputUnderflow) {
            instance->xrunUnderflows.fetch_add(1, std::memory_order_relaxed);
        }
        countStreak(instance->xrunStreakIn, instance->sustainedXruns, status);
        if (instance->ring != nullptr && input != nullptr && frames != 0) {
            pushInput(*instance, static_cast<const float*>(input), frames, self.bridgeNowNs(now));
        }
    } catch (...) {
        // Looked up again because the pointer from the try block is out of scope here. There is no
        // output buffer to silence, so the lost block is only counted.
        if (EngineInstance* instance = self.instanceAt(target->index)) {
            instance->silencedBlocks.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return 0;
}

// The playback half of a split pair, and the one that runs the chain: pullOutput puts the block
// into `outputScratch`, and the chain writes its result from there to the device buffer.
int EngineCallbacks::splitOutput(void* output, void*, unsigned int frames, double,
                                 unsigned int status, void* userData) noexcept {
    const auto* target = static_cast<const CallbackTarget*>(userData);
    const EngineCallbacks& self = *target->callbacks;
    const std::uint32_t index = target->index;
    try {
        EngineInstance* instance = self.instanceAt(index);
        if (instance == nullptr || output == nullptr) return 0;
        self.elevateOnce(*instance, kSplitOutput);
        const std::uint32_t outChannels = instance->outChannels.load(std::memory_order_relaxed);
        if (outChannels == 0) return 0;
        const std::int64_t now = self.engineNowNs();
        instance->lastCallbackNs.store(now, std::memory_order_relaxed);
        if (status & kStatusOutputUnderflow) {
            instance->xrunUnderflows.fetch_add(1, std::memory_order_relaxed);
        }
        if (status & kStatusInputOverflow) {
            instance->xrunOverflows.fetch_add(1, std::memory_order_relaxed);
        }
        countStreak(instance->xrunStreak, instance->sustainedXruns, status);
        float* out = static_cast<float*>(output);
        // Without a ring there is nothing to play, and a block above the limit must not reach the
        // scratch buffer. Either case plays silence and counts as an underflow.
        if (instance->ring == nullptr || frames > kLargestBlockFrames) {
            std::memset(out, 0, sizeof(float) * frames * outChannels);
            instance->xrunUnderflows.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        // While the bridge primes it writes the silence itself.
        if (!pullOutput(*instance, frames, out, outChannels, self.bridgeNowNs(now))) return 0;
        // The scratch block is handed on as 2 channels, whatever number the output device has.
        self.processBlock(index, instance->outputScratch.data(), 2, out, outChannels, frames);
        recordLoad(*instance, now, frames);
    } catch (...) {
        self.silenceBlock(index, static_cast<float*>(output), frames);
    }
    return 0;
}

}  // namespace vantorell::hushwarden
