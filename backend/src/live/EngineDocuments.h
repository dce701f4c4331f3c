// The browser documents of the engine's state: each report and event of the engine
// (engine/EngineState.h) written as its live-channel document, compact JSON with the members
// in ascending key order. The numbers are written as the engine reports them, apart from the
// callback load figures, which the meter tick rounds (0.1 us, and 0.001 for the load share).
//
// Pure functions; any thread.
// REQUIRES: nothing.
#pragma once

#include <optional>
#include <string>

#include "engine/EngineState.h"

namespace vantorell::hushwarden {

std::string toJson(const ParamsSnapshot& snapshot);  // "hushwarden.params"
std::string toJson(const DevicesList& devices);      // "hushwarden.devices.list"
// "hushwarden.chain.order"; a failure while writing gives the document with no lanes.
std::string toJson(const ChainOrder& order);
// One instance's nine stage objects; "{}" for no record.
std::string toJson(const std::optional<PresetParams>& params);
std::string toJson(const MetersTick& tick);      // "hushwarden.meters.tick"
std::string toJson(const DeviceResult& result);  // "hushwarden.device.result"
std::string toJson(const ApiResult& result);     // "hushwarden.api.result"
// Whichever document `event` holds.
std::string toJson(const EngineEvent& event);

}  // namespace vantorell::hushwarden
