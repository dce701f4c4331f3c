// One DeepFilterNet handle of the official runtime behind the service's engine interface.
//
// processFrame hands the hop to df_process_frame after replacing every NaN or infinite sample
// with 0: the runtime's state never recovers from one such sample (all later output would be
// NaN), so a single bad sample from upstream would otherwise silence the instance until it is
// reopened. An output with a NaN or infinite sample is reported as a failed frame and zeroed.
// The runtime itself allocates memory while it processes a frame (some 2500 times), which is
// why the denoiser stage calls it from its worker thread, never from the audio callback.
//
// Threads: constructed and destroyed on a control thread; frameLength from any thread;
// processFrame and the two setters on one thread at a time (the denoiser's worker, or the
// control thread while no stream runs).
// Owns the runtime state (freed with df_free) and keeps the runtime library loaded.
// REQUIRES: `state` comes from df_create of `runtime` and is owned by nobody else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dfnet/DfEngine.h"
#include "dfnet/DfModelArchive.h"
#include "dfnet/DfRuntimeLibrary.h"

namespace vantorell::hushwarden {

class DeepFilterNetEngine final : public DfEngine {
  public:
    // `model` is what the archive's config.ini says (zeros when unknown).
    DeepFilterNetEngine(std::shared_ptr<const DfRuntimeLibrary> runtime, DFState* state,
                        const DfModelInfo& model = {});
    ~DeepFilterNetEngine() override;
    DeepFilterNetEngine(const DeepFilterNetEngine&) = delete;
    DeepFilterNetEngine& operator=(const DeepFilterNetEngine&) = delete;

    std::uint32_t frameLength() const override { return hop_; }
    std::uint32_t modelSampleRateHz() const noexcept override { return model_.sampleRateHz; }
    // From the archive's framing when its hop matches the runtime's; empty otherwise.
    std::optional<std::uint32_t> framingDelaySamples() const noexcept override;
    // REQUIRES: `in` and `out` hold frameLength() samples. // worker thread
    DfFrameResult processFrame(const float* in, float* out) noexcept override;
    void setAttenLim(float db) noexcept override;
    void setPostFilterBeta(float beta) noexcept override;

  private:
    std::shared_ptr<const DfRuntimeLibrary> runtime_;
    DFState* state_;
    std::uint32_t hop_;
    DfModelInfo model_;
    std::vector<float> input_;  // hop samples: the cleaned copy handed to the runtime
};

}  // namespace vantorell::hushwarden
