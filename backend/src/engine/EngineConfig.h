// The engine-wide audio settings and the list of instance settings the engine is built with.
//
// A plain value. The host builds one from the configuration file before it constructs the
// engine; the engine then keeps its own copy under its configuration mutex and writes every
// later change into it.
// REQUIRES: instances holds 1 to 8 entries when handed to the engine (the engine cuts a longer
// list to 8 and gives an empty one a default entry).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/InstanceConfig.h"
#include "common/AudioLimits.h"

namespace vantorell::hushwarden {

struct EngineConfig {
    std::string api = "wasapi";  // host API name, stored lower-cased ("wasapi", "asio")
    uint32_t sampleRate = kDefaultSampleRateHz;  // Hz, requested for every stream
    uint32_t bufferFrames =
        kDefaultBufferFrames;       // frames per callback requested from the audio layer
    bool exclusive = false;         // ask for exclusive device use
    bool realtime = true;           // raise the audio threads' priority
    std::string asrcMode = "auto";  // "auto", "on" or "off": when to bridge split devices
    std::string modelDir;           // folder holding the model archives; set by the host
    std::vector<InstanceConfig> instances = std::vector<InstanceConfig>(1);

    bool operator==(const EngineConfig&) const = default;
};

}  // namespace vantorell::hushwarden
