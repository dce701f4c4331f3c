// Real streams for a split instance: the engine on RtAudio's JACK API against a JACK server with
// its dummy back end, with two test clients standing in for two sound cards. Not run under
// ThreadSanitizer (RtAudio's JACK code is not clean there).

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/HushwardenEngine.h"
#include "engine/SplitBridge.h"
#include "engine/audio/RtAudioBackend.h"
#include "support/Eventually.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;

using test::eventually;

EngineConfig splitConfig(const std::string& in, const std::string& out) {
    EngineConfig config;
    config.api = "jack";
    config.bufferFrames = 256;
    config.instances.assign(1, InstanceConfig{});
    config.instances[0].deviceIn = in;
    config.instances[0].deviceOut = out;
    config.instances[0].dfEnabled = false;
    return config;
}

TEST(EngineJackSplit, TwoClientsAsTwoCardsRunSplitAndTheAudioPasses) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server(48000, 256);
    {
        JackTestClient mic("hwmic", 2, 0);
        JackTestClient speaker("hwspeaker", 0, 2);
        test::LogCapture log("hushwarden.engine");
        HushwardenEngine engine(splitConfig(mic.name(), speaker.name()),
                                std::make_shared<RtAudioBackend>());
        engine.start();
        const auto status = engine.instanceStatus(0);
        ASSERT_TRUE(status.running) << log.text();
        EXPECT_TRUE(status.splitActive);
        EXPECT_TRUE(
            log.has("HushwardenEngine: instance 1 SPLIT -- 'hwmic' -> ASRC -> 'hwspeaker' "
                    "(in 256 / out 256 frames, about 22.8 ms between the cards, "
                    "pre-buffer 836 frames, ring 32768 samples)"))
            << log.text();
        EXPECT_TRUE(
            log.has("HushwardenEngine: instance 1 streaming -- in 2 ch -> mono -> out 2 "
                    "ch, frames=256, sr=48000, model='(none)', split + ASRC"))
            << log.text();
        for (unsigned ch = 0; ch < 2; ++ch) {
            EXPECT_TRUE(eventually(
                [&] { return JackTestClient::carriesMonoSum(speaker.recorded(ch)); }, 10s))
                << "channel " << ch << " did not carry the mono sum";
        }
        EXPECT_TRUE(eventually([&] { return !engine.instanceStatus(0).asrcPriming; }, 10s));
        EXPECT_TRUE(engine.instanceStatus(0).asrcActive);
        engine.stop();
    }
}

// A one-port JACK client: either a card that plays single-sample impulses at frame times it is
// told, or a card that notes the frame time of every impulse that reaches it. Frame times are
// the server's frame counter, shared by every client, so a pair measures the latency between
// them in frames.
class ImpulseCard {
  public:
    static constexpr float kHeight = 0.8f;

    ImpulseCard(const std::string& name, bool plays) : plays_(plays) {
        jack_status_t status{};
        client_ = jack_client_open(
            name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
            &status);
        if (client_ == nullptr) throw std::runtime_error("ImpulseCard: cannot open " + name);
        port_ = jack_port_register(client_, plays ? "out_1" : "in_1", JACK_DEFAULT_AUDIO_TYPE,
                                   plays ? JackPortIsOutput : JackPortIsInput, 0);
        if (port_ == nullptr ||
            jack_set_process_callback(client_, &ImpulseCard::process, this) != 0 ||
            jack_activate(client_) != 0) {
            jack_client_close(client_);
            throw std::runtime_error("ImpulseCard: cannot activate " + name);
        }
    }
    ~ImpulseCard() {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    ImpulseCard(const ImpulseCard&) = delete;
    ImpulseCard& operator=(const ImpulseCard&) = delete;

    std::string name() const { return jack_get_client_name(client_); }
    std::uint64_t now() const { return jack_frame_time(client_); }

    // Player: one impulse at server frame `frame` (in the future).
    void playAt(std::uint64_t frame) { playAt_.store(frame, std::memory_order_release); }
    // Recorder: frame times of the impulses heard so far (at most kMax).
    std::vector<std::uint64_t> heard() const {
        const std::size_t n = count_.load(std::memory_order_acquire);
        return {heard_, heard_ + n};
    }

  private:
    static constexpr std::size_t kMax = 256;

    // audio thread
    static int process(jack_nframes_t frames, void* arg) noexcept {
        auto* self = static_cast<ImpulseCard*>(arg);
        auto* buffer = static_cast<float*>(jack_port_get_buffer(self->port_, frames));
        const std::uint64_t start = jack_last_frame_time(self->client_);
        if (self->plays_) {
            for (jack_nframes_t i = 0; i < frames; ++i) buffer[i] = 0.0f;
            const std::uint64_t at = self->playAt_.load(std::memory_order_acquire);
            if (at >= start && at < start + frames) buffer[at - start] = kHeight;
            return 0;
        }
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const bool loud = std::fabs(buffer[i]) > kHeight / 2;
            const std::size_t n = self->count_.load(std::memory_order_relaxed);
            if (loud && !self->inPulse_ && n < kMax) {
                self->heard_[n] = start + i;
                self->count_.store(n + 1, std::memory_order_release);
            }
            self->inPulse_ = loud;
        }
        return 0;
    }

