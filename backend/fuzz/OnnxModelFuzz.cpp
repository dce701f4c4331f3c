// fuzz-links: hw_dfnet
// The ONNX reader and the check of a network against what the native DeepFilterNet engine
// computes, on arbitrary bytes: every input either parses or throws, and a parsed graph is
// either refused with an exception or accepted as the standard model's three networks; nothing
// crashes, reads out of bounds or runs away. Seeds: small hand-made models (see
// tests/dfnet/OnnxGraphTest.cpp for the writer); the standard networks themselves are too large.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "dfnet/DfNetWeights.h"
#include "dfnet/OnnxGraph.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantorell::hushwarden;
    try {
        const OnnxGraph graph =
            OnnxGraph::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        DfNetDims dims;  // the standard DeepFilterNet3 model
        dims.convCh = 64;
        dims.nbErb = 32;
        dims.nbDf = 96;
        dims.dfOrder = 5;
        dims.embHidden = 256;
        dims.dfHidden = 256;
        dims.embLayers = 3;
        dims.dfLayers = 2;
        dims.dfKernelT = 5;
        DfNetWeights weights(dims, graph, graph, graph);
        (void)weights;
    } catch (const std::exception&) {
        // refused: what should happen to almost every input
    }
    return 0;
}
