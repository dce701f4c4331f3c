// Test fixture: a JACK client that stands in for a sound card. RtAudio lists every JACK client
// that has ports as a device, so this client shows up as a card with `outputs` capture channels
// (its output ports, which play a known signal) and `inputs` playback channels (its input ports,
// which record what reaches them).
//
// Output port k ("out_<k+1>") plays a sine of frequencyHz(k) at kAmplitude, starting at phase 0
// when the client is activated. Input port k ("in_<k+1>") records into a buffer allocated up
// front (recordSeconds long); recording stops when the buffer is full.
//
// Threads: the constructor, the destructor and connect*() run on a control thread; the process
// callback runs on JACK's thread and only writes the preallocated buffers, publishing the count of
// recorded frames with a release store (no lock, no allocation, no logging). recordedFrames() and
// recorded() may be called from any thread at any time: they read only frames already published.
// Owns the JACK client and its ports; the destructor deactivates and closes it.
//
// REQUIRES: a JACK server is running for JACK_DEFAULT_SERVER (see JackServer); the constructor
//           throws std::runtime_error when the client cannot be opened or activated.
#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorell::hushwarden {

class JackTestClient {
  public:
    static constexpr float kAmplitude = 0.5f;

    // The sine on output channel `channel` (0-based): 500 Hz, 1000 Hz, 1500 Hz, ...
    static double frequencyHz(unsigned channel) { return 500.0 * (channel + 1); }

    // The first frame whose magnitude reaches `threshold`, or nullopt.
    static std::optional<std::size_t> onset(const std::vector<float>& samples, float threshold) {
        for (std::size_t n = 0; n < samples.size(); ++n) {
            if (std::fabs(samples[n]) >= threshold) return n;
        }
        return std::nullopt;
    }

    // The amplitude of the `hz` component of samples[begin, begin + count), whatever its phase
    // (a single-bin DFT). Exact for a sine with a whole number of cycles in the window.
    static double toneAmplitude(const std::vector<float>& samples, std::size_t begin,
                                std::size_t count, double hz, double sampleRate) {
        double inPhase = 0.0;
        double quadrature = 0.0;
        for (std::size_t n = 0; n < count; ++n) {
            const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / sampleRate;
            inPhase += samples.at(begin + n) * std::cos(w);
            quadrature += samples.at(begin + n) * std::sin(w);
        }
        return 2.0 * std::sqrt(inPhase * inPhase + quadrature * quadrature) /
               static_cast<double>(count);
    }

    // Whether `samples` hold, in some 2400-frame stretch after the first sound, the sines of
    // output channels 0 and 1 at half the amplitude each: the mono sum (a + b) / 2 of a card
    // playing both, as the service's chain fans it out.
    static bool carriesMonoSum(const std::vector<float>& samples, double sampleRate = 48000.0) {
        constexpr std::size_t kWindow = 2400;
        const double half = kAmplitude / 2.0;
        const auto start = onset(samples, 0.05f);
        if (!start) return false;
        for (std::size_t begin = *start; begin + kWindow <= samples.size(); begin += kWindow / 4) {
            const double a = toneAmplitude(samples, begin, kWindow, frequencyHz(0), sampleRate);
            const double b = toneAmplitude(samples, begin, kWindow, frequencyHz(1), sampleRate);
            if (std::fabs(a - half) < 0.02 && std::fabs(b - half) < 0.02) return true;
        }
        return false;
    }

    // Whether input port `channel` has recorded, after its first sound, some stretch of `window`
    // frames that holds the sine of `hz` at kAmplitude (within `tolerance`) and, when given, no
    // more than `tolerance` of `absentHz`. One clean stretch is asked for, not a clean recording:
    // a loaded test machine makes JACK skip cycles now and then. Both frequencies should fit a
    // whole number of cycles into the window (the test sines do for 2400 frames at 48 kHz).
    bool recordedTone(unsigned channel, double hz, std::optional<double> absentHz = std::nullopt,
                      std::size_t window = 2400, double tolerance = 0.02) const {
        const std::vector<float> samples = recorded(channel);
        const std::optional<std::size_t> start = onset(samples, 0.05f);
        if (!start) return false;
        for (std::size_t begin = *start; begin + window <= samples.size(); begin += window / 4) {
            const double present = toneAmplitude(samples, begin, window, hz, sampleRate_);
            if (std::fabs(present - kAmplitude) > tolerance) continue;
            if (absentHz &&
                toneAmplitude(samples, begin, window, *absentHz, sampleRate_) > tolerance) {
                continue;
            }
            return true;
        }
        return false;
    }

