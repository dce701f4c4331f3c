// Whether a file is a DeepFilterNet model archive that the runtime can read.
//
// The runtime's df_create does not report a bad archive: it ends the whole process. So before a
// file reaches it, this check reads the archive the way the runtime does: a gzip-compressed tar
// file holding the members "enc.onnx", "erb_dec.onnx", "df_dec.onnx" and "config.ini" (matched
// by their last path component, in any folder), none of them empty, and a config.ini whose
// [train], [df] and [deepfilternet] sections carry the values the runtime needs, as numbers
// where it parses numbers, and a model type it supports. The networks themselves are not
// checked: an archive with a damaged network inside still reaches the runtime.
//
// Threads: any; no shared state. Reads the whole archive (about 8 MB uncompressed for the
// standard model) on every call.
#pragma once

#include <cstdint>
#include <string>

namespace vantorell::hushwarden {

// The framing a model's config.ini fixes.
struct DfModelInfo {
    std::uint32_t sampleRateHz = 0;   // [df] sr
    std::uint32_t hopSamples = 0;     // [df] hop_size
    std::uint32_t fftSize = 0;        // [df] fft_size
    std::uint32_t lookaheadHops = 0;  // the larger of conv_lookahead and df_lookahead

    // Output lag behind input in samples: the STFT's overlap (fft - hop) plus the look-ahead.
    std::uint32_t delaySamples() const noexcept {
        const std::uint32_t overlap = fftSize > hopSamples ? fftSize - hopSamples : 0;
        return overlap + lookaheadHops * hopSamples;
    }
};

// The members of a model archive, as stored.
struct DfModelFiles {
    std::string config;      // config.ini
    std::string encoder;     // enc.onnx
    std::string erbDecoder;  // erb_dec.onnx
    std::string dfDecoder;   // df_dec.onnx
};

class DfModelArchive {
  public:
    DfModelArchive() = delete;

    // Empty when `path` looks like a model archive the runtime reads; otherwise one line that
    // says what is wrong ("not a gzip file", "has no enc.onnx", ...); control characters quoted
    // from the archive appear as \xNN.
    static std::string problem(const std::string& path);
    // The same check; when it finds nothing wrong and `info` is not null, also fills `info`
    // from the archive's config.ini.
    static std::string inspect(const std::string& path, DfModelInfo* info);
    // The same check; when it finds nothing wrong and `files` is not null, also hands back the
    // four members' contents (for an engine that reads the networks itself).
    static std::string read(const std::string& path, DfModelInfo* info, DfModelFiles* files);
};

}  // namespace vantorell::hushwarden
