/*
 * Feeds a stream through one libsamplerate state that lives as long as the object, so consecutive
 * chunks join without a seam. Call convert() in stream order and set `last` on the final call
 * only.
 */
#include "hushwarden-process/StreamResampler.h"

#include <samplerate.h>

#include <stdexcept>
#include <string>

namespace vantorell::hushwarden {

// libsamplerate wants output rate over input rate: 44100 to 48000 gives about 1.088.
StreamResampler::StreamResampler(unsigned channels, std::uint32_t fromHz, std::uint32_t toHz)
    : channels_(channels), ratio_(static_cast<double>(toHz) / static_cast<double>(fromHz)) {
    int error = 0;
    state_ = src_new(SRC_SINC_BEST_QUALITY, static_cast<int>(channels), &error);
    if (state_ == nullptr) {
        throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
    }
}

StreamResampler::~StreamResampler() {
    src_delete(state_);
}

void StreamResampler::convert(const float* in, std::size_t frames, bool last,
                              std::vector<float>& out) {
    std::vector<float> chunk(4096 * channels_);
    SRC_DATA data{};
    data.data_in = in;
    data.input_frames = static_cast<long>(frames);
    data.src_ratio = ratio_;
    data.end_of_input = last ? 1 : 0;
    // Until the input is used up, and with `last` until nothing more comes out.
    for (;;) {
        data.data_out = chunk.data();
        data.output_frames = 4096;
        if (const int error = src_process(state_, &data); error != 0) {
            throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
        }
        out.insert(out.end(), chunk.begin(),
                   chunk.begin() + static_cast<std::ptrdiff_t>(data.output_frames_gen * channels_));
        data.data_in += data.input_frames_used * channels_;
        data.input_frames -= data.input_frames_used;
        // Without `last`, frames the filter still holds back stay in state_ for the next call.
        // With it, the loop runs on with no input left until a pass yields nothing.
        if (data.input_frames == 0 && (!last || data.output_frames_gen == 0)) break;
    }
}

}  // namespace vantorell::hushwarden
