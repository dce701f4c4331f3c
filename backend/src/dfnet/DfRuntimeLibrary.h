// The DeepFilterNet runtime's shared library, loaded while the service runs, and the six entry
// points of its C API that the service uses.
//
// The service builds and runs without the runtime: it is looked for at start, first in the
// executable folder, then on the system's library search path, and when none of the candidate
// files loads, or a file lacks one of the six functions, the caller learns why and runs every
// denoiser pass-through. A loaded library is never unloaded: the runtime keeps per-thread state
// whose clean-up code must stay mapped until the process ends.
//
// Threads: load on a control thread; the function table is immutable afterwards and may be read
// from any thread. Which functions may run on which thread is the engine's business
// (DeepFilterNetEngine). Owns the library handle (kept loaded, see above).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

extern "C" {
// The runtime's per-model state; opaque to the service.
struct DFState;

// The runtime's C API, as its library exports it.
// df_create: loads the model archive at `modelPath` (NUL-terminated) with an attenuation limit in
// dB; `logLevel` null means no runtime logging. Returns a fresh state.
typedef DFState* (*DfCreateFn)(const char* modelPath, float attenLimDb, const char* logLevel);
// df_get_frame_length: the hop size in samples.
typedef std::size_t (*DfGetFrameLengthFn)(DFState* state);
// df_process_frame: enhances one hop of mono samples; returns the local SNR estimate in dB.
// The runtime only reads `input` although its declaration is not const.
typedef float (*DfProcessFrameFn)(DFState* state, float* input, float* output);
typedef void (*DfSetAttenLimFn)(DFState* state, float attenLimDb);
typedef void (*DfSetPostFilterBetaFn)(DFState* state, float beta);
typedef void (*DfFreeFn)(DFState* state);
}

namespace vantorell::hushwarden {

struct DfRuntimeApi {
    DfCreateFn create = nullptr;
    DfGetFrameLengthFn getFrameLength = nullptr;
    DfProcessFrameFn processFrame = nullptr;
    DfSetAttenLimFn setAttenLim = nullptr;
    DfSetPostFilterBetaFn setPostFilterBeta = nullptr;
    DfFreeFn free = nullptr;
};

class DfRuntimeLibrary {
  public:
    // The file names the runtime goes by on this platform, in the order they are tried:
    // the name the packaged runtime ships under, then the name a plain build of the crate gives.
    static std::vector<std::string> fileNames();

    // Loads the runtime: each file name in `exeDir`, then each bare file name through the
    // system's search path. Returns null when nothing usable was found and then sets `whyNot`
    // to one line naming what was tried and what failed.
    static std::shared_ptr<const DfRuntimeLibrary> find(const std::string& exeDir,
                                                        std::string& whyNot);

    // Loads exactly the file `path` (a bare name goes through the system's search path) and
    // checks that it exports all six functions. Null with `whyNot` set otherwise.
    static std::shared_ptr<const DfRuntimeLibrary> load(const std::string& path,
                                                        std::string& whyNot);

    DfRuntimeLibrary(const DfRuntimeLibrary&) = delete;
    DfRuntimeLibrary& operator=(const DfRuntimeLibrary&) = delete;

    // What was loaded: the path as given to the loader.
    const std::string& path() const noexcept { return path_; }
    // Every entry is set.
    const DfRuntimeApi& api() const noexcept { return api_; }

  private:
    DfRuntimeLibrary(std::string path, const DfRuntimeApi& api)
        : path_(std::move(path)), api_(api) {}

    std::string path_;
    DfRuntimeApi api_;
};

}  // namespace vantorell::hushwarden
