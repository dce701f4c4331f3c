// Conversions between the audio-device layer's values and RtAudio 6's, shared by RtAudioDevice
// and RtAudioBackend. Internal to the RtAudio implementation: only its .cpp files include this
// header (it pulls in RtAudio.h).
//
// The layer's enumerations use RtAudio's numbering and its callback has RtAudio's signature;
// the static_asserts below keep that true, so the conversions are plain casts with range checks.
//
// Threads: pure functions, callable from any thread. They own nothing.
#pragma once

#include <RtAudio.h>

#include <type_traits>

#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden::rtaudio_mapping {

static_assert(static_cast<int>(AudioApi::Unspecified) == RtAudio::UNSPECIFIED);
static_assert(static_cast<int>(AudioApi::MacOsCore) == RtAudio::MACOSX_CORE);
static_assert(static_cast<int>(AudioApi::LinuxAlsa) == RtAudio::LINUX_ALSA);
static_assert(static_cast<int>(AudioApi::UnixJack) == RtAudio::UNIX_JACK);
static_assert(static_cast<int>(AudioApi::LinuxPulse) == RtAudio::LINUX_PULSE);
static_assert(static_cast<int>(AudioApi::LinuxOss) == RtAudio::LINUX_OSS);
static_assert(static_cast<int>(AudioApi::WindowsAsio) == RtAudio::WINDOWS_ASIO);
static_assert(static_cast<int>(AudioApi::WindowsWasapi) == RtAudio::WINDOWS_WASAPI);
static_assert(static_cast<int>(AudioApi::WindowsDs) == RtAudio::WINDOWS_DS);
static_assert(static_cast<int>(AudioApi::Dummy) == RtAudio::RTAUDIO_DUMMY);
static_assert(RtAudio::NUM_APIS == 10);

static_assert(static_cast<int>(AudioError::NoError) == RTAUDIO_NO_ERROR);
static_assert(static_cast<int>(AudioError::Warning) == RTAUDIO_WARNING);
static_assert(static_cast<int>(AudioError::UnknownError) == RTAUDIO_UNKNOWN_ERROR);
static_assert(static_cast<int>(AudioError::NoDevicesFound) == RTAUDIO_NO_DEVICES_FOUND);
static_assert(static_cast<int>(AudioError::InvalidDevice) == RTAUDIO_INVALID_DEVICE);
static_assert(static_cast<int>(AudioError::DeviceDisconnect) == RTAUDIO_DEVICE_DISCONNECT);
static_assert(static_cast<int>(AudioError::MemoryError) == RTAUDIO_MEMORY_ERROR);
static_assert(static_cast<int>(AudioError::InvalidParameter) == RTAUDIO_INVALID_PARAMETER);
static_assert(static_cast<int>(AudioError::InvalidUse) == RTAUDIO_INVALID_USE);
static_assert(static_cast<int>(AudioError::DriverError) == RTAUDIO_DRIVER_ERROR);
static_assert(static_cast<int>(AudioError::SystemError) == RTAUDIO_SYSTEM_ERROR);
static_assert(static_cast<int>(AudioError::ThreadError) == RTAUDIO_THREAD_ERROR);

static_assert(kStatusInputOverflow == RTAUDIO_INPUT_OVERFLOW);
static_assert(kStatusOutputUnderflow == RTAUDIO_OUTPUT_UNDERFLOW);
// RtAudio 6 takes its callback as a std::function of the same signature; the layer's plain
// function pointer goes into it as it is.
static_assert(std::is_convertible_v<AudioCallback, RtAudioCallback>);
static_assert(std::is_same_v<RtAudioStreamStatus, unsigned int>);

inline RtAudio::Api toRtApi(AudioApi api) {
    const int value = static_cast<int>(api);
    if (value < 0 || value >= RtAudio::NUM_APIS) return RtAudio::UNSPECIFIED;
    return static_cast<RtAudio::Api>(value);
}

inline AudioApi fromRtApi(RtAudio::Api api) {
    const int value = static_cast<int>(api);
    if (value < 0 || value >= RtAudio::NUM_APIS) return AudioApi::Unspecified;
    return static_cast<AudioApi>(value);
}

inline AudioError fromRtError(RtAudioErrorType error) {
    const int value = static_cast<int>(error);
    if (value < RTAUDIO_NO_ERROR || value > RTAUDIO_THREAD_ERROR) return AudioError::UnknownError;
    return static_cast<AudioError>(value);
}

}  // namespace vantorell::hushwarden::rtaudio_mapping
