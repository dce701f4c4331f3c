// The runtime state of one processing instance: its streams, its chain, and the counters and
// timestamps its callbacks keep.
//
// Created with the engine (or when the instance count grows) and kept across stream re-opens.
// Streams, channel counts and `running` are changed only under the engine's instance mutex;
// `lastError` and `modelLoaded` only under its configuration mutex. Callbacks touch only the
// atomics and the chain. Counters start at 0 and only grow while the object exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "chain/ProcessingChain.h"
#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

class HushwardenEngine;

// User data of a stream callback: which engine, which instance.
struct CallbackTarget {
    HushwardenEngine* engine = nullptr;
    std::uint32_t index = 0;
};

// One-shot report of an audio thread's elevation, logged later by the monitor thread (the
// audio thread itself never logs). `state` 0 means nothing pending.
struct ElevationReport {
    std::atomic<std::uint32_t> threadId{0};
    std::atomic<std::uint8_t> state{0};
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
    std::atomic<std::uint32_t> resyncCount{0};
    std::atomic<std::uint32_t> silencedBlocks{0};
    std::uint32_t silencedReported = 0;  // monitor thread only

    ElevationReport elevation[3];  // duplex, split input, split output
};

}  // namespace vantorell::hushwarden
