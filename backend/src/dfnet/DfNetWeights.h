// The weights of one DeepFilterNet3 model, read from its three ONNX graphs (encoder, ERB
// decoder, deep-filter decoder) and checked against what DfNetwork computes.
//
// The graphs are not interpreted node by node: DfNetwork runs the DeepFilterNet3 layer sequence
// by hand, and this class finds each layer's weights by walking the graph's weighted nodes (Conv,
// ConvTranspose, Einsum, GRU, MatMul) in order, reading their attributes (groups, kernel, stride,
// padding) from the nodes. Anything the hand-written network does not implement is refused with
// a one-line reason: an operator outside the known set, a different number or kind of layers, a
// shape that does not follow from the model's config.ini, an Einsum equation or GRU variant
// other than the one computed.
//
// Threads: built once on a control thread; afterwards read-only and shared (shared_ptr<const>)
// by every engine handle made from the same archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dfnet/DfKernels.h"
#include "dfnet/OnnxGraph.h"

namespace vantorell::hushwarden {

// The model's dimensions, from config.ini.
struct DfNetDims {
    std::uint32_t convCh = 0;     // [deepfilternet] conv_ch
    std::uint32_t nbErb = 0;      // [df] nb_erb
    std::uint32_t nbDf = 0;       // [df] nb_df
    std::uint32_t dfOrder = 0;    // df_order
    std::uint32_t embHidden = 0;  // [deepfilternet] emb_hidden_dim
    std::uint32_t dfHidden = 0;   // [deepfilternet] df_hidden_dim
    std::uint32_t embLayers = 0;  // [deepfilternet] emb_num_layers (encoder 1, decoder the rest)
    std::uint32_t dfLayers = 0;   // [deepfilternet] df_num_layers
    std::uint32_t dfKernelT = 0;  // [deepfilternet] df_pathway_kernel_size_t
};

// A 2-D convolution over [channels][time][frequency], run one time frame at a time: the time
// kernel reaches back kernelT - 1 frames (causal), frequency is zero-padded by padF each side.
// Weights [outCh][inCh/groups][kernelT][kernelF]; for a transposed convolution (time kernel 1)
// [inCh][outCh/groups][1][kernelF]. Bias may be empty.
struct DfConv {
    bool transposed = false;
    std::uint32_t inCh = 0, outCh = 0, groups = 1;
    std::uint32_t kernelT = 1, kernelF = 1, strideF = 1, padF = 0, outPadF = 0;
    std::vector<float> weight;
    std::vector<float> bias;

    std::uint32_t outF(std::uint32_t inF) const {
        return transposed ? (inF - 1) * strideF - 2 * padF + kernelF + outPadF
                          : (inF + 2 * padF - kernelF) / strideF + 1;
    }
};

// y[g][h] = sum_i x[g][i] * w[g][i][h]: a linear layer split into independent groups.
struct DfGroupedLinear {
    std::uint32_t groups = 0, inPerGroup = 0, outPerGroup = 0;
    // [groups][outPerGroup][inPerGroup]: the ONNX weight [groups][in][out] transposed per group,
    // so that each output is one contiguous dot product.
    std::vector<float> weight;
    std::uint32_t in() const { return groups * inPerGroup; }
    std::uint32_t out() const { return groups * outPerGroup; }
};

// One GRU layer (ONNX gate order z, r, h; reset applied after the recurrent product).
struct DfGru {
    std::uint32_t input = 0, hidden = 0;
    dfkernels::PackedMatrix w;  // [3 * hidden][input]
    dfkernels::PackedMatrix r;  // [3 * hidden][hidden]
    std::vector<float> b;       // [6 * hidden]: input biases, then recurrent biases
};

// y = x * w + b, x of `in` values, y of `out` values.
struct DfDense {
    std::uint32_t in = 0, out = 0;
    std::vector<float> weight;  // [in][out]
    std::vector<float> bias;    // [out]
};

class DfNetWeights {
  public:
    // Reads the weights out of the three parsed graphs. Throws std::runtime_error with a
    // one-line reason when a graph is not the network this class describes.
    DfNetWeights(const DfNetDims& dims, const OnnxGraph& enc, const OnnxGraph& erbDec,
                 const OnnxGraph& dfDec);

    // The operators each graph may contain; anything else is refused.
    static const std::vector<std::string>& knownOperators();

    DfNetDims dims;

    // Encoder.
    DfConv erbConv0;                      // [1][E] -> [C][E]
    DfConv erbConv1Dw, erbConv1Pw;        // -> [C][E/2]
    DfConv erbConv2Dw, erbConv2Pw;        // -> [C][E/4]
    DfConv erbConv3Dw, erbConv3Pw;        // -> [C][E/4]
    DfConv dfConv0, dfConv0Pw;            // [2][D] -> [C][D]
    DfConv dfConv1Dw, dfConv1Pw;          // -> [C][D/2]
    DfGroupedLinear dfFcEmb;              // C*D/2 -> C*E/4
    DfGroupedLinear encGruIn, encGruOut;  // C*E/4 -> H -> C*E/4
    std::vector<DfGru> encGru;
    DfDense lsnrFc;  // C*E/4 -> 1
    float lsnrScale = 0.0f, lsnrOffset = 0.0f;

    // ERB decoder.
    DfGroupedLinear erbGruIn, erbGruOut;
    std::vector<DfGru> erbGru;
    DfConv conv3p, convt3Dw, convt3Pw;
    DfConv conv2p, convt2, convt2Pw;
    DfConv conv1p, convt1, convt1Pw;
    DfConv conv0p, conv0Out;

    // Deep-filter decoder.
    DfGroupedLinear dfGruIn, dfSkip, dfOut;
    std::vector<DfGru> dfGru;
    DfConv dfConvp, dfConvpPw;
    DfDense dfFcA;  // read and checked, not used: the runtime ignores the DF alpha output
};

}  // namespace vantorell::hushwarden
