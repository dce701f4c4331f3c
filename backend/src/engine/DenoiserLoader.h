// Loading an instance's DeepFilterNet model when its streams open.
//
// Finds modelDir + "/" + model + ".tar.gz", creates an engine handle from it, measures the
// engine's algorithmic delay as the energy centroid of its impulse response, then hands a
// second, fresh handle (no measurement signal in its history) to the chain, which primes its
// framing buffers so that the processed and the untreated signal stay aligned. Any failure
// leaves the denoiser stage passing audio through; none fails the open.
//
// Runs on the thread that opens the instance, under the engine's configuration mutex, while
// the instance's streams are not started. Logs on "hushwarden.engine".
#pragma once

#include <cstdint>
#include <string>

#include "chain/InstanceConfig.h"

namespace vantorell::hushwarden {

class DfEngine;
class DfEngineFactory;
class ProcessingChain;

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