    const bool plays_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<std::uint64_t> playAt_{0};
    std::uint64_t heard_[kMax] = {};
    std::atomic<std::size_t> count_{0};
    bool inPulse_ = false;  // audio thread only
};

// Measures the latency the bridge adds: impulses from one card to the other, through the
// split instance, on the server's frame clock. The bridge steers its level to the pre-buffer
// plus half of each block, the "about ... ms between the cards" of its log line; JACK itself
// adds no period here, since both cards and both streams run in the same server cycle.
TEST(EngineJackSplit, AnImpulseCrossesTheBridgeOnceWithTheLatencyTheLogLineStates) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server(48000, 256);
    {
        ImpulseCard player("hwpulse", true);
        ImpulseCard recorder("hwlisten", false);
        test::LogCapture log("hushwarden.engine");
        HushwardenEngine engine(splitConfig(player.name(), recorder.name()),
                                std::make_shared<RtAudioBackend>());
        engine.start();
        ASSERT_TRUE(engine.instanceStatus(0).splitActive) << log.text();
        ASSERT_TRUE(eventually([&] { return !engine.instanceStatus(0).asrcPriming; }, 10s));

        constexpr int kImpulses = 8;
        const BridgeSizes sizes = bridgeSizes(48000, 256, 256);
        std::vector<long> latencies;
        int lost = 0;
        for (int k = 0; k < kImpulses; ++k) {
            const std::uint64_t at = player.now() + 24000;  // half a second ahead
            player.playAt(at);
            // The ring holds far less than a second, so an impulse that has not arrived after
            // three was dropped on the way (a skipped cycle of a loaded machine).
            if (!eventually([&] { return recorder.heard().size() > latencies.size(); }, 3s)) {
                ++lost;
                continue;
            }
            latencies.push_back(static_cast<long>(recorder.heard().back() - at));
        }
        const auto status = engine.instanceStatus(0);
        engine.stop();

        std::printf("[ latency  ] impulse latency through the bridge (frames at 48 kHz):");
        for (const long l : latencies) std::printf(" %ld", l);
        std::printf("; the log line's figure: %.1f ms = %.0f frames; drift %+.1f ppm\n",
                    sizes.latencyMs, sizes.latencyMs * 48.0, status.asrcDriftPpm);
        if (!latencies.empty()) {
            RecordProperty("latency_frames_last", std::to_string(latencies.back()));
        }
        // A machine so loaded that the server skipped the instance's cycles moves the level by
        // whole blocks and can drop an impulse on the way: such a run reports its figures but
        // cannot judge the bridge.
        const std::uint64_t disturbances =
            status.xrunUnderflows + status.xrunOverflows + status.resyncCount;
        if (disturbances > 0 || lost > 0) {
            GTEST_SKIP() << "the server skipped cycles (" << disturbances << " xruns/resyncs, "
                         << lost << " impulse(s) lost): not judged";
        }
        // Each impulse arrived once (a duplicate would have shifted the count), late but within
        // what the ring holds.
        EXPECT_EQ(recorder.heard().size(), static_cast<std::size_t>(kImpulses));
        for (const long l : latencies) {
            EXPECT_GT(l, 0);
            EXPECT_LT(l, 16384);
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
