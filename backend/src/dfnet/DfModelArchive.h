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

#include <string>

namespace vantorell::hushwarden {

class DfModelArchive {
  public:
    DfModelArchive() = delete;

    // Empty when `path` looks like a model archive the runtime reads; otherwise one line that
    // says what is wrong ("not a gzip file", "has no enc.onnx", ...).
    static std::string problem(const std::string& path);
};

}  // namespace vantorell::hushwarden
