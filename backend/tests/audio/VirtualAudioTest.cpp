/*
 * Exercises the simulated audio backend, in which the test plays the part of the driver. A test
 * adds cards to a VirtualAudioBackend, creates devices from it, opens and starts a stream, and
 * then calls runCallback to push one block through the stream callback and get its output back.
 * Cards, stream states, records of opens and planned failures belong to the backend, so a change
 * made there shows up in devices that already exist. The order matters: a stream that is not open
 * and started cannot be driven.
 */
#include "support/VirtualAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vantorell::hushwarden {
namespace {

// A stream callback that forwards to a std::function, so each test writes its own body.
struct Callback {
    // Bodies usually capture locals of the test by reference, so those locals must live as long as
    // the stream can be driven.
    std::function<int(float* out, const float* in, unsigned frames, unsigned status)> body;

    // Static, because the stream takes a plain function pointer; the object travels separately as
    // the user pointer and must stay at the same address while the stream can run. For a one-way
    // stream the missing buffer is null, and the casts pass that null on to the body.
    static int trampoline(void* output, void* input, unsigned int frames, double /*time*/,
                          unsigned int status, void* user) {
        auto* self = static_cast<Callback*>(user);
        return self->body(static_cast<float*>(output), static_cast<const float*>(input), frames,
                          status);
    }
};

// The first case lists Mic ahead of Desk, so a plain first-match search would choose Mic for
// input; the flag on Desk has to override that.
TEST(VirtualAudio, ListsCardsInOrderWithRtAudioStyleIdsAndDefaults) {
    const struct {
        const char* what;
        std::vector<VirtualCard> cards;
        const char* defaultIn;  // name, or "" for id 0
        const char* defaultOut;
    } cases[] = {
        {"flagged cards win",
         {{"Mic", 2, 0, false, false}, {"Desk", 2, 2, true, true}, {"Phones", 0, 2}},
         "Desk",
         "Desk"},
        {"otherwise the first card with channels in that direction",
         {{"Phones", 0, 2}, {"Mic", 1, 0}, {"Desk", 2, 2}},
         "Mic",
         "Phones"},
        {"a direction no card has gives id 0", {{"Phones", 0, 2}}, "", "Phones"},
        {"no cards at all", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualAudioBackend backend;
        std::vector<std::uint32_t> added;
        for (const VirtualCard& card : c.cards) added.push_back(backend.addCard(card));
        auto device = backend.create(AudioApi::Unspecified);

        ASSERT_EQ(device->deviceIds(), added);
        // Ids start at 129 and rise by one per card, so three cards get 129, 130 and 131, in the
        // order they were added.
        for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(added[i], 129 + i);

        // Id 0 means that no card serves the direction, so it is turned into an empty name here
        // without a deviceInfo lookup.
        const auto nameOf = [&](std::uint32_t id) {
            return id == 0 ? std::string() : device->deviceInfo(id).name;
        };
        EXPECT_EQ(nameOf(device->defaultInputDevice()), c.defaultIn);
        EXPECT_EQ(nameOf(device->defaultOutputDevice()), c.defaultOut);
        for (const std::uint32_t id : added) {
            const AudioDeviceInfo info = device->deviceInfo(id);
            EXPECT_EQ(info.id, id);
            // The info flags must follow the default actually chosen, not the flags the card was
            // added with: in the second case no card is flagged, yet Mic must report itself as the
            // default input.
            EXPECT_EQ(info.isDefaultInput, info.name == c.defaultIn) << info.name;
            EXPECT_EQ(info.isDefaultOutput, info.name == c.defaultOut) << info.name;
        }
    }
}

TEST(VirtualAudio, DeviceInfoReportsTheCardAndAnUnknownIdGivesAnEmptyName) {
    VirtualAudioBackend backend;
    const std::uint32_t id = backend.addCard({"Speakers (USB Audio)", 0, 6, false, true, 44100});
    auto device = backend.create(AudioApi::WindowsWasapi);

    const AudioDeviceInfo info = device->deviceInfo(id);
    EXPECT_EQ(info.name, "Speakers (USB Audio)");
    EXPECT_EQ(info.inputChannels, 0u);
    EXPECT_EQ(info.outputChannels, 6u);
    EXPECT_EQ(info.preferredSampleRate, 44100u);
    // The card's single rate serves both as the preferred rate and as the whole list of supported
    // rates.
    EXPECT_EQ(info.sampleRates, std::vector<std::uint32_t>{44100});

    // The only card has the id before this one, so the lookup misses. That is reported through an
    // empty name and an error text, not through an exception.
    EXPECT_EQ(device->deviceInfo(id + 1).name, "");
    EXPECT_NE(device->errorText(), "");
}

TEST(VirtualAudio, CreatePicksTheRequestedApiOrFallsBackToTheFirstCompiledOne) {
    // The order of this list matters, because its first entry is the fallback for Unspecified and
    // for an API that is not in the list.
    VirtualAudioBackend backend({AudioApi::WindowsWasapi, AudioApi::WindowsAsio});
    EXPECT_EQ(backend.compiledApis(),
              (std::vector<AudioApi>{AudioApi::WindowsWasapi, AudioApi::WindowsAsio}));
    EXPECT_EQ(backend.create(AudioApi::WindowsAsio)->currentApi(), AudioApi::WindowsAsio);
    EXPECT_EQ(backend.create(AudioApi::Unspecified)->currentApi(), AudioApi::WindowsWasapi);
    EXPECT_EQ(backend.create(AudioApi::LinuxAlsa)->currentApi(), AudioApi::WindowsWasapi);
    EXPECT_EQ(backend.apiName(AudioApi::WindowsAsio), "asio");
}

TEST(VirtualAudio, DuplexStreamIsRecordedAndDrivenBlockByBlock) {
    VirtualAudioBackend backend;
    const std::uint32_t in = backend.addCard({"Mic", 2, 0});
    // The last value is the card's own block size. It wins over the size asked for in openStream:
    // 256 frames are requested below and 480 are granted.
    const std::uint32_t out = backend.addCard({"Desk", 0, 2, false, false, 48000, 480});
    auto device = backend.create(AudioApi::WindowsWasapi);

    unsigned seenStatus = 99;
    unsigned calls = 0;
    Callback callback{[&](float* o, const float* i, unsigned frames, unsigned status) {
        seenStatus = status;
        ++calls;
        // Samples are interleaved, so a block of 480 stereo frames holds 960 floats.
        for (unsigned n = 0; n < frames * 2; ++n) o[n] = 2.0f * i[n];  // stereo in, stereo out
        return 0;
    }};
    const AudioStreamParams outParams{out, 2, 0};
    const AudioStreamParams inParams{in, 2, 0};
    AudioStreamOptions options;
    options.streamName = "vantorell.hushwarden.1";
    options.hogDevice = true;
    options.scheduleRealtime = true;
    std::uint32_t frames = 256;
    // frames is passed by pointer because it works both ways: it carries the request in and the
    // granted block size out.
    ASSERT_EQ(device->openStream(&outParams, &inParams, 48000, &frames, &Callback::trampoline,
                                 &callback, options),
              AudioError::NoError);
    EXPECT_EQ(frames, 480u) << "the card's block size override is granted";

    const std::vector<VirtualOpenRecord> opens = backend.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].api, AudioApi::WindowsWasapi);
    // Both optionals must be engaged before the lines below dereference them, hence ASSERT and not
    // EXPECT.
    ASSERT_TRUE(opens[0].output && opens[0].input);
    EXPECT_EQ(opens[0].output->deviceId, out);
    EXPECT_EQ(opens[0].output->channels, 2u);
    EXPECT_EQ(opens[0].input->deviceId, in);
    EXPECT_EQ(opens[0].sampleRate, 48000u);
    EXPECT_EQ(opens[0].requestedFrames, 256u);
    EXPECT_EQ(opens[0].grantedFrames, 480u);
    EXPECT_EQ(opens[0].options.streamName, "vantorell.hushwarden.1");
    EXPECT_TRUE(opens[0].options.hogDevice);
    EXPECT_TRUE(opens[0].options.scheduleRealtime);

