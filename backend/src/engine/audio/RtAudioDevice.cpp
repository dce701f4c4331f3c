/*
 * Carries out the device layer's calls on one RtAudio object, converting parameters on the way in
 * and API numbers, device records and error codes on the way out. The constructor creates that
 * object and the other methods share it through rt_. A stream has to be opened with openStream
 * before startStream can run it. Failures of the stream calls come back as codes, and errorText
 * then gives the message.
 */
#include "engine/audio/RtAudioDevice.h"

#include <RtAudio.h>

#include "engine/audio/RtAudioMapping.h"

namespace vantorell::hushwarden {

using rtaudio_mapping::fromRtApi;
using rtaudio_mapping::fromRtError;
using rtaudio_mapping::toRtApi;

namespace {

RtAudio::StreamParameters toRtParams(const AudioStreamParams& params) {
    RtAudio::StreamParameters rt;
    rt.deviceId = params.deviceId;
    rt.nChannels = params.channels;
    rt.firstChannel = params.firstChannel;
    return rt;
}

}  // namespace

RtAudioDevice::RtAudioDevice(AudioApi api) : rt_(std::make_unique<RtAudio>(toRtApi(api))) {
    rt_->showWarnings(false);
}

// Defined here, where RtAudio is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
RtAudioDevice::~RtAudioDevice() = default;

AudioApi RtAudioDevice::currentApi() {
    return fromRtApi(rt_->getCurrentApi());
}

std::vector<std::uint32_t> RtAudioDevice::deviceIds() {
    const std::vector<unsigned int> ids = rt_->getDeviceIds();
    return {ids.begin(), ids.end()};
}

AudioDeviceInfo RtAudioDevice::deviceInfo(std::uint32_t id) {
    const RtAudio::DeviceInfo rt = rt_->getDeviceInfo(id);
    AudioDeviceInfo info;
    // Taken from the argument rather than from RtAudio's record, so the id is set even when the
    // lookup fails and the name stays empty.
    info.id = id;
    info.name = rt.name;
    info.inputChannels = rt.inputChannels;
    info.outputChannels = rt.outputChannels;
    info.isDefaultInput = rt.isDefaultInput;
    info.isDefaultOutput = rt.isDefaultOutput;
    info.sampleRates.assign(rt.sampleRates.begin(), rt.sampleRates.end());
    info.preferredSampleRate = rt.preferredSampleRate;
    return info;
}

std::uint32_t RtAudioDevice::defaultInputDevice() {
    return rt_->getDefaultInputDevice();
}

std::uint32_t RtAudioDevice::defaultOutputDevice() {
    return rt_->getDefaultOutputDevice();
}

AudioError RtAudioDevice::openStream(const AudioStreamParams* output,
                                     const AudioStreamParams* input, std::uint32_t sampleRate,
                                     std::uint32_t* bufferFrames, AudioCallback callback,
                                     void* userData, const AudioStreamOptions& options) {
    // A missing side leaves its struct at the defaults, and the call below passes null for it,
    // which is how RtAudio knows the stream is one-sided.
    RtAudio::StreamParameters outParams;
    RtAudio::StreamParameters inParams;
    if (output != nullptr) outParams = toRtParams(*output);
    if (input != nullptr) inParams = toRtParams(*input);

    RtAudio::StreamOptions rtOptions;
    rtOptions.flags = 0;  // interleaved buffers: RTAUDIO_NONINTERLEAVED is never set
    if (options.hogDevice) rtOptions.flags |= RTAUDIO_HOG_DEVICE;
    if (options.scheduleRealtime) rtOptions.flags |= RTAUDIO_SCHEDULE_REALTIME;
    rtOptions.numberOfBuffers = options.numberOfBuffers;
    rtOptions.streamName = options.streamName;
    rtOptions.priority = options.priority;

    // RtAudio may change the block size through this pointer: a request for 256 frames granted as
    // 480 leaves 480 in *bufferFrames. The copy back happens whatever the result, so the caller
    // must check the code before relying on it.
    unsigned int frames = *bufferFrames;
    const RtAudioErrorType result = rt_->openStream(
        output != nullptr ? &outParams : nullptr, input != nullptr ? &inParams : nullptr,
        RTAUDIO_FLOAT32, sampleRate, &frames, callback, userData, &rtOptions);
    *bufferFrames = frames;
    return fromRtError(result);
}

AudioError RtAudioDevice::startStream() {
    return fromRtError(rt_->startStream());
}

AudioError RtAudioDevice::stopStream() {
    return fromRtError(rt_->stopStream());
}

void RtAudioDevice::closeStream() {
    rt_->closeStream();
}

bool RtAudioDevice::isStreamRunning() {
    return rt_->isStreamRunning();
}

bool RtAudioDevice::isStreamOpen() {
    return rt_->isStreamOpen();
}

std::string RtAudioDevice::errorText() {
    return rt_->getErrorText();
}

}  // namespace vantorell::hushwarden
