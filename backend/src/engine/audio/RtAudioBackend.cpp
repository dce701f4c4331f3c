/*
 * Hands out RtAudioDevice objects and answers API queries through RtAudio's static functions, so
 * listing or naming APIs opens no device.
 */
#include "engine/audio/RtAudioBackend.h"

#include <RtAudio.h>

#include "engine/audio/RtAudioDevice.h"
#include "engine/audio/RtAudioMapping.h"

namespace vantorell::hushwarden {

std::unique_ptr<AudioDevice> RtAudioBackend::create(AudioApi api) {
    return std::make_unique<RtAudioDevice>(api);
}

std::vector<AudioApi> RtAudioBackend::compiledApis() {
    std::vector<RtAudio::Api> rtApis;
    RtAudio::getCompiledApi(rtApis);
    std::vector<AudioApi> apis;
    apis.reserve(rtApis.size());
    for (const RtAudio::Api api : rtApis) apis.push_back(rtaudio_mapping::fromRtApi(api));
    return apis;
}

std::string RtAudioBackend::apiName(AudioApi api) {
    const int value = static_cast<int>(api);
    // Checked here because toRtApi turns an out-of-range value into UNSPECIFIED, whose name would
    // then be returned instead of an empty string.
    if (value < 0 || value >= RtAudio::NUM_APIS) return {};
    return RtAudio::getApiName(rtaudio_mapping::toRtApi(api));
}

}  // namespace vantorell::hushwarden