    // Open but not started: nothing to drive.
    EXPECT_FALSE(backend.runCallback("vantorell.hushwarden.1", 480));
    ASSERT_EQ(device->startStream(), AudioError::NoError);

    // A ramp gives each sample its own value, so a shifted or swapped sample would show. The last
    // one, index 959, goes in as 0.959 and must come out doubled as 1.918.
    std::vector<float> input(480 * 2);
    for (std::size_t n = 0; n < input.size(); ++n) input[n] = 0.001f * static_cast<float>(n);
    const auto output =
        backend.runCallback("vantorell.hushwarden.1", 480, kStatusInputOverflow, input);
    ASSERT_TRUE(output);
    ASSERT_EQ(output->size(), input.size());
    EXPECT_FLOAT_EQ((*output)[0], 0.0f);
    EXPECT_FLOAT_EQ((*output)[959], 2.0f * input[959]);
    EXPECT_EQ(seenStatus, kStatusInputOverflow);

    // The card's name finds the same stream; silence goes in when no input is given.
    const auto silence = backend.runCallback("Mic", 480);
    ASSERT_TRUE(silence);
    EXPECT_EQ(*silence, std::vector<float>(960, 0.0f));
    EXPECT_EQ(calls, 2u);
    // 480 frames of two channels need 960 samples, so 17 are refused. The exception comes before
    // the callback is entered, which the final check that calls is still 2 confirms.
    EXPECT_THROW(backend.runCallback("Desk", 480, 0, std::vector<float>(17)),
                 std::invalid_argument);
    // An unknown stream name gives an empty result, the same answer as for a stream that is not
    // running, and does not throw.
    EXPECT_FALSE(backend.runCallback("vantorell.hushwarden.2", 480));

