// The audio-thread side of the engine: the three stream callbacks (the audio API's signature),
// the lock-free table through which they find their instance, and the clocks they stamp with.
//
// A callback stamps its instance's activity on the engine clock, counts xruns (20 xrun calls in
// a row raise `sustainedXruns`), runs the chain (duplex), or moves the block through the split
// bridge (split input and output), and records the chain-running call's load. No exception
// reaches the audio API: the duplex and split output callbacks silence the block and count it
// in `silencedBlocks`; the split input callback only counts it. Everything that needs a log line
// (silenced blocks, the thread elevation) is left in the instance's atomics for the monitor.
//
// Threads: the callbacks, processBlock, instanceAt and the clock reads run on audio threads:
// they take no lock, allocate nothing, log nothing and make no system call besides reading the
// steady clock and the one-time elevation of their thread. publish, the clock setters and
// setRealtime run on any other thread.
// Owns: the instance table (pointers only; the engine owns the instances) and the clocks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/AudioLimits.h"
#include "engine/SteadyClock.h"

namespace vantorell::hushwarden {

class EngineCallbacks;
struct EngineInstance;

// The per-instance callback context, passed to the audio API as the stream's user data: which
// callbacks object, which instance (from 0). Lives in the instance, so it outlasts its stream.
struct CallbackTarget {
    EngineCallbacks* callbacks = nullptr;
    std::uint32_t index = 0;
};

class EngineCallbacks {
  public:
    static constexpr std::uint32_t kXrunStreakLimit = 20;  // xrun calls in a row: sustained

    // A clock in nanoseconds, callable from audio threads (no lock, no allocation).
    using Clock = std::int64_t (*)() noexcept;

    EngineCallbacks() = default;
    EngineCallbacks(const EngineCallbacks&) = delete;
    EngineCallbacks& operator=(const EngineCallbacks&) = delete;

    // Makes `instance` (null: none) what the callbacks of index `index` find. Publication is a
    // release store, so a callback sees a fully built instance or none.
    // REQUIRES: index < kMaxInstances; an instance removed here is destroyed only after its
    // streams are closed (no callback of it still runs).
    void publish(std::uint32_t index, EngineInstance* instance) noexcept {
        slots_[index].store(instance, std::memory_order_release);
    }
    // The instance at `index`, or null (also for an index of kMaxInstances or more).
    // Lock-free. // audio thread
    EngineInstance* instanceAt(std::uint32_t index) const noexcept {
        if (index >= kMaxInstances) return nullptr;
        return slots_[index].load(std::memory_order_acquire);
    }

    // Whether a callback thread raises its own priority (once per kind of callback and thread).
    void setRealtime(bool on) noexcept { realtime_.store(on, std::memory_order_relaxed); }

    // The engine clock: what the callbacks stamp their activity with and the watchdog measures
    // against. The steady clock unless set; null restores that.
    // REQUIRES: no stream runs while it changes (stamps of two clocks would be compared);
    // `clock` never goes back; a time of 0 reads as "no callback yet".
    void setEngineClock(Clock clock) noexcept {
        engineClock_.store(clock != nullptr ? clock : &steadyNowNs, std::memory_order_release);
    }
    // Lock-free. // audio thread
    std::int64_t engineNowNs() const noexcept {
        return engineClock_.load(std::memory_order_acquire)();
    }

    // The clock the split bridge times its blocks with; null (the default) means the steady
    // clock. Any thread; the callbacks take it up at their next block.
    void setBridgeClock(Clock clock) noexcept {
        bridgeClock_.store(clock, std::memory_order_release);
    }

    // One block of instance `index` through its chain; nothing for an unknown index. Throws
    // what the chain throws (the callbacks catch it). // audio thread
    void processBlock(std::uint32_t index, const float* input, std::uint32_t inChannels,
                      float* output, std::uint32_t outChannels, std::uint32_t frames) const;

    // The stream callbacks; `userData` is the stream's CallbackTarget. They return 0 (keep
    // streaming) whatever happens. // audio thread
    static int duplex(void* output, void* input, unsigned int frames, double streamTime,
                      unsigned int status, void* userData) noexcept;
    static int splitInput(void* output, void* input, unsigned int frames, double streamTime,
                          unsigned int status, void* userData) noexcept;
    static int splitOutput(void* output, void* input, unsigned int frames, double streamTime,
                           unsigned int status, void* userData) noexcept;

  private:
    enum Kind { kDuplex = 0, kSplitInput = 1, kSplitOutput = 2 };

    // Raises the calling thread's priority the first time a callback of `kind` runs on it and
    // leaves the result in the instance for the monitor to log. // audio thread
    void elevateOnce(EngineInstance& instance, Kind kind) const noexcept;
    // The bridge clock's time when one is set, else the steady clock's: `engineNs` (the engine
    // clock read by the caller) when the engine clock is the steady clock. // audio thread
    std::int64_t bridgeNowNs(std::int64_t engineNs) const noexcept;
    // The exception path of the duplex and split output callbacks: zeros the block (frames x
    // outChannels, or x 2 before the channels are known) and counts it. // audio thread
    void silenceBlock(std::uint32_t index, float* output, std::uint32_t frames) const noexcept;

    std::array<std::atomic<EngineInstance*>, kMaxInstances> slots_{};
    std::atomic<bool> realtime_{true};
    std::atomic<Clock> engineClock_{&steadyNowNs};
    std::atomic<Clock> bridgeClock_{nullptr};
};

}  // namespace vantorell::hushwarden
