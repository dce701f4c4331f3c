// The AudioBackend of the real service: makes RtAudioDevice objects and reports the APIs this
// build of RtAudio was compiled with, by RtAudio's own names.
//
// Threads: stateless; any thread may call it. Owns nothing; each created device belongs to the
// caller.
#pragma once

#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

class RtAudioBackend final : public AudioBackend {
  public:
    // A new RtAudio object for `api` (see RtAudioDevice for the fallbacks).
    std::unique_ptr<AudioDevice> create(AudioApi api) override;
    // RtAudio's compiled APIs, in its order of preference.
    std::vector<AudioApi> compiledApis() override;
    // RtAudio's short name ("alsa", "jack", "wasapi", ...); empty for an unknown value.
    std::string apiName(AudioApi api) override;
};

}  // namespace vantorell::hushwarden