    EXPECT_EQ(device->stopStream(), AudioError::NoError);
    EXPECT_FALSE(backend.runCallback("vantorell.hushwarden.1", 480)) << "stopped";
    // Stopping a stream that is already stopped is only a warning, so callers must not treat each
    // result other than NoError as a failure.
    EXPECT_EQ(device->stopStream(), AudioError::Warning);
    device->closeStream();
    EXPECT_FALSE(device->isStreamOpen());
    EXPECT_EQ(calls, 2u);
}

// Input and output run as two streams on two devices of one backend, and driving one must leave
// the other alone.
TEST(VirtualAudio, SplitStreamsAreFoundByTheirOwnNames) {
    VirtualAudioBackend backend;
    const std::uint32_t mic = backend.addCard({"Mic", 1, 0});
    const std::uint32_t desk = backend.addCard({"Desk", 0, 2});
    auto inputDevice = backend.create(AudioApi::Unspecified);
    auto outputDevice = backend.create(AudioApi::Unspecified);

    int inputCalls = 0;
    // An input-only stream has no output buffer, so the body must not write to o.
    Callback inputCallback{[&](float* o, const float* i, unsigned, unsigned) {
        EXPECT_EQ(o, nullptr);
        EXPECT_NE(i, nullptr);
        ++inputCalls;
        return 0;
    }};
    Callback outputCallback{[&](float* o, const float* i, unsigned frames, unsigned) {
        EXPECT_EQ(i, nullptr);
        for (unsigned n = 0; n < frames * 2; ++n) o[n] = 0.25f;
        return 0;
    }};
    const AudioStreamParams inParams{mic, 1, 0};
    const AudioStreamParams outParams{desk, 2, 0};
    AudioStreamOptions inOptions;
    inOptions.streamName = "vantorell.hushwarden.1.in";
    AudioStreamOptions outOptions;
    outOptions.streamName = "vantorell.hushwarden.1.out";
    std::uint32_t inFrames = 128;
    // Zero leaves the choice of block size to the driver, which writes its pick back here.
    std::uint32_t outFrames = 0;
    ASSERT_EQ(inputDevice->openStream(nullptr, &inParams, 48000, &inFrames, &Callback::trampoline,
                                      &inputCallback, inOptions),
              AudioError::NoError);
    ASSERT_EQ(outputDevice->openStream(&outParams, nullptr, 48000, &outFrames,
                                       &Callback::trampoline, &outputCallback, outOptions),
              AudioError::NoError);
    EXPECT_EQ(inFrames, 128u);
    EXPECT_EQ(outFrames, 256u) << "0 frames asked: the driver picks";
    ASSERT_EQ(inputDevice->startStream(), AudioError::NoError);
    ASSERT_EQ(outputDevice->startStream(), AudioError::NoError);

    const auto captured = backend.runCallback("vantorell.hushwarden.1.in", 128);
    ASSERT_TRUE(captured);
    // The optional is engaged but its vector is empty: the callback did run and had nothing to
    // play. An empty optional would mean that no stream was driven.
    EXPECT_TRUE(captured->empty()) << "an input-only stream produces no output";
    EXPECT_EQ(inputCalls, 1);
    const auto played = backend.runCallback("vantorell.hushwarden.1.out", 256);
    ASSERT_TRUE(played);
    EXPECT_EQ(*played, std::vector<float>(512, 0.25f));
    // Still 1 after the output block, so driving the output stream did not run the input callback.
    EXPECT_EQ(inputCalls, 1);

    const std::vector<VirtualStreamState> streams = backend.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].streamName, "vantorell.hushwarden.1.in");
    EXPECT_EQ(streams[0].inputDevice, mic);
    // A direction the stream does not use is reported with device id 0.
    EXPECT_EQ(streams[0].outputDevice, 0u);
    EXPECT_TRUE(streams[1].running);
    EXPECT_EQ(streams[1].outputChannels, 2u);
    // Destroying a device takes its open stream out of the backend, even without stopStream or
    // closeStream.
    inputDevice.reset();
    EXPECT_EQ(backend.streams().size(), 1u);
}

