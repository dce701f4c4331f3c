// Loading an instance's DeepFilterNet model when its streams open.
//
// Finds modelDir + "/" + model + ".tar.gz" and creates an engine handle from it. A model made
// for another sample rate than the stream's is refused (error line, refusal text for the
// instance). The engine's delay comes from the model's own framing when the engine knows it
// (the handle is then still fresh and goes to the chain); otherwise it is measured by
// cross-correlating a broadband probe with the engine's output, and a second, fresh handle
// (no probe in its history) goes to the chain, which primes its buffers so that the processed
// and the untreated signal stay aligned. Any failure leaves the denoiser stage passing audio
// through; none fails the open.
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
// signal in its history; null when the model is missing or does not load (logged), or when
// `factory` is null (no DeepFilterNet engine available; not logged here, the host reports it
// once at start).
struct LoadedDenoiser {
    std::unique_ptr<DfEngine> engine;
    std::uint32_t delaySamples = 0;
    std::string model;    // config.model when `engine` is set
    std::string refusal;  // why the model was refused for the stream's rate; empty otherwise
};
LoadedDenoiser createDenoiser(DfEngineFactory* factory, std::uint32_t instanceIndex,
                              const InstanceConfig& config, std::uint32_t sampleRate,
                              const std::string& modelDir);

// Logs the path latency of `chain`'s denoiser after a handle was attached.
void logDenoiserLatency(std::uint32_t instanceIndex, const ProcessingChain& chain,
                        std::uint32_t sampleRate, std::uint32_t streamFrames);

// Loads the model of `config` into `chain`; returns the model name when a handle was
// attached, else an empty text. `factory` may be null (no DeepFilterNet engine available:
// pass-through without a log line).
// When a model is refused for its sample rate, `refusal` (if given) receives one line saying
// why, for the instance's error text; otherwise it is left empty.
std::string loadDenoiser(DfEngineFactory* factory, ProcessingChain& chain,
                         std::uint32_t instanceIndex, const InstanceConfig& config,
                         std::uint32_t sampleRate, std::uint32_t streamFrames,
                         const std::string& modelDir, std::string* refusal = nullptr);

// The delay of `engine` in samples: the lag, from 0 to 32 hops, at which a 40-hop broadband
// probe (a linear chirp) correlates best with the engine's output; 0 when the output carries
// no energy. Feeds the engine, so the handle is no longer fresh afterwards.
std::uint32_t measureDelaySamples(DfEngine& engine);

}  // namespace vantorell::hushwarden
