// The state the engine's units share (HushwardenEngine, EngineControl, the state reports), and
// the two locks that guard it.
//
// Lock order, everywhere: instanceMutex before configMutex; never the other way round, and
// never a broadcast sink called with either held. The engine's start and stop take its
// lifecycle mutex (HushwardenEngine.h) before both.
//  - instanceMutex serialises every stream open and close and guards the instances' stream
//    members and channel counts (EngineInstance.h);
//  - configMutex guards `config`, `broadcast`, `parkedConfigs`, the instances' `lastError` and
//    `modelLoaded`, and the chains' parameter updates;
//  - the instance list changes only with both held, so holding either one keeps every
//    instance alive. The audio threads find the instances without a lock, through
//    EngineCallbacks::instanceAt.
// Owned by HushwardenEngine for its whole life; a plain record with no behaviour of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "chain/InstanceConfig.h"
#include "engine/EngineConfig.h"
#include "engine/EngineInstance.h"
#include "engine/EngineState.h"

namespace vantorell::hushwarden {

struct EngineCore {
    mutable std::mutex instanceMutex;
    std::vector<std::unique_ptr<EngineInstance>> instances;  // one per configuration entry

    mutable std::mutex configMutex;
    EngineConfig config;
    std::function<void(EngineEvent)> broadcast;             // queues on the sender; null: no sink
    std::map<std::uint32_t, InstanceConfig> parkedConfigs;  // settings of removed instances
};

}  // namespace vantorell::hushwarden