    JackTestClient(const std::string& name, unsigned outputs, unsigned inputs,
                   double recordSeconds = 10.0) {
        jack_status_t status{};
        client_ = jack_client_open(
            name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
            &status);
        if (client_ == nullptr) {
            throw std::runtime_error("JackTestClient: cannot open client '" + name +
                                     "' (jack status " + std::to_string(static_cast<int>(status)) +
                                     ")");
        }
        name_ = jack_get_client_name(client_);
        sampleRate_ = jack_get_sample_rate(client_);
        for (unsigned k = 0; k < outputs; ++k) {
            outPorts_.push_back(registerPort("out_" + std::to_string(k + 1), JackPortIsOutput));
            increments_.push_back(2.0 * std::numbers::pi * frequencyHz(k) / sampleRate_);
        }
        for (unsigned k = 0; k < inputs; ++k) {
            inPorts_.push_back(registerPort("in_" + std::to_string(k + 1), JackPortIsInput));
        }
        capacity_ = static_cast<std::size_t>(recordSeconds * sampleRate_);
        recording_.assign(inputs, std::vector<float>(capacity_, 0.0f));
        if (jack_set_process_callback(client_, &JackTestClient::process, this) != 0 ||
            jack_activate(client_) != 0) {
            jack_client_close(client_);
            throw std::runtime_error("JackTestClient: cannot activate '" + name_ + "'");
        }
    }

    ~JackTestClient() {
        jack_deactivate(client_);
        jack_client_close(client_);
    }

    JackTestClient(const JackTestClient&) = delete;
    JackTestClient& operator=(const JackTestClient&) = delete;

    // The name the server gave the client (the device name RtAudio lists).
    const std::string& name() const { return name_; }
    std::uint32_t sampleRate() const { return sampleRate_; }

    // Connects output port k to the k-th input port whose name matches `portPattern` (a JACK
    // port-name regular expression, e.g. "^other:"). Returns the number of connections made.
    unsigned connectOutputsTo(const std::string& portPattern) {
        return connect(portPattern, JackPortIsInput, outPorts_, true);
    }

    // Connects the k-th output port matching `portPattern` to input port k. Returns the number
    // of connections made.
    unsigned connectInputsFrom(const std::string& portPattern) {
        return connect(portPattern, JackPortIsOutput, inPorts_, false);
    }

    // Frames recorded so far on every input port.
    std::size_t recordedFrames() const { return recorded_.load(std::memory_order_acquire); }

    // A copy of what input port `channel` recorded so far.
    std::vector<float> recorded(unsigned channel) const {
        const std::size_t frames = recordedFrames();
        const std::vector<float>& buffer = recording_.at(channel);
        return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames)};
    }

  private:
    jack_port_t* registerPort(const std::string& portName, unsigned long flags) {
        jack_port_t* port =
            jack_port_register(client_, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
        if (port == nullptr) {
            jack_client_close(client_);
            throw std::runtime_error("JackTestClient: cannot register port " + portName);
        }
        return port;
    }

    unsigned connect(const std::string& pattern, unsigned long otherFlags,
                     const std::vector<jack_port_t*>& ours, bool oursIsSource) {
        const char** others =
            jack_get_ports(client_, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, otherFlags);
        if (others == nullptr) return 0;
        unsigned made = 0;
        for (std::size_t k = 0; k < ours.size() && others[k] != nullptr; ++k) {
            const char* own = jack_port_name(ours[k]);
            const int result = oursIsSource ? jack_connect(client_, own, others[k])
                                            : jack_connect(client_, others[k], own);
            if (result == 0) ++made;
        }
        jack_free(others);
        return made;
    }

    // audio thread
    static int process(jack_nframes_t frames, void* arg) noexcept {
        auto* self = static_cast<JackTestClient*>(arg);
        for (std::size_t k = 0; k < self->outPorts_.size(); ++k) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->outPorts_[k], frames));
            const double increment = self->increments_[k];
            for (jack_nframes_t i = 0; i < frames; ++i) {
                const double frame = static_cast<double>(self->played_ + i);
                out[i] = kAmplitude * static_cast<float>(std::sin(increment * frame));
            }
        }
        self->played_ += frames;

        const std::size_t done = self->recorded_.load(std::memory_order_relaxed);
        const std::size_t take = std::min<std::size_t>(frames, self->capacity_ - done);
        if (take == 0) return 0;
        for (std::size_t k = 0; k < self->inPorts_.size(); ++k) {
            const auto* in =
                static_cast<const float*>(jack_port_get_buffer(self->inPorts_[k], frames));
            float* dest = self->recording_[k].data() + done;
            for (std::size_t i = 0; i < take; ++i) dest[i] = in[i];
        }
        self->recorded_.store(done + take, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    std::string name_;
    std::uint32_t sampleRate_ = 0;
    std::vector<jack_port_t*> outPorts_;
    std::vector<jack_port_t*> inPorts_;
    std::vector<double> increments_;  // radians per frame, per output port
    std::size_t capacity_ = 0;        // frames per recording buffer
    std::vector<std::vector<float>> recording_;
    std::uint64_t played_ = 0;  // audio thread only
    std::atomic<std::size_t> recorded_{0};
};

}  // namespace vantorell::hushwarden