// Follows a card that is unplugged under a running stream, through cleanup and a failed reopen,
// until it is plugged in again.
TEST(VirtualAudio, ARemovedCardStopsItsStreamAndCannotBeOpenedAgain) {
    VirtualAudioBackend backend;
    const std::uint32_t usb = backend.addCard({"USB Headset", 1, 2});
    const std::uint32_t builtIn = backend.addCard({"Built-in", 2, 2});
    auto device = backend.create(AudioApi::Unspecified);
    Callback callback{[](float*, const float*, unsigned, unsigned) { return 0; }};
    const AudioStreamParams out{usb, 2, 0};
    const AudioStreamParams in{usb, 1, 0};
    AudioStreamOptions options;
    options.streamName = "vantorell.hushwarden.1";
    std::uint32_t frames = 256;
    ASSERT_EQ(
        device->openStream(&out, &in, 48000, &frames, &Callback::trampoline, &callback, options),
        AudioError::NoError);
    ASSERT_EQ(device->startStream(), AudioError::NoError);
    ASSERT_TRUE(backend.runCallback("vantorell.hushwarden.1", 256));

    ASSERT_TRUE(backend.removeCard("USB Headset"));
    // The second removal finds no card of that name any more and returns false.
    EXPECT_FALSE(backend.removeCard("USB Headset"));
    EXPECT_FALSE(backend.runCallback("vantorell.hushwarden.1", 256));
    EXPECT_TRUE(device->isStreamRunning()) << "the stream stalls; it does not close itself";
    EXPECT_EQ(device->deviceIds(), std::vector<std::uint32_t>{builtIn});
    EXPECT_EQ(device->deviceInfo(usb).name, "");

    // The stream still counted as running, so this stop succeeds; on a stopped stream it would
    // give Warning.
    EXPECT_EQ(device->stopStream(), AudioError::NoError);
    device->closeStream();
    // out and in still hold the removed card's id, which no longer names a device.
    EXPECT_EQ(
        device->openStream(&out, &in, 48000, &frames, &Callback::trampoline, &callback, options),
        AudioError::InvalidDevice);
    EXPECT_FALSE(device->isStreamOpen());
    EXPECT_NE(device->errorText(), "");
    // Failed opens are recorded along with their result, so the newest record is this attempt.
    EXPECT_EQ(backend.opens().back().result, AudioError::InvalidDevice);

    // Plugged in again, it is a new device with a new id.
    EXPECT_GT(backend.addCard({"USB Headset", 1, 2}), builtIn);
}

