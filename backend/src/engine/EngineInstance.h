// The runtime state of one processing instance: its streams, its chain, and the counters and
// timestamps its callbacks keep.
//
// Created with the engine (or when the instance count grows) and kept across stream re-opens.
// Streams, channel counts and `running` are changed only under the engine's instance mutex;
// `lastError` and `modelLoaded` only under its configuration mutex. Callbacks touch only the
// atomics, the chain and, in split mode, the bridge (each side its own part of it). Counters
// start at 0 and only grow while the object exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/ProcessingChain.h"
#include "engine/AsrcBridge.h"
#include "engine/EngineCallbacks.h"
#include "engine/SampleRing.h"
#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

// One-shot report of an audio thread's elevation, logged later by the monitor thread (the
// audio thread itself never logs). `state` 0 means nothing pending.
struct ElevationReport {
    std::atomic<std::uint32_t> threadId{0};
    std::atomic<std::uint8_t> state{0};
};

// Callback load over some span: mean and worst time of the chain-running callback against its
// block period, in microseconds.
struct LoadFigures {
    std::uint64_t calls = 0;
    double sumUs = 0.0;
    double maxUs = 0.0;
    double periodUs = 0.0;

    double meanUs() const noexcept { return calls > 0 ? sumUs / static_cast<double>(calls) : 0.0; }
    double load() const noexcept { return periodUs > 0.0 ? meanUs() / periodUs : 0.0; }
};

struct EngineInstance {
    EngineInstance() = default;
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;

    std::unique_ptr<AudioDevice> mainStream;   // duplex stream, or output in split mode
    std::unique_ptr<AudioDevice> inputStream;  // capture stream in split mode only
    CallbackTarget mainTarget;
    CallbackTarget inputTarget;
    ProcessingChain chain;

    std::atomic<std::uint32_t> inChannels{0};
    std::atomic<std::uint32_t> outChannels{0};
    std::uint32_t streamFrames = 0;
    std::atomic<bool> running{false};  // written under the instance mutex, read by reports
    bool splitActive = false;
    std::string lastError;    // under the configuration mutex
    std::string modelLoaded;  // under the configuration mutex; empty = pass-through

    std::atomic<std::uint64_t> xrunUnderflows{0};
    std::atomic<std::uint64_t> xrunOverflows{0};
    std::atomic<std::uint32_t> xrunStreak{0};
    std::atomic<std::uint32_t> xrunStreakIn{0};
    std::atomic<bool> sustainedXruns{false};
    std::atomic<std::int64_t> lastCallbackNs{0};
    std::atomic<std::int64_t> lastInputCallbackNs{0};
    std::int64_t lastResyncNs = 0;  // monitor thread only
    bool reopenFailed = false;      // monitor thread only: the last recovery could not reopen
    std::string reopenError;        // monitor thread only: why, as last logged
    // Set by the monitor thread, under the instance mutex, while it retries the reopen of a
    // failed recovery: a failure with the text already logged is then not logged again.
    bool quietRetry = false;
    std::atomic<std::uint32_t> resyncCount{0};
    std::atomic<std::uint32_t> silencedBlocks{0};
    std::uint32_t silencedReported = 0;  // monitor thread only

    ElevationReport elevation[3];  // duplex, split input, split output

    // Processing load: the callback that runs the chain adds each call's duration (steady
    // clock, from entry to return) and keeps the worst; the monitor takes and clears them at
    // every tick.
    // `loadFrames` is the last block length, for the period.
    std::atomic<std::uint64_t> loadSumNs{0};
    std::atomic<std::uint32_t> loadCalls{0};
    std::atomic<std::uint64_t> loadMaxNs{0};
    std::atomic<std::uint32_t> loadFrames{0};
    LoadFigures loadTick;               // monitor thread, under the configuration mutex: last tick
    LoadFigures loadWindow;             // monitor thread: since the last load report line
    std::uint32_t loadWindowTicks = 0;  // monitor thread

    // Split bridge (SplitBridge.h). Built and torn down under the instance mutex while both
    // streams are stopped; in between the input callback only writes the ring and `lastPushNs`,
    // the output callback owns the rest. The ring is 2-channel interleaved.
    std::unique_ptr<SampleRing> ring;
    AsrcBridge asrc;
    std::atomic<bool> asrcOn{false};          // resample on the output side
    std::atomic<bool> priming{false};         // output plays silence until the ring holds enough
    std::uint64_t primeTarget = 0;            // samples; 0 = 6 x output block
    std::atomic<std::int64_t> lastPushNs{0};  // steady clock of the last input block; 0 = none
    double nsToFrames = 0.0;                  // rate x 1e-9
    std::uint32_t inputBlock = 0;             // granted input block, frames
    std::uint32_t rate = 0;                   // Hz
    std::vector<float> outputScratch;         // 16384: the stereo block for processBlock
    std::vector<float> inputScratch;          // 16384: a mono capture block doubled to stereo
};

}  // namespace vantorell::hushwarden
