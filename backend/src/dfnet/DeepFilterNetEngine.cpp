/*
 * Drives one runtime state for its whole life: the constructor asks the runtime for the hop size
 * and sizes the input copy from it, and the destructor gives the state back through the same
 * library.
 */
#include "dfnet/DeepFilterNetEngine.h"

#include <algorithm>
#include <cmath>

namespace vantorell::hushwarden {

// Members initialise in declaration order: runtime_ must be set before hop_ is read through it,
// and hop_ before input_ is sized.
DeepFilterNetEngine::DeepFilterNetEngine(std::shared_ptr<const DfRuntimeLibrary> runtime,
                                         DFState* state, const DfModelInfo& model)
    : runtime_(std::move(runtime)),
      state_(state),
      hop_(static_cast<std::uint32_t>(runtime_->api().getFrameLength(state_))),
      model_(model),
      input_(hop_, 0.0f) {}

DeepFilterNetEngine::~DeepFilterNetEngine() {
    runtime_->api().free(state_);
}

std::optional<std::uint32_t> DeepFilterNetEngine::framingDelaySamples() const noexcept {
    if (model_.hopSamples == 0 || model_.hopSamples != hop_) return std::nullopt;
    return model_.delaySamples();
}

DfFrameResult DeepFilterNetEngine::processFrame(const float* in, float* out) noexcept {
    for (std::uint32_t i = 0; i < hop_; ++i) {
        input_[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
    }
    const float snrDb = runtime_->api().processFrame(state_, input_.data(), out);
    for (std::uint32_t i = 0; i < hop_; ++i) {
        if (!std::isfinite(out[i])) {
            // One bad sample discards the whole hop, including the finite samples before it.
            std::fill(out, out + hop_, 0.0f);
            return {false, 0.0f};
        }
    }
    return {true, snrDb};
}

void DeepFilterNetEngine::setAttenLim(float db) noexcept {
    runtime_->api().setAttenLim(state_, db);
}

void DeepFilterNetEngine::setPostFilterBeta(float beta) noexcept {
    runtime_->api().setPostFilterBeta(state_, beta);
}

}  // namespace vantorell::hushwarden
