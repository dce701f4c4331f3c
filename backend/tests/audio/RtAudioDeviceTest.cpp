// RtAudioDevice over a real JACK server (dummy backend): the pass-through to RtAudio 6 lists a
// JACK client as a sound card, streams audio both ways, and survives the server dying under it.
#include "engine/audio/RtAudioDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/audio/RtAudioBackend.h"
#include "support/Eventually.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// audio thread: copies the interleaved input to the output, `*userData` channels wide.
int copyThrough(void* output, void* input, unsigned int frames, double, unsigned int,
                void* userData) {
    const unsigned channels = *static_cast<const unsigned*>(userData);
    std::memcpy(output, input, std::size_t{frames} * channels * sizeof(float));
    return 0;
}

std::optional<AudioDeviceInfo> findDevice(AudioDevice& device, const std::string& name) {
    for (const std::uint32_t id : device.deviceIds()) {
        AudioDeviceInfo info = device.deviceInfo(id);
        if (info.name == name) return info;
    }
    return std::nullopt;
}

TEST(RtAudioDevice, DuplexJackStreamCarriesACardsSignalAndSurvivesTheServerDying) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server(48000, 256);
    auto card = std::make_unique<JackTestClient>("hwcard", 2, 2);
    RtAudioBackend backend;
    std::unique_ptr<AudioDevice> device = backend.create(AudioApi::UnixJack);
    ASSERT_EQ(device->currentApi(), AudioApi::UnixJack);

    const std::optional<AudioDeviceInfo> info = findDevice(*device, card->name());
    ASSERT_TRUE(info) << "the JACK test client is not listed as a device";
    EXPECT_EQ(info->inputChannels, 2u);
    EXPECT_EQ(info->outputChannels, 2u);
    EXPECT_EQ(info->preferredSampleRate, 48000u);

    const AudioStreamParams params{info->id, 2, 0};
    AudioStreamOptions options;
    options.streamName = "vantorell.hushwarden.1";
    unsigned channels = 2;
    std::uint32_t frames = 512;
    ASSERT_EQ(
        device->openStream(&params, &params, 48000, &frames, &copyThrough, &channels, options),
        AudioError::NoError)
        << device->errorText();
    EXPECT_EQ(frames, 256u) << "JACK grants the server's period";
    ASSERT_EQ(device->startStream(), AudioError::NoError) << device->errorText();
    EXPECT_TRUE(device->isStreamRunning());

    // Each of the card's sines comes back on its own channel.
    for (unsigned ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(eventually(
            [&] {
                return card->recordedTone(ch, JackTestClient::frequencyHz(ch),
                                          JackTestClient::frequencyHz(1 - ch));
            },
            10s))
            << "channel " << ch << ": the card's sine did not come back through the stream";
    }

    // The server dies under the running stream. RtAudio notices and closes the stream on its
    // own thread; afterwards stop and close only report that there is nothing left to do.
    server.kill();
    ASSERT_TRUE(eventually([&] { return !device->isStreamOpen(); }, 10s))
        << "RtAudio did not notice that the JACK server went away";
    AudioError stopped = AudioError::NoError;
    EXPECT_NO_THROW(stopped = device->stopStream());
    EXPECT_TRUE(stopped == AudioError::NoError || stopped == AudioError::Warning)
        << static_cast<int>(stopped);
    EXPECT_NO_THROW(device->closeStream());
    EXPECT_FALSE(device->isStreamRunning());
    EXPECT_FALSE(device->isStreamOpen());
    device.reset();
    card.reset();

    // A new server under the same name serves new device objects again.
    server.restart();
    std::unique_ptr<AudioDevice> again = backend.create(AudioApi::UnixJack);
    const std::optional<AudioDeviceInfo> system = findDevice(*again, "system");
    ASSERT_TRUE(system);
    EXPECT_EQ(system->inputChannels, 2u);
    EXPECT_EQ(system->outputChannels, 2u);
}

TEST(RtAudioDevice, WithoutAJackServerThereAreNoDevicesAndOpeningFails) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server;
    server.kill();  // JACK_DEFAULT_SERVER now names a server that is gone
    RtAudioBackend backend;
    std::unique_ptr<AudioDevice> device = backend.create(AudioApi::UnixJack);
    EXPECT_EQ(device->currentApi(), AudioApi::UnixJack);
    EXPECT_TRUE(device->deviceIds().empty());
    const AudioStreamParams params{129, 2, 0};
    std::uint32_t frames = 256;
    unsigned channels = 2;
    const AudioError opened =
        device->openStream(&params, nullptr, 48000, &frames, &copyThrough, &channels, {});
    EXPECT_GE(static_cast<int>(opened), static_cast<int>(AudioError::UnknownError));
    EXPECT_NE(device->errorText(), "");
    EXPECT_FALSE(device->isStreamOpen());
}

}  // namespace
}  // namespace vantorell::hushwarden
