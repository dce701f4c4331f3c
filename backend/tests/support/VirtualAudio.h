// A virtual audio driver: an AudioBackend whose sound cards and streams exist only in memory.
// Tests and benchmarks use it to drive the engine block by block; it is a test double, built into
// the test-support library and never into the service.
//
// The test (or whoever owns the backend) defines the cards; every device object created by the
// backend sees the current card list, as RtAudio re-probes its devices. Card ids are handed out
// from 129 upwards, like RtAudio's, and are never reused, so code that confuses ids with list
// positions fails here as it would with RtAudio.
//
// Nothing runs by itself: a stream's callback runs only when the test calls runCallback, once per
// call, on the calling thread. A stall is the test not calling it. The device objects follow
// RtAudio's rules for codes: opening an open stream or opening without parameters is InvalidUse,
// an unknown or removed card is InvalidDevice, too many channels is InvalidParameter, starting a
// running stream or stopping a stopped one is a Warning. A callback that returns non-zero stops
// its stream, as RtAudio does.
//
// Threads: every member of the backend and of its devices may be called from any thread; the
// shared state is guarded by one mutex, which is never held while a stream callback runs.
// stopStream, closeStream and a device's destruction wait for a callback of that stream that is
// in flight on another thread, as a real driver stops its thread. The backend owns the cards,
// the open records and the failure plans; the devices share that state, so a device may outlive
// the backend.
//
// REQUIRES: no stream callback calls stopStream, closeStream or destroys its own device (it would
// wait for itself), and runCallback is not called for the same stream from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

struct VirtualCard {
    std::string name;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    // When no card is flagged, the first card with channels in that direction is the default.
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    std::uint32_t preferredSampleRate = 48000;  // Hz; also the one rate listed in sampleRates
    // Block size every stream on this card gets, whatever was asked; 0 grants the request
    // (256 when 0 frames were asked). For a duplex stream the output card's value wins.
    std::uint32_t grantedFrames = 0;
};

// One openStream call, successful or not, as the device saw it.
struct VirtualOpenRecord {
    AudioApi api = AudioApi::Unspecified;  // of the device object that was asked
    std::optional<AudioStreamParams> output;
    std::optional<AudioStreamParams> input;
    std::uint32_t sampleRate = 0;
    std::uint32_t requestedFrames = 0;
    std::uint32_t grantedFrames = 0;  // 0 when the open failed
    AudioStreamOptions options;
    AudioError result = AudioError::NoError;
};

// A live device object and its stream, as streams() reports it.
struct VirtualStreamState {
    AudioApi api = AudioApi::Unspecified;
    std::string streamName;  // of the open stream; empty when none is open
    bool open = false;
    bool running = false;
    std::uint32_t outputDevice = 0;  // card ids of the open stream, 0 for an absent side
    std::uint32_t inputDevice = 0;
    std::uint32_t outputChannels = 0;
    std::uint32_t inputChannels = 0;
    std::uint32_t grantedFrames = 0;
};

struct VirtualAudioState;

class VirtualAudioBackend final : public AudioBackend {
  public:
    // `compiledApis` are the APIs this driver pretends to offer, in order of preference; create()
    // gives the first one for Unspecified or for an API not in the list (RtAudio falls back the
    // same way). An empty list stands for {Dummy}.
    explicit VirtualAudioBackend(std::vector<AudioApi> compiledApis = {AudioApi::WindowsWasapi,
                                                                       AudioApi::WindowsAsio});
    ~VirtualAudioBackend() override;

    VirtualAudioBackend(const VirtualAudioBackend&) = delete;
    VirtualAudioBackend& operator=(const VirtualAudioBackend&) = delete;

    // AudioBackend. create() throws std::runtime_error while a failCreate plan lasts.
    std::unique_ptr<AudioDevice> create(AudioApi api) override;
    std::vector<AudioApi> compiledApis() override;
    std::string apiName(AudioApi api) override;  // RtAudio's short names

    // --- Cards -------------------------------------------------------------------------------
    // Adds a card at the end of the device list and returns its id.
    std::uint32_t addCard(VirtualCard card);
    // Removes the first card with this name; false when there is none. Streams already open on
    // it stay open but get no more callbacks (runCallback returns nullopt for them); opening it
    // again fails with InvalidDevice and deviceInfo of its id gives an empty name.
    bool removeCard(const std::string& name);

    // --- Failures ----------------------------------------------------------------------------
    // The next `times` openStream calls fail with `code`, and errorText() of the device then
    // gives `text`. With a non-empty `streamName`, only opens of a stream of that name count.
    void failOpen(AudioError code, std::string text, int times = 1, std::string streamName = {});
    // The same for startStream.
    void failStart(AudioError code, std::string text, int times = 1, std::string streamName = {});
    // The next `times` create() calls throw std::runtime_error(text).
    void failCreate(std::string text, int times = 1);
    void clearFailures();

    // --- Driving the streams -----------------------------------------------------------------
    // Runs the callback of one open and started stream exactly once, on the calling thread.
    // `target` is a stream name (StreamOptions::streamName) or a card name; a stream-name match
    // wins over a card match, and among equals the oldest device object wins. `input` holds
    // frames x input channels interleaved samples, or is empty for silence. Returns the
    // interleaved output the callback produced (frames x output channels; empty for an
    // input-only stream), or nullopt when no running stream matches or its card was removed.
    // Throws std::invalid_argument when `input` is neither empty nor of the stream's size.
    std::optional<std::vector<float>> runCallback(const std::string& target, std::uint32_t frames,
                                                  unsigned status = 0,
                                                  const std::vector<float>& input = {});

    // --- Observing ---------------------------------------------------------------------------
    std::vector<VirtualOpenRecord> opens() const;  // every openStream call, oldest first
    void clearOpens();
    std::vector<VirtualStreamState> streams() const;  // every live device object, oldest first

  private:
    std::shared_ptr<VirtualAudioState> state_;
};

}  // namespace vantorell::hushwarden
