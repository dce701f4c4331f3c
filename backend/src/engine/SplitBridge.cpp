/*
 * Carries audio from a capture callback to a playback callback that run on separate streams,
 * through a ring of stereo samples. Setup sizes the ring and readies the converter; pushInput then
 * fills the ring and stamps the time, and pullOutput holds back silence until enough is buffered,
 * then leaves each block in the instance's output scratch. The callbacks use the ring without a
 * lock, so setup and teardown must run while neither callback can.
 */
#include "engine/SplitBridge.h"

#include <algorithm>
#include <cstring>

#include "Poco/Logger.h"
#include "common/AudioLimits.h"
#include "engine/EngineInstance.h"

namespace vantorell::hushwarden {

namespace {

constexpr std::uint64_t kSmallestRingSamples = 32768;
constexpr std::size_t kScratchSamples = 16384;  // 8192 stereo frames

void silence(float* output, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (output != nullptr) {
        std::memset(output, 0, sizeof(float) * static_cast<std::size_t>(frames) * channels);
    }
}

}  // namespace

// Block sizes are in frames, ring and prime target in samples, two per frame. At an effective rate
// of 48000 with 480-frame blocks on both sides, the pre-buffer is max(1440, 1060) = 1440 frames,
// the target 2880 samples and the latency 30 + 5 + 5 = 40 ms.
BridgeSizes bridgeSizes(std::uint32_t rateHz, std::uint32_t inputBlockFrames,
                        std::uint32_t outputBlockFrames) noexcept {
    const std::uint32_t r = effectiveRateHz(rateHz);
    const std::uint32_t inF = inputBlockFrames;
    const std::uint32_t outF = outputBlockFrames;
    BridgeSizes sizes;
    sizes.preBufferFrames = std::max(3 * outF, outF / 2 + inF / 2 + r / 100 + 100);
    // Four samples per frame is twice the stereo size of the pre-buffer plus one block of each
    // side, so the ring has as much room again above that level. The example above wants 9600 and
    // gets the minimum of 32768; two 4096-frame blocks want 81920 and get 131072.
    const std::uint64_t wanted =
        4 * (static_cast<std::uint64_t>(sizes.preBufferFrames) + inF + outF);
    std::uint64_t capacity = kSmallestRingSamples;
    while (capacity < wanted) capacity *= 2;
    sizes.ringSamples = capacity;
    sizes.primeTargetSamples = 2 * static_cast<std::uint64_t>(sizes.preBufferFrames);
    sizes.latencyMs = (1000.0 * sizes.preBufferFrames + 500.0 * outF + 500.0 * inF) / r;
    return sizes;
}

// Allocates everything the callbacks need, so that they never do. On false the new ring stays in
// place but the three flags below are not set; tearDownBridge drops the ring.
bool setUpBridge(EngineInstance& instance, std::uint32_t index, const std::string& inputName,
                 const std::string& outputName, std::uint32_t rateHz,
                 std::uint32_t inputBlockFrames, std::uint32_t outputBlockFrames) {
    const BridgeSizes sizes = bridgeSizes(rateHz, inputBlockFrames, outputBlockFrames);
    const std::uint32_t r = effectiveRateHz(rateHz);

    instance.ring.reset();
    instance.ring = std::make_unique<SampleRing>(sizes.ringSamples);
    instance.outputScratch.assign(kScratchSamples, 0.0f);
    instance.inputScratch.assign(kScratchSamples, 0.0f);

    instance.primeTarget = sizes.primeTargetSamples;
    // Zero means no push yet, which pullOutput reads as age 0.
    instance.lastPushNs.store(0, std::memory_order_release);
    // Frames per nanosecond: at 48000, 10 ms of age becomes 480 frames.
    instance.nsToFrames = r * 1e-9;
    instance.inputBlock = inputBlockFrames;
    instance.rate = r;

    if (!instance.asrc.setUp(r, inputBlockFrames, outputBlockFrames, sizes.primeTargetSamples)) {
        return false;
    }

    instance.priming.store(true, std::memory_order_release);
    instance.asrcOn.store(true, std::memory_order_release);
    instance.splitActive = true;

    Poco::Logger::get("hushwarden.engine")
        .information(
            "HushwardenEngine: instance %u SPLIT -- '%s' -> ASRC -> '%s' (in %u / out %u frames, "
            "about %.1f ms between the cards, pre-buffer %u frames, ring %z samples)",
            index + 1, inputName, outputName, inputBlockFrames, outputBlockFrames, sizes.latencyMs,
            sizes.preBufferFrames, static_cast<std::size_t>(sizes.ringSamples));
    return true;
}

void tearDownBridge(EngineInstance& instance) noexcept {
    instance.asrc.tearDown();
    instance.ring.reset();
    instance.asrcOn.store(false, std::memory_order_release);
    instance.priming.store(false, std::memory_order_release);
    instance.splitActive = false;
    instance.primeTarget = 0;
    instance.lastPushNs.store(0, std::memory_order_release);
    instance.xrunStreakIn.store(0, std::memory_order_relaxed);
}

void pushInput(EngineInstance& instance, const float* input, std::uint32_t frames,
               std::int64_t nowNs) noexcept {
    SampleRing* ring = instance.ring.get();
    if (ring == nullptr || input == nullptr) return;
    // An oversized block is dropped whole and counted once, without a new time stamp. The mono
    // path relies on this bound, since the scratch holds 8192 stereo frames.
    if (frames > kLargestBlockFrames) {
        instance.xrunOverflows.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const float* stereo = input;
    // Mono is doubled to left and right because the ring is always read as stereo; any other
    // channel count is taken as interleaved stereo already.
    if (instance.inChannels.load(std::memory_order_relaxed) == 1) {
        float* doubled = instance.inputScratch.data();
        for (std::uint32_t i = 0; i < frames; ++i) {
            doubled[2 * i] = input[i];
            doubled[2 * i + 1] = input[i];
        }
        stereo = doubled;
    }
    const std::uint64_t wanted = 2 * static_cast<std::uint64_t>(frames);
    // A full ring keeps its older samples and loses the tail of this block; however much is lost,
    // it counts as one overflow.
    if (ring->write(stereo, wanted) < wanted) {
        instance.xrunOverflows.fetch_add(1, std::memory_order_relaxed);
    }
    instance.lastPushNs.store(nowNs, std::memory_order_release);
}

// On true the block is in outputScratch as stereo and `output` is untouched, so the caller still
// has to fill it. On false `output`, if not null, is already silent.
bool pullOutput(EngineInstance& instance, std::uint32_t frames, float* output,
                std::uint32_t outChannels, std::int64_t nowNs) noexcept {
    SampleRing* ring = instance.ring.get();
    if (ring == nullptr || frames > kLargestBlockFrames) {
        silence(output, frames, outChannels);
        return false;
    }

    const std::int64_t lastPush = instance.lastPushNs.load(std::memory_order_acquire);
    // Frames the capture card should have delivered since the last push. The input callback may
    // stamp a time later than this call's nowNs, hence the comparison that gives 0 instead of a
    // negative age.
    const double age = lastPush > 0 && nowNs > lastPush
                           ? static_cast<double>(nowNs - lastPush) * instance.nsToFrames
                           : 0.0;
    // Without a stored target, six samples per frame stand for three stereo output blocks.
    const std::uint64_t target =
        instance.primeTarget != 0 ? instance.primeTarget : 6 * static_cast<std::uint64_t>(frames);

    if (instance.priming.load(std::memory_order_relaxed)) {
        const std::uint64_t available = ring->fill();
        if (available < (target & ~std::uint64_t{1})) {
            silence(output, frames, outChannels);
            return false;
        }
        const double ageLimit = std::max(0.1 * instance.rate, 2.0 * instance.inputBlock);
        const double a = std::clamp(age, 0.0, ageLimit);
        // Fill alone depends on when in the capture period it is read, so the age is added. With
        // 480-frame blocks at 48000 this needs 1540 frames: a fill of 1440 passes once the last
        // push is 100 frames old, about 2.1 ms. The age is capped at 4800 frames here, so a
        // stalled input cannot add more.
        const double needed =
            static_cast<double>(instance.inputBlock) + instance.rate / 100 + frames + 100;
        if (static_cast<double>(available / 2) + a < needed) {
            silence(output, frames, outChannels);
            return false;
        }
        // Priming ends once per setup; a later underflow does not bring it back here.
        instance.priming.store(false, std::memory_order_relaxed);
    }

    float* scratch = instance.outputScratch.data();
    if (instance.asrcOn.load(std::memory_order_acquire) && instance.asrc.hasConverter()) {
        // A short pull counts as one underflow and still returns true.
        if (instance.asrc.pull(*ring, scratch, frames, age) < frames) {
            instance.xrunUnderflows.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        const std::uint64_t wanted = 2 * static_cast<std::uint64_t>(frames);
        const std::uint64_t got = ring->read(scratch, wanted);
        if (got < wanted) {
            // The scratch still holds the previous block, so the missing part is cleared to keep
            // old audio from repeating.
            std::memset(scratch + got, 0, (wanted - got) * sizeof(float));
            instance.xrunUnderflows.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return true;
}

}  // namespace vantorell::hushwarden
