// One DeepFilterNet3 handle computed by the service itself: STFT, features, the network
// (DfNetwork), band gains, deep filter, post-filter, attenuation limit and overlap-add
// synthesis, frame by frame as the official runtime does, on the shared weights of one model.
//
// What it keeps from the runtime's behaviour, so that both give the same audio:
// - the gains are applied to the spectrum convLookahead hops back and the deep filter to the
//   dfOrder newest noisy spectra, so the output lags the input by fftSize - hop plus the
//   look-ahead in hops;
// - the local SNR picks the stages: below -15 dB a zero mask, above 35 dB no processing, else
//   both stages; a hop whose mean square is below 1e-7 or whose SNR left the gains out counts
//   towards silence, a hop with gains applied (or a loud one) starts the count again, and past
//   five in a row the output is silence;
// - an attenuation limit of 100 dB or more means none; below 0.01 dB the input passes unchanged;
// - the post-filter runs when beta is above 0 and only in hops where the gains were applied.
// A NaN or infinite input sample is read as 0; a non-finite output fails the hop.
//
// processFrame allocates nothing, takes no lock and makes no system call: every buffer is made
// in the constructor.
//
// Threads: constructed on a control thread; processFrame and the setters on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dfnet/DfEngine.h"
#include "dfnet/DfNetwork.h"
#include "dfnet/DfStft.h"
#include "dfnet/NativeDfModel.h"

namespace vantorell::hushwarden {

class NativeDfEngine final : public DfEngine {
  public:
    // REQUIRES: `model` is not null.
    NativeDfEngine(std::shared_ptr<const NativeDfModel> model, float attenLimDb);
    NativeDfEngine(const NativeDfEngine&) = delete;
    NativeDfEngine& operator=(const NativeDfEngine&) = delete;

    std::uint32_t frameLength() const override { return model_->info.hopSamples; }
    std::uint32_t modelSampleRateHz() const noexcept override { return model_->info.sampleRateHz; }
    std::optional<std::uint32_t> framingDelaySamples() const noexcept override {
        return model_->info.delaySamples();
    }
    // REQUIRES: `in` and `out` hold frameLength() samples. // audio or worker thread
    DfFrameResult processFrame(const float* in, float* out) noexcept override;
    void setAttenLim(float db) noexcept override;
    void setPostFilterBeta(float beta) noexcept override;

  private:
    // The last `size` spectra, oldest first.
    struct SpectrumRing {
        std::vector<float> data;
        std::vector<const float*> order;
        std::uint32_t size = 0, bins = 0, head = 0;
        void init(std::uint32_t count, std::uint32_t nbBins);
        float* push(const float* spectrum) noexcept;  // returns the stored copy
        float* at(std::uint32_t k) noexcept;          // k = 0: oldest
        const float* const* all() noexcept;
    };

    std::shared_ptr<const NativeDfModel> model_;
    DfStft stft_;
    DfNetwork network_;
    std::uint32_t hop_, bins_, nbErb_, nbDf_;
    SpectrumRing noisy_, enhanced_;
    std::vector<float> input_, spec_, out_, erbState_, unitState_, featErb_, featSpec_, gains_,
        coefs_;
    float attenLimLin_ = 0.0f;  // 0: no limit
    bool passThrough_ = false;  // attenuation limit below 0.01 dB
    float postFilterBeta_ = 0.0f;
    unsigned skipCounter_ = 0;
};

}  // namespace vantorell::hushwarden
