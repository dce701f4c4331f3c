// Loading an instance's DeepFilterNet model when its streams open.
//
// Finds modelDir + "/" + model + ".tar.gz", creates an engine handle from it, measures the
// engine's algorithmic delay as the energy centroid of its impulse response, then hands a
// second, fresh handle (no measurement signal in its history) to the chain, which primes its
// framing buffers so that the processed and the untreated signal stay aligned. Any failure
// leaves the denoiser stage passing audio through; none fails the open.
//
// The archive is checked once per load (DfEngineFactory::archiveProblem), not per handle.
// createDenoiser, the slow part, touches no chain: the engine runs it holding only its
// instance mutex, then attaches the handle under its configuration mutex. loadDenoiser does
// both on the calling thread. Either runs while the instance's streams are not started.
// Logs on "hushwarden.engine".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chain/InstanceConfig.h"

namespace vantorell::hushwarden {

class DfEngine;
class DfEngineFactory;
class ProcessingChain;

// A handle ready for the chain: created with config.attenLim, given config.postFilterBeta, no
// signal in its history; null when the model is missing or does not load (logged).
struct LoadedDenoiser {
    std::unique_ptr<DfEngine> engine;
    std::uint32_t delaySamples = 0;
    std::string model;  // config.model when `engine` is set
};
LoadedDenoiser createDenoiser(DfEngineFactory* factory, std::uint32_t instanceIndex,
                              const InstanceConfig& config, std::uint32_t sampleRate,
                              const std::string& modelDir);

// Loads the model of `config` into `chain`; returns the model name when a handle was
// attached, else an empty text. `factory` may be null (no DeepFilterNet engine available).
std::string loadDenoiser(DfEngineFactory* factory, ProcessingChain& chain,
                         std::uint32_t instanceIndex, const InstanceConfig& config,
                         std::uint32_t sampleRate, std::uint32_t streamFrames,
                         const std::string& modelDir);

// The delay of `engine` in samples: the energy centroid of its response to a unit impulse
// placed at sample 4 * hop of a 40-hop input; 0 when the response carries no energy.
std::uint32_t measureDelaySamples(DfEngine& engine);

}  // namespace vantorell::hushwarden
