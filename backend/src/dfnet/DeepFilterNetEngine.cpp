#include "dfnet/DeepFilterNetEngine.h"

#include <cmath>

namespace vantorell::hushwarden {

DeepFilterNetEngine::DeepFilterNetEngine(std::shared_ptr<const DfRuntimeLibrary> runtime,
                                         DFState* state)
    : runtime_(std::move(runtime)),
      state_(state),
      hop_(static_cast<std::uint32_t>(runtime_->api().getFrameLength(state_))),
      input_(hop_, 0.0f) {}

DeepFilterNetEngine::~DeepFilterNetEngine() {
    runtime_->api().free(state_);
}

float DeepFilterNetEngine::processFrame(const float* in, float* out) noexcept {
    for (std::uint32_t i = 0; i < hop_; ++i) {
        input_[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
    }
    return runtime_->api().processFrame(state_, input_.data(), out);
}

void DeepFilterNetEngine::setAttenLim(float db) noexcept {
    runtime_->api().setAttenLim(state_, db);
}

void DeepFilterNetEngine::setPostFilterBeta(float beta) noexcept {
    runtime_->api().setPostFilterBeta(state_, beta);
}

}  // namespace vantorell::hushwarden
