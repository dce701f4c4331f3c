#include "chain/DenoiserStage.h"

#include <algorithm>
#include <numeric>

#include "dfnet/DfEngine.h"

namespace vantorell::hushwarden {

DenoiserStage::DenoiserStage() = default;
DenoiserStage::~DenoiserStage() = default;

std::uint32_t DenoiserStage::framingSlackSamples(std::uint32_t hopSamples,
                                                 std::uint32_t streamFrames) noexcept {
    if (hopSamples == 0 || streamFrames == 0) {
        return 0;
    }
    return hopSamples - std::gcd(streamFrames, hopSamples);
}

void DenoiserStage::attach(std::unique_ptr<DfEngine> engine, std::uint32_t delaySamples,
                           std::uint32_t streamFrames) {
    detach();
    if (engine == nullptr || engine->frameLength() == 0) {
        return;  // a hop of 0 could never be framed: run as pass-through
    }
    hop_ = engine->frameLength();
    input_.allocate(kFifoCapacitySamples);
    wet_.allocate(kFifoCapacitySamples);
    dry_.allocate(kFifoCapacitySamples);
    const std::size_t slack = framingSlackSamples(hop_, streamFrames);
    // A pre-roll of the capacity or more leaves exactly a full ring of zeros.
    wet_.pushZeros(slack);
    dry_.pushZeros(slack + delaySamples);
    frameIn_.assign(hop_, 0.0f);
    frameOut_.assign(hop_, 0.0f);
    lastSnrDb_.store(0.0f, std::memory_order_release);

    betaHanded_ = postFilterBeta();
    attenLimHanded_ = attenLimDb();
    engine_ = std::move(engine);
}

void DenoiserStage::detach() {
    engine_.reset();
    hop_ = 0;
    input_.release();
    wet_.release();
    dry_.release();
    std::vector<float>().swap(frameIn_);
    std::vector<float>().swap(frameOut_);
    attenLimHanded_ = kNotHanded;
    betaHanded_ = kNotHanded;
}

void DenoiserStage::process(const float* x, float* y, std::uint32_t frames) {
    if (engine_ == nullptr || !enabled()) {
        return;
    }
    const float m = mix();
    const float attenLimDbNow = attenLimDb();
    const float betaNow = postFilterBeta();

    input_.push(x, frames);
    dry_.push(x, frames);
    while (input_.size() >= hop_) {
        input_.pop(frameIn_.data(), hop_);
        const float snrDb = engine_->processFrame(frameIn_.data(), frameOut_.data());
        lastSnrDb_.store(snrDb, std::memory_order_release);
        wet_.push(frameOut_.data(), hop_);
    }

    const std::size_t n = std::min({wet_.size(), dry_.size(), static_cast<std::size_t>(frames)});
    float* tail = y + (frames - n);
    const float dryShare = 1.0f - m;
    for (std::size_t j = 0; j < n; ++j) {
        const float wet = wet_.pop();
        const float dry = dry_.pop();
        tail[j] = m * wet + dryShare * dry;
    }

    if (attenLimDbNow != attenLimHanded_) {
        engine_->setAttenLim(attenLimDbNow);
        attenLimHanded_ = attenLimDbNow;
    }
    if (betaNow != betaHanded_) {
        engine_->setPostFilterBeta(betaNow);
        betaHanded_ = betaNow;
    }
}

}  // namespace vantorell::hushwarden
