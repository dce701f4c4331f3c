// The engine's state as plain values: what its report operations return and what it hands to
// the broadcast sink. The engine speaks only in these; the live channel writes them as the
// browser's documents (live/EngineDocuments.h), one document per struct, named alike.
//
// Copies, taken under the engine's locks and owned by the caller; any thread.
// REQUIRES: nothing.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "chain/InstanceConfig.h"
#include "chain/MeterReadout.h"
#include "engine/EngineInstance.h"

namespace vantorell::hushwarden {

// One instance's parameter record: the nine stages of its settings, and whether its chain
// holds a denoiser engine (the denoiser stage reports it as "libdf_loaded").
struct PresetParams {
    InstanceConfig config;
    bool denoiserLoaded = false;
};

// The parameter snapshot: engine settings and, per instance, its devices, status and stages.
struct ParamsSnapshot {
    struct Lane {
        std::string deviceIn;
        std::string deviceOut;
        bool running = false;
        std::string error;
        std::uint32_t inChannels = 0;
        std::uint32_t outChannels = 0;
        std::string model;
        std::string modelLoaded;  // empty = pass-through
        bool bypassed = false;
        PresetParams params;
    };
    std::string modelDir;
    std::uint32_t sampleRate = 0;
    std::uint32_t instances = 0;  // the configured count
    std::uint32_t maxInstances = 0;
    bool exclusive = false;
    std::string api;
    bool libdfBuilt = true;
    std::vector<Lane> lanes;  // one per instance that exists
};

// One audio device the current API offers.
struct DeviceInfo {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    std::uint32_t currentSampleRate = 0;
};

// The device settings of every instance with their stream status, and the devices to choose
// from.
struct DevicesList {
    struct Lane {
        std::uint32_t instance = 0;  // from 1
        std::string input;
        std::string output;
        bool running = false;
        std::string error;
        std::uint32_t streamFrames = 0;
        std::uint64_t xrunUnderflows = 0;
        std::uint64_t xrunOverflows = 0;
        std::uint32_t resyncCount = 0;
        bool asrcActive = false;
        double asrcDriftPpm = 0.0;  // 0 when the bridge is not active
        double asrcFillPct = 0.0;
    };
    std::string api;
    std::uint32_t bufferFrames = 0;
    std::string asrcMode;
    bool asrcAvailable = true;
    std::vector<Lane> lanes;
    std::vector<std::string> availableApis;
    std::vector<DeviceInfo> inputs;   // devices with input channels
    std::vector<DeviceInfo> outputs;  // devices with output channels
};

// The stage order of every instance, with the fixed head and tail and the default order.
struct ChainOrder {
    std::vector<std::string> defaults;
    std::vector<std::string> head;
    std::vector<std::string> tail;
    std::uint32_t instances = 0;
    std::vector<std::vector<std::string>> lanes;  // per instance, the effective nine names
};

// The live meters of every instance at one 50 ms tick.
struct MetersTick {
    struct Lane {
        bool running = false;
        std::uint32_t inChannels = 0;
        std::uint32_t outChannels = 0;
        bool asrcActive = false;
        double asrcDriftPpm = 0.0;  // 0 when the bridge is not active
        double asrcFillPct = 0.0;
        MeterReadout meters;
        LoadFigures load;  // callback load since the last tick
        std::uint64_t dfLateFrames = 0;
    };
    std::uint32_t sampleRate = 0;
    bool exclusive = false;
    std::vector<Lane> lanes;  // one per instance that exists
};

// The outcome of a device choice.
struct DeviceResult {
    std::uint32_t instance = 0;  // from 1
    std::string side;            // "input" or "output"
    std::string name;
    bool ok = true;
    std::string error;  // empty when ok
};

// The outcome of an audio API switch.
struct ApiResult {
    std::string api;
    bool ok = true;
};

// What the engine hands to its broadcast sink.
using EngineEvent = std::variant<MetersTick, ParamsSnapshot, DevicesList, DeviceResult, ApiResult>;

}  // namespace vantorell::hushwarden
