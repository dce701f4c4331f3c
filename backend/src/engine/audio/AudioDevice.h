// The audio-device layer: the few operations the engine needs from an audio API, shaped after
// RtAudio's version-6 interface so that the RtAudio implementation is a thin pass-through and
// tests can swap in virtual sound cards.
//
// An AudioDevice is one RtAudio object: bound to one host API, it enumerates devices and owns
// at most one stream. Errors are reported as codes (never as exceptions from the API's own
// threads); `errorText` tells the last one. The constructor of an implementation may throw.
//
// Threads: the engine calls every member on control threads under its instance mutex. The
// stream's callback runs on the API's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorell::hushwarden {

// Host APIs, in RtAudio's numbering.
enum class AudioApi : int {
    Unspecified = 0,
    MacOsCore = 1,
    LinuxAlsa = 2,
    UnixJack = 3,
    LinuxPulse = 4,
    LinuxOss = 5,
    WindowsAsio = 6,
    WindowsWasapi = 7,
    WindowsDs = 8,
    Dummy = 9,
};

// Result codes, in RtAudio's numbering: NoError and Warning are not failures.
enum class AudioError : int {
    NoError = 0,
    Warning = 1,
    UnknownError = 2,
    NoDevicesFound = 3,
    InvalidDevice = 4,
    DeviceDisconnect = 5,
    MemoryError = 6,
    InvalidParameter = 7,
    InvalidUse = 8,
    DriverError = 9,
    SystemError = 10,
    ThreadError = 11,
};

// Status bits handed to a callback.
inline constexpr unsigned kStatusInputOverflow = 0x1;
inline constexpr unsigned kStatusOutputUnderflow = 0x2;

struct AudioDeviceInfo {
    std::uint32_t id = 0;
    std::string name;  // UTF-8; empty when the lookup failed
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    std::vector<std::uint32_t> sampleRates;
    std::uint32_t preferredSampleRate = 0;
};

struct AudioStreamParams {
    std::uint32_t deviceId = 0;
    std::uint32_t channels = 0;
    std::uint32_t firstChannel = 0;
};

struct AudioStreamOptions {
    std::string streamName;
    bool hogDevice = false;         // exclusive use of the device
    bool scheduleRealtime = false;  // ask the API for real-time scheduling of its thread
    std::uint32_t numberOfBuffers = 0;
    int priority = 0;
};

// The stream callback, RtAudio's signature: interleaved 32-bit float buffers (either may be
// null for a one-sided stream), frames per channel, stream time, status bits, user data.
// Returns 0 to keep streaming.
using AudioCallback = int (*)(void* output, void* input, unsigned int frames, double streamTime,
                              unsigned int status, void* userData);

class AudioDevice {
  public:
    virtual ~AudioDevice() = default;

    virtual AudioApi currentApi() = 0;
    virtual std::vector<std::uint32_t> deviceIds() = 0;
    // Info for a device id; a failed lookup gives an empty name.
    virtual AudioDeviceInfo deviceInfo(std::uint32_t id) = 0;
    virtual std::uint32_t defaultInputDevice() = 0;
    virtual std::uint32_t defaultOutputDevice() = 0;

    // Opens the one stream of this object with 32-bit float interleaved samples. `output` or
    // `input` may be null for a one-sided stream. `bufferFrames` is the requested block size
    // on entry and the granted one on return.
    virtual AudioError openStream(const AudioStreamParams* output, const AudioStreamParams* input,
                                  std::uint32_t sampleRate, std::uint32_t* bufferFrames,
                                  AudioCallback callback, void* userData,
                                  const AudioStreamOptions& options) = 0;
    virtual AudioError startStream() = 0;
    virtual AudioError stopStream() = 0;
    virtual void closeStream() = 0;
    virtual bool isStreamRunning() = 0;
    virtual bool isStreamOpen() = 0;
    virtual std::string errorText() = 0;
};

// Creates AudioDevice objects and names the APIs compiled in.
class AudioBackend {
  public:
    virtual ~AudioBackend() = default;
    // A new device object for `api` (Unspecified lets the implementation pick). May throw.
    virtual std::unique_ptr<AudioDevice> create(AudioApi api) = 0;
    virtual std::vector<AudioApi> compiledApis() = 0;
    virtual std::string apiName(AudioApi api) = 0;
};

}  // namespace vantorell::hushwarden