TEST(VirtualAudio, InjectedFailuresHitTheNamedStreamTheGivenNumberOfTimes) {
    VirtualAudioBackend backend;
    const std::uint32_t card = backend.addCard({"Desk", 2, 2});
    Callback callback{[](float*, const float*, unsigned, unsigned) { return 0; }};
    const AudioStreamParams params{card, 2, 0};
    // Opens a duplex stream under the given name. The device must have no open stream at that
    // point, or the result is InvalidUse, which is why closeStream comes between successful opens
    // below.
    const auto open = [&](AudioDevice& device, const std::string& name) {
        AudioStreamOptions options;
        options.streamName = name;
        std::uint32_t frames = 256;
        return device.openStream(&params, &params, 48000, &frames, &Callback::trampoline, &callback,
                                 options);
    };

    // create(): throws the given text, as many times as asked.
    backend.failCreate("no audio driver", 2);
    // Both planned failures are used up here, so the create after the loop succeeds.
    for (int i = 0; i < 2; ++i) {
        try {
            backend.create(AudioApi::Unspecified);
            ADD_FAILURE() << "create did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no audio driver");
        }
    }
    auto device = backend.create(AudioApi::Unspecified);

    // openStream: only the stream of the given name fails, once.
    backend.failOpen(AudioError::DriverError, "device busy", 1, "vantorell.hushwarden.1.out");
    // A stream with another name passes and does not use up the planned failure, which is still
    // waiting for the .out stream.
    EXPECT_EQ(open(*device, "vantorell.hushwarden.1.in"), AudioError::NoError);
    device->closeStream();
    EXPECT_EQ(open(*device, "vantorell.hushwarden.1.out"), AudioError::DriverError);
    EXPECT_EQ(device->errorText(), "device busy");
    EXPECT_FALSE(device->isStreamOpen());
    // The plan covered one failure, so the same open now works. The stream is left open on
    // purpose, as the startStream checks below need it.
    EXPECT_EQ(open(*device, "vantorell.hushwarden.1.out"), AudioError::NoError);

    // startStream: any stream; the stream stays open and stopped, and a retry starts it.
    backend.failStart(AudioError::SystemError, "");
    EXPECT_EQ(device->startStream(), AudioError::SystemError);
    EXPECT_EQ(device->errorText(), "");
    EXPECT_TRUE(device->isStreamOpen());
    EXPECT_FALSE(device->isStreamRunning());
    // No count was given to failStart, and one failure is what it produced; the retry needs no new
    // openStream.
    EXPECT_EQ(device->startStream(), AudioError::NoError);

    // clearFailures drops every plan.
    backend.failOpen(AudioError::InvalidParameter, "x", 5);
    backend.failCreate("y", 5);
    // Without this call, the plans for five failed opens and five failed creates would break the
    // open and the create that follow.
    backend.clearFailures();
    device->closeStream();
    EXPECT_EQ(open(*device, "vantorell.hushwarden.1"), AudioError::NoError);
    EXPECT_NO_THROW(backend.create(AudioApi::Unspecified));

    // Misuse gives RtAudio's codes.
    EXPECT_EQ(open(*device, "again"), AudioError::InvalidUse);
    std::uint32_t frames = 256;
    auto other = backend.create(AudioApi::Unspecified);
    // A stream needs at least one direction, and here both parameter sets are null.
    EXPECT_EQ(
        other->openStream(nullptr, nullptr, 48000, &frames, &Callback::trampoline, &callback, {}),
        AudioError::InvalidUse);
    // The last value is the first channel to use. Two channels starting at channel 1 would need
    // channels 1 and 2, but the card has only 0 and 1.
    const AudioStreamParams tooWide{card, 2, 1};
    EXPECT_EQ(
        other->openStream(&tooWide, nullptr, 48000, &frames, &Callback::trampoline, &callback, {}),
        AudioError::InvalidParameter);
    // Neither open on this device succeeded, so there is no stream to start, which counts as a
    // warning.
    EXPECT_EQ(other->startStream(), AudioError::Warning);
}

