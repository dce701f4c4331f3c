// The DeepFilterNet3 network of one engine handle, run one frame at a time: the encoder on the
// frame's features, then, when the caller wants them, the ERB decoder (band gains) and the
// deep-filter decoder (filter coefficients).
//
// The weights are shared read-only; what belongs to the handle is the recurrent state (every
// GRU's hidden vector) and the time history of the convolutions with a time kernel, kept as
// rings of past input frames. A decoder's state moves on only in frames where it runs, as in
// the official runtime, whose decoders are separate streaming models.
//
// Every buffer is allocated in the constructor; encode/decodeErb/decodeDf allocate nothing,
// take no lock and make no system call.
//
// Threads: one thread at a time per object (the handle's owner). Construction and reset on a
// control thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dfnet/DfNetWeights.h"

namespace vantorell::hushwarden {

class DfNetwork {
  public:
    // REQUIRES: `weights` is not null.
    explicit DfNetwork(std::shared_ptr<const DfNetWeights> weights);
    DfNetwork(const DfNetwork&) = delete;
    DfNetwork& operator=(const DfNetwork&) = delete;

    // Back to a fresh state: zero hidden vectors, zero history.
    void reset() noexcept;

    // Runs the encoder on one frame and returns the local SNR estimate in dB.
    // REQUIRES: `featErb` holds nbErb values, `featSpec` 2 * nbDf (real parts, then imaginary
    // parts).
    float encode(const float* featErb, const float* featSpec) noexcept;
    // The band gains (nbErb values in 0..1) for the last encoded frame.
    void decodeErb(float* gains) noexcept;
    // The deep-filter coefficients for the last encoded frame: nbDf bins, each dfOrder complex
    // values (real, imaginary), frame 0 the oldest.
    void decodeDf(float* coefs) noexcept;

    const DfNetWeights& weights() const noexcept { return *weights_; }

  private:
    // Past input frames of one convolution with a time kernel, oldest first.
    struct History {
        std::vector<float> data;  // kernelT frames of `frameSize` values
        std::uint32_t frameSize = 0;
        std::uint32_t kernelT = 1;
        std::uint32_t head = 0;  // index of the oldest frame
        std::vector<const float*> frames;
        void init(std::uint32_t kernel, std::uint32_t size);
        void clear() noexcept;
        // Stores `frame` as the newest and returns all kernelT frames, oldest first.
        const float* const* push(const float* frame) noexcept;
    };

    std::shared_ptr<const DfNetWeights> weights_;
    std::uint32_t C_, E_, D_, embDim_;

    History erbIn_, specIn_, dfConvpIn_;
    std::vector<float> e0_, e1_, e2_, e3_, c0_, c1_, tmpA_, tmpB_;
    std::vector<float> emb_, cemb_, hidden_;
    std::vector<std::vector<float>> encH_, erbH_, dfH_;
    std::vector<float> gateX_, gateH_, gruOut_;
    std::vector<float> dA_, dB_, dC_, dD_, skip_, pathway_, pathwayPw_;
};

}  // namespace vantorell::hushwarden
