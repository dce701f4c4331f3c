/*
 * Plays a prebuilt loop into a JACK server, measures the peak of what comes back and records the
 * times of xruns. The constructor opens the client, learns the sample rate, builds the loop for
 * that rate, registers ports and callbacks and activates last, because onProcess() uses the loop
 * and the ports without checks. From then on the callbacks write, and the control thread reads
 * their results through the atomics.
 */
#include "hushwarden-soak/SignalClient.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vantorell::hushwarden {
namespace {

constexpr unsigned kPorts = 2;
// Four whole 2 s phrase cycles, so the wrap falls at the end of a pause.
constexpr double kLoopSeconds = 8.0;

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::vector<float> SignalClient::readNoiseFile(const std::string& path, std::string& why) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // There is no handle to ask, and with a null one sf_strerror() gives the reason of the
        // failed open.
        why = sf_strerror(nullptr);
        return {};
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                              static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // The file may yield fewer frames than its header promises; only those read are kept.
    std::vector<float> mono(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)));
    for (std::size_t n = 0; n < mono.size(); ++n) {
        mono[n] = frames[n * static_cast<std::size_t>(info.channels)];
    }
    if (mono.empty()) why = "no samples";
    return mono;
}

void SignalClient::buildSignal(std::vector<float> noise) {
    const double rate = sampleRate_;
    std::size_t length = static_cast<std::size_t>(kLoopSeconds * rate);
    if (noise.empty()) {
        // Generated noise: white, then a one-pole low-pass for a rumble-like colour.
        noise.resize(length);
        // The fixed start value makes the generated noise the same on every run at a given rate.
        std::uint32_t state = 0x2545f491u;
        float lp = 0.0f;
        for (float& s : noise) {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^23 span 0 to just under 2; taking off 1 gives -1 to
            // just under 1.
            const float white = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
            lp += 0.2f * (white - lp);
            s = 0.5f * white + lp;
        }
    }
    // Scale the noise to about -32 dBFS RMS.
    double sum = 0.0;
    for (const float s : noise) sum += static_cast<double>(s) * s;
    const double rms = std::sqrt(sum / static_cast<double>(noise.size()));
    // -32 dB is a factor of about 0.025, so noise with an RMS of 0.1 gets a gain of about 0.25.
    // Silent noise gets 0 instead of a division by zero.
    const double noiseGain = rms > 0.0 ? std::pow(10.0, -32.0 / 20.0) / rms : 0.0;

    signal_.assign(length, 0.0f);
    double phase = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / rate;
        // Phrases of 1.6 s with 0.4 s pauses, syllables at 4 per second.
        const double inPhrase = std::fmod(t, 2.0) < 1.6 ? 1.0 : 0.0;
        const double syllable = std::pow(std::sin(std::numbers::pi * 4.0 * t), 2.0);
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        // Adding up the step of each sample keeps the wave continuous while f0 glides between 110
        // and 170 Hz.
        phase += 2.0 * std::numbers::pi * f0 / rate;
        double voice = 0.0;
        // Harmonics at or above half the sample rate would alias, so they are left out; at 48 kHz
        // all 24 fit, the highest reaching 4080 Hz.
        for (int k = 1; k <= 24 && k * f0 < rate / 2.0; ++k) voice += std::sin(k * phase) / k;
        const double speech = 0.08 * inPhrase * syllable * voice;
        const double bed = noiseGain * noise[n % noise.size()];
        signal_[n] = static_cast<float>(std::clamp(speech + bed, -0.9, 0.9));
    }
}

SignalClient::SignalClient(const std::string& clientName, const std::string& serverName,
                           std::vector<float> noise)
    : xrunTimes_(kMaxXrunTimes, 0) {
    jack_status_t status{};
    // JackNoStartServer makes a missing server an error instead of launching one, and
    // JackUseExactName makes a name already taken an error instead of altering it.
    client_ = jack_client_open(
        clientName.c_str(),
        static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName), &status,
        serverName.c_str());
    if (client_ == nullptr) {
        throw std::runtime_error("cannot open JACK client '" + clientName + "' on server '" +
                                 serverName + "' (status " + std::to_string(status) + ")");
    }
    sampleRate_ = jack_get_sample_rate(client_);
    buildSignal(std::move(noise));
    for (unsigned p = 0; p < kPorts; ++p) {
        const std::string out = "out_" + std::to_string(p + 1);
        const std::string in = "in_" + std::to_string(p + 1);
        outPorts_.push_back(
            jack_port_register(client_, out.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        inPorts_.push_back(
            jack_port_register(client_, in.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        if (outPorts_.back() == nullptr || inPorts_.back() == nullptr) {
            // The destructor does not run when the constructor throws, so the client is closed
            // here.
            jack_client_close(client_);
            throw std::runtime_error("cannot register the ports of JACK client " + clientName);
        }
    }
    jack_set_process_callback(client_, &SignalClient::onProcess, this);
    jack_set_xrun_callback(client_, &SignalClient::onXrun, this);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        throw std::runtime_error("cannot activate JACK client " + clientName);
    }
}

SignalClient::~SignalClient() {
    jack_deactivate(client_);
    jack_client_close(client_);
}

std::string SignalClient::name() const {
    return jack_get_client_name(client_);
}

int SignalClient::onProcess(jack_nframes_t frames, void* self) {
    auto& c = *static_cast<SignalClient*>(self);
    float* out[kPorts];
    for (unsigned p = 0; p < kPorts; ++p) {
        // JACK may hand out a different buffer each period, so the pointers are fetched anew and
        // not kept.
        out[p] = static_cast<float*>(jack_port_get_buffer(c.outPorts_[p], frames));
    }
    for (jack_nframes_t n = 0; n < frames; ++n) {
        const float s = c.signal_[c.position_];
        c.position_ = c.position_ + 1 == c.signal_.size() ? 0 : c.position_ + 1;
        for (unsigned p = 0; p < kPorts; ++p) out[p][n] = s;
    }
    float peak = 0.0f;
    for (unsigned p = 0; p < kPorts; ++p) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(c.inPorts_[p], frames));
        for (jack_nframes_t n = 0; n < frames; ++n) peak = std::max(peak, std::fabs(in[n]));
    }
    // Only this thread raises peak_; takeOutputPeak() swaps in 0. A reset between the load and the
    // store leaves this peak for the next reading.
    if (peak > c.peak_.load(std::memory_order_relaxed)) {
        c.peak_.store(peak, std::memory_order_relaxed);
    }
    c.periods_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int SignalClient::onXrun(void* self) {
    auto& c = *static_cast<SignalClient*>(self);
    const std::uint64_t index = c.xruns_.load(std::memory_order_relaxed);
    // Index 65535 is the last that gets a time; from 65536 on only the count grows.
    if (index < kMaxXrunTimes) c.xrunTimes_[index] = steadyNowNs();
    c.xruns_.store(index + 1, std::memory_order_release);  // publishes the time written above
    return 0;
}

std::vector<std::int64_t> SignalClient::xrunTimesNs() const {
    // xrunCount() loads with acquire, which pairs with the release store in onXrun(), so the times
    // below the count are completely written.
    const std::uint64_t count = std::min<std::uint64_t>(xrunCount(), kMaxXrunTimes);
    return {xrunTimes_.begin(), xrunTimes_.begin() + static_cast<std::ptrdiff_t>(count)};
}

float SignalClient::takeOutputPeak() {
    return peak_.exchange(0.0f, std::memory_order_relaxed);
}

}  // namespace vantorell::hushwarden
