// Converts an interleaved float stream from one sample rate to another with libsamplerate's
// best sinc converter, chunk by chunk, so that a file of any length needs only small buffers.
//
// Threads: one thread per object. Owns the libsamplerate state.
// REQUIRES: the same channel count for every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace vantorell::hushwarden {

class StreamResampler {
  public:
    // Throws std::runtime_error when libsamplerate refuses the settings.
    StreamResampler(unsigned channels, std::uint32_t fromHz, std::uint32_t toHz);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    // Converts `frames` input frames and appends the output frames to `out`. With `last` the
    // converter is flushed: everything still inside it comes out. Throws std::runtime_error.
    void convert(const float* in, std::size_t frames, bool last, std::vector<float>& out);

  private:
    SRC_STATE* state_ = nullptr;
    unsigned channels_;
    double ratio_;
};

}  // namespace vantorell::hushwarden
