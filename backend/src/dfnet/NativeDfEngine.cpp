/*
 * Turns each hop of noisy audio into one hop of output. A hop is checked for quiet, transformed
 * and stored in two spectrum rings; its features go through the network's encoder, whose SNR
 * estimate decides which decoders run, and the resulting spectrum is transformed back. The rings,
 * the feature normalisation, the STFT overlap and the quiet counter carry over between calls, so
 * hops have to arrive in order. A hop silenced for quiet changes only the input buffer and the
 * counter.
 */
#include "dfnet/NativeDfEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dfnet/DfSpectral.h"

namespace vantorell::hushwarden {

namespace {

// The local-SNR thresholds that choose the stages, in dB.
constexpr float kMinDbThresh = -15.0f;
constexpr float kMaxDbErbThresh = 35.0f;
constexpr float kMaxDbDfThresh = 35.0f;
// More than this many quiet (or gain-less) hops in a row give silence.
constexpr unsigned kSkipHops = 5;
constexpr float kQuietMeanSquare = 1e-7f;

}  // namespace

// `count` has to be at least 1, because push and at take their indices modulo `size`. The zero
// fill makes the first hops see silence as their history.
void NativeDfEngine::SpectrumRing::init(std::uint32_t count, std::uint32_t nbBins) {
    size = count;
    bins = nbBins;
    head = 0;
    data.assign(static_cast<std::size_t>(count) * 2 * nbBins, 0.0f);
    order.assign(count, nullptr);
}

float* NativeDfEngine::SpectrumRing::push(const float* spectrum) noexcept {
    float* slot = data.data() + static_cast<std::size_t>(head) * 2 * bins;
    std::memcpy(slot, spectrum, 2 * bins * sizeof(float));
    // `head` now names the oldest slot, the one the next push overwrites.
    head = (head + 1) % size;
    return slot;
}

float* NativeDfEngine::SpectrumRing::at(std::uint32_t k) noexcept {
    // With `size` 5 and `head` 2, k = 0 gives slot 2 and k = 4 gives slot 1, the newest.
    return data.data() + static_cast<std::size_t>((head + k) % size) * 2 * bins;
}

const float* const* NativeDfEngine::SpectrumRing::all() noexcept {
    for (std::uint32_t k = 0; k < size; ++k) order[k] = at(k);
    return order.data();
}

NativeDfEngine::NativeDfEngine(std::shared_ptr<const NativeDfModel> model, float attenLimDb)
    : model_(std::move(model)),
      stft_(model_->info.fftSize, model_->info.hopSamples),
      network_(model_->weights),
      hop_(model_->info.hopSamples),
      bins_(model_->info.fftSize / 2 + 1),
      nbErb_(model_->weights->dims.nbErb),
      nbDf_(model_->weights->dims.nbDf) {
    noisy_.init(std::max(model_->dfOrder, model_->info.lookaheadHops), bins_);
    enhanced_.init(model_->dfOrder + model_->convLookahead, bins_);
    input_.assign(hop_, 0.0f);
    spec_.assign(2 * bins_, 0.0f);
    out_.assign(2 * bins_, 0.0f);
    erbState_.assign(nbErb_, 0.0f);
    unitState_.assign(nbDf_, 0.0f);
    dfspectral::initMeanNormState(erbState_.data(), nbErb_);
    dfspectral::initUnitNormState(unitState_.data(), nbDf_);
    featErb_.assign(nbErb_, 0.0f);
    featSpec_.assign(2 * nbDf_, 0.0f);
    gains_.assign(nbErb_, 0.0f);
    coefs_.assign(static_cast<std::size_t>(nbDf_) * 2 * model_->dfOrder, 0.0f);
    setAttenLim(attenLimDb);
}

void NativeDfEngine::setAttenLim(float db) noexcept {
    // The sign is ignored: 24 and -24 both give 10^(-1.2), about 0.063.
    const float lim = std::fabs(db);
    passThrough_ = lim < 0.01f;
    attenLimLin_ = (lim >= 100.0f || passThrough_) ? 0.0f : std::pow(10.0f, -lim / 20.0f);
}

void NativeDfEngine::setPostFilterBeta(float beta) noexcept {
    postFilterBeta_ = beta > 0.0f ? beta : 0.0f;
}

DfFrameResult NativeDfEngine::processFrame(const float* in, float* out) noexcept {
    float energy = 0.0f;
    for (std::uint32_t n = 0; n < hop_; ++n) {
        input_[n] = std::isfinite(in[n]) ? in[n] : 0.0f;
        energy += input_[n] * input_[n];
    }
    // For a hop of 480 samples the limit is a sum of squares of 4.8e-5.
    skipCounter_ = energy / static_cast<float>(hop_) < kQuietMeanSquare ? skipCounter_ + 1 : 0;
    if (skipCounter_ > kSkipHops) {
        std::fill(out, out + hop_, 0.0f);
        return {true, kMinDbThresh};
    }

    stft_.analysis(input_.data(), spec_.data());
    noisy_.push(spec_.data());
    enhanced_.push(spec_.data());
    // Tested only after the analysis and both pushes, so the spectrum history is current when the
    // limit is raised again.
    if (passThrough_) {
        std::copy(input_.begin(), input_.end(), out);
        return {true, kMaxDbErbThresh};
    }

    dfspectral::erbFeatures(spec_.data(), model_->erbWidths.data(), nbErb_, model_->normAlpha,
                            erbState_.data(), featErb_.data());
    dfspectral::complexFeatures(spec_.data(), nbDf_, model_->normAlpha, unitState_.data(),
                                featSpec_.data());
    const float lsnr = network_.encode(featErb_.data(), featSpec_.data());

    bool applyGains = false;
    bool zeroGains = false;
    bool applyDf = false;
    if (lsnr < kMinDbThresh) {
        zeroGains = true;
    } else if (lsnr > kMaxDbErbThresh) {
        // clean speech: leave it alone
    } else if (lsnr > kMaxDbDfThresh) {
        applyGains = true;
    } else {
        applyGains = true;
        applyDf = true;
    }

    // With dfOrder 5 and convLookahead 2 the ring holds 7 spectra: index 4 is two hops behind the
    // newest at index 6. The gains change the ring's own copy; later stages work on `out_`.
    float* target = enhanced_.at(model_->dfOrder - 1);
    if (applyGains) {
        network_.decodeErb(gains_.data());
    } else if (zeroGains) {
        std::fill(gains_.begin(), gains_.end(), 0.0f);
    }
    if (applyGains || zeroGains) {
        dfspectral::applyBandGains(target, model_->erbWidths.data(), nbErb_, gains_.data());
        skipCounter_ = 0;
    } else {
        // A quiet hop was already counted above, so one without gains adds two: the counter goes
        // 2, 4, 6 and the fourth such hop is silenced.
        ++skipCounter_;
    }
    std::memcpy(out_.data(), target, 2 * bins_ * sizeof(float));
    if (applyDf) {
        network_.decodeDf(coefs_.data());
        dfspectral::deepFilter(noisy_.all(), coefs_.data(), nbDf_, model_->dfOrder, out_.data());
    }
    // The noisy spectrum of the same hop as `out_`: with 5 spectra and a look-ahead of 2 this is
    // index 2.
    const float* noisy = noisy_.at(noisy_.size - model_->info.lookaheadHops - 1);
    if (applyGains && postFilterBeta_ > 0.0f) {
        dfspectral::postFilter(noisy, out_.data(), bins_, postFilterBeta_);
    }
    if (attenLimLin_ > 0.0f) {
        dfspectral::limitAttenuation(noisy, out_.data(), bins_, attenLimLin_);
    }
    stft_.synthesis(out_.data(), out);
    // One non-finite sample discards the whole hop; the state kept by the stages is not reset
    // here.
    for (std::uint32_t n = 0; n < hop_; ++n) {
        if (!std::isfinite(out[n])) {
            std::fill(out, out + hop_, 0.0f);
            return {false, 0.0f};
        }
    }
    return {true, lsnr};
}

}  // namespace vantorell::hushwarden
