// The DeepFilterNet engine as the service sees it: a handle that enhances mono audio one hop
// at a time.
//
// The inference, the model archives and their format are the engine's business. The service
// relies only on this: a fresh handle carries no signal history; the hop size is constant for
// the handle's lifetime; output hop k is the enhanced input, late by an algorithmic delay that
// never changes; the two setters apply to the hops processed after the call.
//
// Threads: create and the delay measurement run on a control thread while no stream of the
// instance runs; during streaming one thread at a time (the denoiser's worker) calls
// processFrame and the setters. Handles are never shared between instances. Destroying the
// object frees the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantorell::hushwarden {

// What one processFrame call gives back. When `ok` is false the engine could not process the
// hop: `out` then holds zeros and `snrDb` means nothing.
struct DfFrameResult {
    bool ok = false;
    float snrDb = 0.0f;  // the engine's local signal-to-noise estimate
};

class DfEngine {
  public:
    virtual ~DfEngine() = default;

    // Hop size in samples; constant for the handle's lifetime.
    virtual std::uint32_t frameLength() const = 0;
    // The sample rate the model was made for, in Hz; 0 when the engine does not know it.
    virtual std::uint32_t modelSampleRateHz() const noexcept = 0;
    // The output's lag behind the input in samples as the model's own framing fixes it (STFT
    // window minus hop, plus the model's look-ahead in hops); empty when the engine cannot tell,
    // and the caller then measures it.
    virtual std::optional<std::uint32_t> framingDelaySamples() const noexcept = 0;
    // Enhances one hop: reads frameLength() samples from `in`, writes as many to `out`. Never
    // throws: a failure comes back as `ok` false with `out` zeroed.
    // REQUIRES: `in` and `out` hold frameLength() samples. // worker thread
    virtual DfFrameResult processFrame(const float* in, float* out) noexcept = 0;
    virtual void setAttenLim(float db) noexcept = 0;          // same thread as processFrame
    virtual void setPostFilterBeta(float beta) noexcept = 0;  // same thread as processFrame
};

// Creates engine handles from model archives.
class DfEngineFactory {
  public:
    virtual ~DfEngineFactory() = default;
    // A handle for the archive at `modelPath` with the given attenuation limit, or nullptr
    // when the archive cannot be loaded. Control thread only.
    virtual std::unique_ptr<DfEngine> create(const std::string& modelPath, float attenLimDb) = 0;

    // A load that creates several handles from one archive checks it once: archiveProblem,
    // then createChecked for each handle. archiveProblem is empty when the archive may reach
    // the engine, else one line saying what is wrong; the default checks nothing.
    // createChecked is create without that check. REQUIRES: archiveProblem(modelPath) was
    // empty in the same load. Control thread only.
    virtual std::string archiveProblem(const std::string& modelPath) {
        (void)modelPath;
        return {};
    }
    virtual std::unique_ptr<DfEngine> createChecked(const std::string& modelPath,
                                                    float attenLimDb) {
        return create(modelPath, attenLimDb);
    }
};

}  // namespace vantorell::hushwarden
