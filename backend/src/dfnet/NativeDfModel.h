// One DeepFilterNet3 model archive loaded for the native engine: the framing and feature
// settings from config.ini and the network weights from the three ONNX graphs.
//
// Loading refuses, with a one-line reason, an archive DfModelArchive finds wrong, a config.ini
// without the values the engine needs or with a model type other than deepfilternet3, a network
// file that is not valid ONNX, and a network the engine does not implement (DfNetWeights).
//
// Threads: load on a control thread; the result is immutable and shared read-only by every
// engine handle made from the archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dfnet/DfModelArchive.h"
#include "dfnet/DfNetWeights.h"

namespace vantorell::hushwarden {

class NativeDfModel {
  public:
    // The model in the archive at `path`, or null with `whyNot` set.
    static std::shared_ptr<const NativeDfModel> load(const std::string& path, std::string& whyNot);
    // The same from an archive's members already read (config.ini and the three graphs).
    // Throws std::runtime_error with the reason.
    static std::shared_ptr<const NativeDfModel> fromFiles(const DfModelFiles& files);

    DfModelInfo info;  // sample rate, hop, FFT size, look-ahead
    std::uint32_t dfOrder = 0;
    std::uint32_t dfLookahead = 0;
    std::uint32_t convLookahead = 0;
    float normAlpha = 0.0f;
    std::vector<std::uint32_t> erbWidths;  // bins per ERB band
    std::shared_ptr<const DfNetWeights> weights;
};

}  // namespace vantorell::hushwarden
