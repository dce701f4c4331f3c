// The AudioDevice of the real service: one RtAudio 6 object, every call passed straight through.
//
// The RtAudio object is built for the requested API with no error callback; RtAudio's warnings
// are switched off, so callers learn about failures only through the returned codes and
// errorText() (RtAudio still prints its errors, not its warnings, to stderr). Streams always use
// RTAUDIO_FLOAT32 with interleaved buffers; hogDevice and scheduleRealtime become
// RTAUDIO_HOG_DEVICE and RTAUDIO_SCHEDULE_REALTIME. The callback and its user data go to RtAudio
// unchanged and run on RtAudio's stream thread.
//
// Threads: like every AudioDevice, called from control threads, one at a time (the engine's
// instance mutex); not safe for concurrent calls. Owns the RtAudio object and so its stream:
// destruction closes an open stream, which stops the callback thread first.
//
// REQUIRES: openStream's bufferFrames is non-null.
// REQUIRES: no member is called from inside the stream's own callback.
#pragma once

#include <memory>

#include "engine/audio/AudioDevice.h"

class RtAudio;

namespace vantorell::hushwarden {

class RtAudioDevice final : public AudioDevice {
  public:
    // Unspecified lets RtAudio pick the first compiled API that has devices; an API that is not
    // compiled in falls back the same way. Throws only what RtAudio's constructor throws.
    explicit RtAudioDevice(AudioApi api);
    ~RtAudioDevice() override;

    RtAudioDevice(const RtAudioDevice&) = delete;
    RtAudioDevice& operator=(const RtAudioDevice&) = delete;

    AudioApi currentApi() override;
    std::vector<std::uint32_t> deviceIds() override;
    AudioDeviceInfo deviceInfo(std::uint32_t id) override;
    std::uint32_t defaultInputDevice() override;
    std::uint32_t defaultOutputDevice() override;

    AudioError openStream(const AudioStreamParams* output, const AudioStreamParams* input,
                          std::uint32_t sampleRate, std::uint32_t* bufferFrames,
                          AudioCallback callback, void* userData,
                          const AudioStreamOptions& options) override;
    AudioError startStream() override;
    AudioError stopStream() override;
    void closeStream() override;
    bool isStreamRunning() override;
    bool isStreamOpen() override;
    std::string errorText() override;

  private:
    std::unique_ptr<RtAudio> rt_;
};

}  // namespace vantorell::hushwarden
