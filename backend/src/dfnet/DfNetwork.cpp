/*
 * Computes a DeepFilterNet3 network one frame at a time, with buffers sized in the constructor.
 * For each frame encode must run first: it leaves the skip outputs e0_ to e3_ and c0_ and the
 * embedding emb_, which decodeErb turns into band gains and decodeDf into filter coefficients. The
 * decoders do not read each other's results, but they share scratch buffers, so calls on one
 * object must not overlap. What carries over between frames is the GRU states and three input
 * histories; a decoder that is not called for a frame keeps its older state.
 */
#include "dfnet/DfNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dfnet/DfKernels.h"

namespace vantorell::hushwarden {

namespace {

// Scalar form, used for the single local SNR value; the gates and the gains go through the kernel
// version.
inline float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// Vectorised, so that it does not stall on the signs of the activations.
void relu(float* x, std::size_t n) {
    dfkernels::relu(x, static_cast<std::uint32_t>(n));
}

// One output frame of a convolution. `frames` holds kernelT input frames of [inCh][inF],
// oldest first (a transposed convolution has kernelT 1). Writes [outCh][outF].
void convFrame(const DfConv& c, const float* const* frames, std::uint32_t inF, float* out) {
    const std::uint32_t outF = c.outF(inF);
    const std::uint32_t inPerG = c.inCh / c.groups;
    const std::uint32_t outPerG = c.outCh / c.groups;
    for (std::uint32_t co = 0; co < c.outCh; ++co) {
        // Starts every output at its bias. All the paths below only add, so without this the
        // previous contents of the buffer would leak into the result.
        dfkernels::fill(out + co * outF, c.bias.empty() ? 0.0f : c.bias[co], outF);
    }
    if (c.transposed) {
        const float* x = frames[0];
        for (std::uint32_t ci = 0; ci < c.inCh; ++ci) {
            const std::uint32_t g = ci / inPerG;
            for (std::uint32_t col = 0; col < outPerG; ++col) {
                const std::uint32_t co = g * outPerG + col;
                // Weights are indexed as input channel, output channel within the group, then
                // kernel position.
                const float* w = c.weight.data() + (ci * outPerG + col) * c.kernelF;
                float* o = out + co * outF;
                for (std::uint32_t i = 0; i < inF; ++i) {
                    const float xi = x[ci * inF + i];
                    for (std::uint32_t kf = 0; kf < c.kernelF; ++kf) {
                        // Each input bin is spread over kernelF outputs. With stride 2, padding 1
                        // and kernel 3, bin 0 reaches -1, 0 and 1, and bin 1 reaches 1, 2 and 3:
                        // position -1 is dropped and position 1 sums both.
                        const std::int64_t pos = static_cast<std::int64_t>(i) * c.strideF + kf -
                                                 static_cast<std::int64_t>(c.padF);
                        if (pos >= 0 && pos < static_cast<std::int64_t>(outF)) o[pos] += xi * w[kf];
                    }
                }
            }
        }
        return;
    }
    if (c.kernelT == 1 && c.kernelF == 1 && c.strideF == 1 && c.padF == 0) {
        // Pointwise: out[co][f] += w[co][ci] * x[ci][f] within each group.
        const float* x = frames[0];
        if (c.groups == 1) {
            // With one group this is a plain matrix product, [outCh][inCh] times [inCh][F]. Input
            // and output have the same number of bins here, so outF serves for both.
            dfkernels::matMulAdd(c.weight.data(), x, out, c.outCh, c.inCh, outF);
            return;
        }
        for (std::uint32_t co = 0; co < c.outCh; ++co) {
            const std::uint32_t g = co / outPerG;
            float* o = out + co * outF;
            const float* w = c.weight.data() + co * inPerG;
            for (std::uint32_t cl = 0; cl < inPerG; ++cl) {
                dfkernels::axpy(w[cl], x + (g * inPerG + cl) * inF, o, outF);
            }
        }
        return;
    }
    for (std::uint32_t co = 0; co < c.outCh; ++co) {
        const std::uint32_t g = co / outPerG;
        float* o = out + co * outF;
        for (std::uint32_t cl = 0; cl < inPerG; ++cl) {
            const std::uint32_t ci = g * inPerG + cl;
            for (std::uint32_t kt = 0; kt < c.kernelT; ++kt) {
                // Frames are ordered oldest first, so the last time position of the kernel meets
                // the current frame.
                const float* x = frames[kt] + ci * inF;
                const float* w =
                    c.weight.data() + ((co * inPerG + cl) * c.kernelT + kt) * c.kernelF;
                for (std::uint32_t kf = 0; kf < c.kernelF; ++kf) {
                    // Output bins f whose input bin f * stride + kf - pad lies inside the frame.
                    const std::int64_t shift = static_cast<std::int64_t>(kf) - c.padF;
                    // Narrows the output range so the inner loops need no bounds test. With 32
                    // input bins, stride 2 and padding 1, kernel position 0 has shift -1: output 0
                    // would read bin -1, so lo becomes 1, while hi stays 16 because 15 * 2 - 1 =
                    // 29 is inside.
                    std::int64_t lo = 0;
                    while (lo * c.strideF + shift < 0) ++lo;
                    std::int64_t hi = outF;
                    while (hi > lo &&
                           (hi - 1) * c.strideF + shift >= static_cast<std::int64_t>(inF)) {
                        --hi;
                    }
                    if (hi <= lo) continue;
                    if (c.strideF == 1) {
                        // At stride 1 the input bins are contiguous, so one vector call covers the
                        // range; a larger stride has to step through them.
                        dfkernels::axpy(w[kf], x + lo + shift, o + lo,
                                        static_cast<std::uint32_t>(hi - lo));
                    } else {
                        for (std::int64_t f = lo; f < hi; ++f)
                            o[f] += w[kf] * x[f * c.strideF + shift];
                    }
                }
            }
        }
    }
}

// Only for layers whose kernelT is 1: the array holds a single frame, and a longer kernel would
// read past it.
void convFrame1(const DfConv& c, const float* in, std::uint32_t inF, float* out) {
    const float* frames[1] = {in};
    convFrame(c, frames, inF, out);
}

// Each group reads and writes its own slice. With 32 inputs and 16 outputs per group, group 1
// reads x[32] to x[63] and writes y[16] to y[31].
void groupedLinear(const DfGroupedLinear& l, const float* x, float* y) {
    for (std::uint32_t g = 0; g < l.groups; ++g) {
        dfkernels::matVec(
            l.weight.data() + static_cast<std::size_t>(g) * l.outPerGroup * l.inPerGroup,
            x + g * l.inPerGroup, y + g * l.outPerGroup, l.outPerGroup, l.inPerGroup);
    }
}

// One GRU step: h <- GRU(x, h). `gx`, `gh` are scratch of 3 * hidden values.
void gruStep(const DfGru& g, const float* x, float* h, float* gx, float* gh) {
    // Both products are taken before h changes, because the recurrent one needs the previous
    // state. The results stay in separate buffers so that the reset gate can later scale the
    // recurrent part alone.
    const std::uint32_t H = g.hidden;
    dfkernels::matVecPacked(g.w, x, gx);
    dfkernels::matVecPacked(g.r, h, gh);
    for (std::uint32_t j = 0; j < 3 * H; ++j) {
        gx[j] += g.b[j];
        gh[j] += g.b[3 * H + j];
    }
    // Update and reset gates, then the candidate with the reset applied to the recurrent part.
    for (std::uint32_t j = 0; j < 2 * H; ++j) gx[j] += gh[j];
    // Covers only the two gates. The last third of gx is the candidate, which still lacks its
    // recurrent part and gets tanh instead.
    dfkernels::sigmoid(gx, 2 * H);
    const float* z = gx;
    const float* rr = gx + H;
    float* n = gx + 2 * H;
    // Needs the finished reset gate, so it must follow the sigmoid. n points into gx, so the
    // candidate is completed in place.
    for (std::uint32_t j = 0; j < H; ++j) n[j] += rr[j] * gh[2 * H + j];
    dfkernels::tanh(n, H);
    // The update gate is the share of the old state that is kept: z = 0.75, h = 0.4 and n = 0 give
    // 0.3.
    for (std::uint32_t j = 0; j < H; ++j) h[j] = (1.0f - z[j]) * n[j] + z[j] * h[j];
}

}  // namespace

// Reserves everything push() needs. The zeros stand in for the frames before the first one, and
// kernel must be at least 1 because push() divides by it.
void DfNetwork::History::init(std::uint32_t kernel, std::uint32_t size) {
    kernelT = kernel;
    frameSize = size;
    data.assign(static_cast<std::size_t>(kernel) * size, 0.0f);
    frames.assign(kernel, nullptr);
    head = 0;
}

// Keeps the sizes; the pointer list needs no reset because push() rebuilds it each time.
void DfNetwork::History::clear() noexcept {
    std::fill(data.begin(), data.end(), 0.0f);
    head = 0;
}

// Copies the frame in and returns kernelT pointers, oldest first. They point into the ring, so the
// next push changes what they show.
const float* const* DfNetwork::History::push(const float* frame) noexcept {
    // The oldest slot becomes the newest frame.
    std::memcpy(data.data() + static_cast<std::size_t>(head) * frameSize, frame,
                frameSize * sizeof(float));
    // After the step, head marks the oldest frame. With three slots and head 0, the new frame goes
    // into slot 0, head becomes 1, and the order returned is 1, 2, 0.
    head = (head + 1) % kernelT;
    for (std::uint32_t k = 0; k < kernelT; ++k) {
        frames[k] = data.data() + static_cast<std::size_t>((head + k) % kernelT) * frameSize;
    }
    return frames.data();
}

// The sizes are read through weights_, and embDim_ from C_ and E_. Members are initialised in
// declaration order, so the class must declare them in this sequence.
DfNetwork::DfNetwork(std::shared_ptr<const DfNetWeights> weights)
    : weights_(std::move(weights)),
      C_(weights_->dims.convCh),
      E_(weights_->dims.nbErb),
      D_(weights_->dims.nbDf),
      embDim_(C_ * E_ / 4) {
    const DfNetWeights& w = *weights_;
    erbIn_.init(w.erbConv0.kernelT, E_);
    // One spectrum frame is two channels of D_ bins.
    specIn_.init(w.dfConv0.kernelT, 2 * D_);
    dfConvpIn_.init(w.dfConvp.kernelT, C_ * D_);
    e0_.assign(C_ * E_, 0.0f);
    e1_.assign(C_ * E_ / 2, 0.0f);
    e2_.assign(C_ * E_ / 4, 0.0f);
    e3_.assign(C_ * E_ / 4, 0.0f);
    c0_.assign(C_ * D_, 0.0f);
    c1_.assign(C_ * D_ / 2, 0.0f);
    // These two hold results between layers of both encoder paths, hence the larger of the two
    // full-band sizes.
    const std::size_t big = std::max<std::size_t>(C_ * D_, C_ * E_);
    tmpA_.assign(big, 0.0f);
    tmpB_.assign(big, 0.0f);
    emb_.assign(embDim_, 0.0f);
    cemb_.assign(C_ * D_ / 2, 0.0f);
    // The three GRU stacks share hidden_ and the gate buffers, so the larger hidden size decides.
    const std::uint32_t H = std::max(w.dims.embHidden, w.dims.dfHidden);
    hidden_.assign(H, 0.0f);
    for (std::size_t k = 0; k < w.encGru.size(); ++k) encH_.emplace_back(w.encGru[k].hidden, 0.0f);
    for (std::size_t k = 0; k < w.erbGru.size(); ++k) erbH_.emplace_back(w.erbGru[k].hidden, 0.0f);
    for (std::size_t k = 0; k < w.dfGru.size(); ++k) dfH_.emplace_back(w.dfGru[k].hidden, 0.0f);
    gateX_.assign(3 * H, 0.0f);
    gateH_.assign(3 * H, 0.0f);
    // The top decoder level needs all C_ channels at E_ bins.
    const std::size_t decoderSize = std::max<std::size_t>(C_ * E_, embDim_);
    dA_.assign(decoderSize, 0.0f);
    dB_.assign(decoderSize, 0.0f);
    dC_.assign(decoderSize, 0.0f);
    dD_.assign(std::max<std::size_t>(decoderSize, D_ * 2 * w.dims.dfOrder), 0.0f);
    skip_.assign(w.dims.dfHidden, 0.0f);
    pathway_.assign(2 * w.dims.dfOrder * D_, 0.0f);
    pathwayPw_.assign(2 * w.dims.dfOrder * D_, 0.0f);
}

// Clears only what one frame passes on to the next. The layer outputs stay as they are, since
// encode overwrites them before a decoder should read them.
void DfNetwork::reset() noexcept {
    erbIn_.clear();
    specIn_.clear();
    dfConvpIn_.clear();
    for (auto* hs : {&encH_, &erbH_, &dfH_}) {
        for (auto& h : *hs) std::fill(h.begin(), h.end(), 0.0f);
    }
}

// Returns the local SNR estimate. Each call pushes into two histories and advances the encoder
// GRU, so it must run exactly once per frame, in order.
float DfNetwork::encode(const float* featErb, const float* featSpec) noexcept {
    const DfNetWeights& w = *weights_;
    // ERB path.
    convFrame(w.erbConv0, erbIn_.push(featErb), E_, e0_.data());
    relu(e0_.data(), e0_.size());
    // No activation runs between the two layers of such a pair, so tmpA_ only carries the first
    // result to the second.
    convFrame1(w.erbConv1Dw, e0_.data(), E_, tmpA_.data());
    convFrame1(w.erbConv1Pw, tmpA_.data(), E_ / 2, e1_.data());
    relu(e1_.data(), e1_.size());
    convFrame1(w.erbConv2Dw, e1_.data(), E_ / 2, tmpA_.data());
    convFrame1(w.erbConv2Pw, tmpA_.data(), E_ / 4, e2_.data());
    relu(e2_.data(), e2_.size());
    convFrame1(w.erbConv3Dw, e2_.data(), E_ / 4, tmpA_.data());
    convFrame1(w.erbConv3Pw, tmpA_.data(), E_ / 4, e3_.data());
    relu(e3_.data(), e3_.size());
    // Complex path.
    convFrame(w.dfConv0, specIn_.push(featSpec), D_, tmpA_.data());
    convFrame1(w.dfConv0Pw, tmpA_.data(), D_, c0_.data());
    relu(c0_.data(), c0_.size());
    convFrame1(w.dfConv1Dw, c0_.data(), D_, tmpA_.data());
    convFrame1(w.dfConv1Pw, tmpA_.data(), D_ / 2, c1_.data());
    relu(c1_.data(), c1_.size());
    // Channels last, flattened: [F][C].
    const std::uint32_t f2 = D_ / 2;
    for (std::uint32_t c = 0; c < C_; ++c) {
        // Makes the channel the fastest index, as the linear layer expects. With 64 channels,
        // channel 2 of bin 3 lands at 3 * 64 + 2 = 194.
        for (std::uint32_t f = 0; f < f2; ++f) tmpB_[f * C_ + c] = c1_[c * f2 + f];
    }
    groupedLinear(w.dfFcEmb, tmpB_.data(), cemb_.data());
    relu(cemb_.data(), embDim_);
    const std::uint32_t f4 = E_ / 4;
    for (std::uint32_t c = 0; c < C_; ++c) {
        // Uses the same bin-then-channel order, so that e3_ lines up with the embedding from the
        // complex path when the two are added.
        for (std::uint32_t f = 0; f < f4; ++f) tmpA_[f * C_ + c] = e3_[c * f4 + f];
    }
    for (std::uint32_t k = 0; k < embDim_; ++k) tmpA_[k] += cemb_[k];
    groupedLinear(w.encGruIn, tmpA_.data(), hidden_.data());
    relu(hidden_.data(), w.encGruIn.out());
    for (std::size_t k = 0; k < w.encGru.size(); ++k) {
        gruStep(w.encGru[k], hidden_.data(), encH_[k].data(), gateX_.data(), gateH_.data());
        // The state has to survive until the next frame, so it is copied out as input for the next
        // layer. After the loop hidden_ holds the last layer's output.
        std::copy(encH_[k].begin(), encH_[k].end(), hidden_.begin());
    }
    groupedLinear(w.encGruOut, hidden_.data(), emb_.data());
    relu(emb_.data(), embDim_);
    // This layer has one output, so its weight is a plain vector of embDim_ values.
    float acc = w.lsnrFc.bias[0];
    for (std::uint32_t k = 0; k < embDim_; ++k) acc += emb_[k] * w.lsnrFc.weight[k];
    // The result lies between the offset and offset plus scale. With scale 50 and offset -15, a
    // sigmoid of 0.5 gives 10.
    return sigmoid(acc) * w.lsnrScale + w.lsnrOffset;
}

// Writes E_ gains between 0 and 1. It reads emb_ and e0_ to e3_ without changing them, so decodeDf
// can run before or after it.
void DfNetwork::decodeErb(float* gains) noexcept {
    const DfNetWeights& w = *weights_;
    float* h = hidden_.data();
    groupedLinear(w.erbGruIn, emb_.data(), h);
    relu(h, w.erbGruIn.out());
    for (std::size_t k = 0; k < w.erbGru.size(); ++k) {
        gruStep(w.erbGru[k], h, erbH_[k].data(), gateX_.data(), gateH_.data());
        std::copy(erbH_[k].begin(), erbH_[k].end(), hidden_.begin());
    }
    groupedLinear(w.erbGruOut, h, dA_.data());
    relu(dA_.data(), embDim_);
    // [F/4][C] -> [C][F/4]
    const std::uint32_t f4 = E_ / 4;
    for (std::uint32_t c = 0; c < C_; ++c) {
        // Undoes the flattening: back to channel first, the layout convFrame works on.
        for (std::uint32_t f = 0; f < f4; ++f) dB_[c * f4 + f] = dA_[f * C_ + c];
    }
    // e3 level.
    convFrame1(w.conv3p, e3_.data(), f4, dC_.data());
    relu(dC_.data(), C_ * f4);
    // The same steps repeat at each level: the encoder output is filtered into dC_, the result
    // from the level below is added from dB_, and only then is dB_ overwritten with the new
    // result.
    for (std::uint32_t k = 0; k < C_ * f4; ++k) dC_[k] += dB_[k];
    convFrame1(w.convt3Dw, dC_.data(), f4, dA_.data());
    convFrame1(w.convt3Pw, dA_.data(), f4, dB_.data());
    relu(dB_.data(), C_ * f4);  // dB_ = d3
    // e2 level: up to F/2.
    convFrame1(w.conv2p, e2_.data(), f4, dC_.data());
    relu(dC_.data(), C_ * f4);
    for (std::uint32_t k = 0; k < C_ * f4; ++k) dC_[k] += dB_[k];
    // The first step that widens the band: it takes E_/4 bins and writes E_/2, so the sizes from
    // here on double.
    convFrame1(w.convt2, dC_.data(), f4, dA_.data());
    convFrame1(w.convt2Pw, dA_.data(), E_ / 2, dB_.data());
    relu(dB_.data(), C_ * E_ / 2);  // d2
    // e1 level: up to F.
    convFrame1(w.conv1p, e1_.data(), E_ / 2, dC_.data());
    relu(dC_.data(), C_ * E_ / 2);
    for (std::uint32_t k = 0; k < C_ * E_ / 2; ++k) dC_[k] += dB_[k];
    convFrame1(w.convt1, dC_.data(), E_ / 2, dA_.data());
    convFrame1(w.convt1Pw, dA_.data(), E_, dB_.data());
    relu(dB_.data(), C_ * E_);  // d1
    // e0 level and the mask.
    convFrame1(w.conv0p, e0_.data(), E_, dC_.data());
    relu(dC_.data(), C_ * E_);
    for (std::uint32_t k = 0; k < C_ * E_; ++k) dC_[k] += dB_[k];
    // Writes straight into the caller's buffer. There is no relu here, because the sigmoid needs
    // negative values to give gains below 0.5.
    convFrame1(w.conv0Out, dC_.data(), E_, gains);
    dfkernels::sigmoid(gains, E_);
}

// Fills D_ * 2 * dfOrder coefficients, grouped by bin. It pushes c0_ into its own history and
// advances its own GRU states, so it too should run at most once per frame.
void DfNetwork::decodeDf(float* coefs) noexcept {
    const DfNetWeights& w = *weights_;
    const std::uint32_t taps = 2 * w.dims.dfOrder;
    float* h = hidden_.data();
    groupedLinear(w.dfGruIn, emb_.data(), h);
    relu(h, w.dfGruIn.out());
    for (std::size_t k = 0; k < w.dfGru.size(); ++k) {
        gruStep(w.dfGru[k], h, dfH_[k].data(), gateX_.data(), gateH_.data());
        std::copy(dfH_[k].begin(), dfH_[k].end(), hidden_.begin());
    }
    // Goes into its own buffer because h already holds the GRU output it is added to.
    groupedLinear(w.dfSkip, emb_.data(), skip_.data());
    for (std::uint32_t k = 0; k < w.dims.dfHidden; ++k) h[k] += skip_[k];
    groupedLinear(w.dfOut, h, dD_.data());
    // Limits only the recurrent part to -1 to 1. The pathway is added afterwards and is never
    // negative, so a coefficient can exceed 1.
    dfkernels::tanh(dD_.data(), D_ * taps);
    convFrame(w.dfConvp, dfConvpIn_.push(c0_.data()), D_, pathway_.data());
    convFrame1(w.dfConvpPw, pathway_.data(), D_, pathwayPw_.data());
    relu(pathwayPw_.data(), taps * D_);
    for (std::uint32_t f = 0; f < D_; ++f) {
        for (std::uint32_t t = 0; t < taps; ++t) {
            // The pathway is stored tap first and the coefficients bin first. With 10 taps and 96
            // bins, tap 4 of bin 3 is read from 4 * 96 + 3 = 387 and written to 3 * 10 + 4 = 34.
            coefs[f * taps + t] = dD_[f * taps + t] + pathwayPw_[t * D_ + f];
        }
    }
}

}  // namespace vantorell::hushwarden
