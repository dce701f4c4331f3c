// The soak's JACK client: a sound card that plays the test signal into every instance and
// hears what every instance plays, and the witness of the JACK server's own xruns.
//
// RtAudio lists every JACK client with ports as a device, so the service's instances open this
// client by its name as both their input and output device. Its two output ports play the
// same looped test signal: a speech-like voiced sound (a gliding harmonic tone in syllables and
// phrases) over background noise, either from a sound file (looped) or generated. Its two
// input ports receive the sum of all instances' outputs; the peak level of each period is kept.
//
// The server calls the xrun callback once per xrun; each is counted and its time (steady clock)
// kept in a buffer allocated up front, so xrunTimesNs() can match the service's xrun counts
// against the server's. The buffer holds kMaxXrunTimes; later xruns are only counted.
//
// Threads: constructor, destructor and the readers on a control thread. The process and xrun
// callbacks run on JACK's threads, write only preallocated memory and publish with release
// stores; the readers take with acquire loads. Owns the JACK client.
// REQUIRES: the server named `serverName` is running; the constructor throws
//           std::runtime_error when the client cannot be opened or activated.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorell::hushwarden {

class SignalClient {
  public:
    static constexpr std::size_t kMaxXrunTimes = 1 << 16;

    // `noise`: mono samples at the server's rate to loop under the voice; empty = generated.
    SignalClient(const std::string& clientName, const std::string& serverName,
                 std::vector<float> noise);
    ~SignalClient();
    SignalClient(const SignalClient&) = delete;
    SignalClient& operator=(const SignalClient&) = delete;

    // The device name under which the service finds this client.
    std::string name() const;
    std::uint32_t sampleRate() const { return sampleRate_; }

    std::uint64_t xrunCount() const { return xruns_.load(std::memory_order_acquire); }
    // Steady-clock times (ns) of the first kMaxXrunTimes xruns.
    std::vector<std::int64_t> xrunTimesNs() const;
    // The highest peak heard on the input ports since the last call (linear), then reset.
    float takeOutputPeak();
    std::uint64_t periods() const { return periods_.load(std::memory_order_relaxed); }

    // Reads a mono sound file for the noise bed (first channel), or returns empty with a note
    // in `why` when it cannot. No resampling: a file at another rate plays at another pitch.
    static std::vector<float> readNoiseFile(const std::string& path, std::string& why);

  private:
    static int onProcess(jack_nframes_t frames, void* self);  // audio thread
    static int onXrun(void* self);                            // JACK's notification thread
    void buildSignal(std::vector<float> noise);

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> outPorts_;
    std::vector<jack_port_t*> inPorts_;
    std::uint32_t sampleRate_ = 48000;
    std::vector<float> signal_;  // the loop, built before activation
    std::size_t position_ = 0;   // audio thread only
    std::vector<std::int64_t> xrunTimes_;
    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<std::uint64_t> periods_{0};
    std::atomic<float> peak_{0.0f};
};

}  // namespace vantorell::hushwarden
