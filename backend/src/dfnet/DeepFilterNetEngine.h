// One DeepFilterNet handle of the official runtime behind the service's engine interface.
//
// processFrame hands the hop to df_process_frame after replacing every NaN or infinite sample
// with 0: the runtime's state never recovers from one such sample (all later output would be
// NaN), so a single bad sample from upstream would otherwise silence the instance until it is
// reopened. The runtime itself allocates memory while it processes a frame; nothing else here
// does.
//
// Threads: constructed and destroyed on a control thread; frameLength from any thread;
// processFrame and the two setters on the one thread that runs the instance's audio (or the
// control thread while no stream runs), never concurrently. // audio thread
// Owns the runtime state (freed with df_free) and keeps the runtime library loaded.
// REQUIRES: `state` comes from df_create of `runtime` and is owned by nobody else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dfnet/DfEngine.h"
#include "dfnet/DfRuntimeLibrary.h"

namespace vantorell::hushwarden {

class DeepFilterNetEngine final : public DfEngine {
  public:
    DeepFilterNetEngine(std::shared_ptr<const DfRuntimeLibrary> runtime, DFState* state);
    ~DeepFilterNetEngine() override;
    DeepFilterNetEngine(const DeepFilterNetEngine&) = delete;
    DeepFilterNetEngine& operator=(const DeepFilterNetEngine&) = delete;

    std::uint32_t frameLength() const override { return hop_; }
    // REQUIRES: `in` and `out` hold frameLength() samples. // audio thread
    float processFrame(const float* in, float* out) noexcept override;
    void setAttenLim(float db) noexcept override;          // audio thread while streaming
    void setPostFilterBeta(float beta) noexcept override;  // audio thread while streaming

  private:
    std::shared_ptr<const DfRuntimeLibrary> runtime_;
    DFState* state_;
    std::uint32_t hop_;
    std::vector<float> input_;  // hop samples: the cleaned copy handed to the runtime
};

}  // namespace vantorell::hushwarden