// closeStream may return only once a running callback has left, since the caller is then free to
// destroy what the callback uses.
TEST(VirtualAudio, CloseWaitsForACallbackInFlightOnAnotherThread) {
    VirtualAudioBackend backend;
    const std::uint32_t card = backend.addCard({"Desk", 2, 2});
    auto device = backend.create(AudioApi::Unspecified);

    // Both flags are shared between the test thread and the thread that runs the callback, so they
    // are atomic.
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    Callback callback{[&](float*, const float*, unsigned, unsigned) {
        entered = true;
        // Stay inside until the close has begun (it marks the stream stopped first).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Calls streams() from inside the callback while closeStream is waiting for it, so that
        // wait must not hold a lock streams() needs. The deadline ends the loop if the stream is
        // never marked stopped.
        while (backend.streams().at(0).running && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        finished = true;
        return 0;
    }};
    const AudioStreamParams params{card, 2, 0};
    std::uint32_t frames = 64;
    ASSERT_EQ(
        device->openStream(&params, &params, 48000, &frames, &Callback::trampoline, &callback, {}),
        AudioError::NoError);
    ASSERT_EQ(device->startStream(), AudioError::NoError);

    // The stream was opened without a name, so it is driven by the card's name. The wait on
    // entered that follows makes sure the callback is already inside when the close begins.
    std::thread audio([&] { EXPECT_TRUE(backend.runCallback("Desk", 64)); });
    while (!entered) std::this_thread::yield();
    device->closeStream();
    // finished is set as the callback's last step, so reading false here would mean that the close
    // did not wait.
    EXPECT_TRUE(finished) << "closeStream returned while the callback was still running";
    audio.join();
    EXPECT_FALSE(device->isStreamOpen());
}

TEST(VirtualAudio, ACallbackReturningNonZeroStopsItsStream) {
    VirtualAudioBackend backend;
    const std::uint32_t card = backend.addCard({"Desk", 0, 2});
    auto device = backend.create(AudioApi::Unspecified);
    Callback callback{[](float*, const float*, unsigned, unsigned) { return 1; }};
    const AudioStreamParams params{card, 2, 0};
    std::uint32_t frames = 64;
    ASSERT_EQ(
        device->openStream(&params, nullptr, 48000, &frames, &Callback::trampoline, &callback, {}),
        AudioError::NoError);
    ASSERT_EQ(device->startStream(), AudioError::NoError);
    // The block whose callback asks for the stop still counts as delivered, so this call gives a
    // result. Only the next one finds the stream stopped.
    EXPECT_TRUE(backend.runCallback("Desk", 64));
    EXPECT_FALSE(device->isStreamRunning());
    EXPECT_FALSE(backend.runCallback("Desk", 64));
}

}  // namespace
}  // namespace vantorell::hushwarden
