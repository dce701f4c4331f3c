/*
 * Checks how a wanted device name becomes a device id, using a fixed device list in place of real
 * audio hardware. The first test sends names through resolveDevice and expects a match by name,
 * the capture side of the same card, or the default id passed in. The second checks the text
 * helpers alone: adapterKey reduces a device name to its card, and captureHint strips playback
 * words from a name to leave a search hint. The ids 100 and 101 stand for the defaults in both the
 * list and the calls, so they have to change together.
 */
#include "engine/DeviceResolver.h"

#include <gtest/gtest.h>

#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {
namespace {

// A device list and nothing else: resolution only enumerates and looks devices up.
class ListedDevices : public AudioDevice {
  public:
    explicit ListedDevices(std::vector<AudioDeviceInfo> devices) : devices_(std::move(devices)) {}
    AudioApi currentApi() override { return AudioApi::Dummy; }
    std::vector<std::uint32_t> deviceIds() override {
        std::vector<std::uint32_t> ids;
        for (const auto& d : devices_) ids.push_back(d.id);
        return ids;
    }
    AudioDeviceInfo deviceInfo(std::uint32_t id) override {
        for (const auto& d : devices_) {
            if (d.id == id) return d;
        }
        // An id that is not in the list gives an empty record, not an error.
        return {};
    }
    std::uint32_t defaultInputDevice() override { return 100; }
    std::uint32_t defaultOutputDevice() override { return 101; }
    // Every call that would open or run a stream refuses, so a resolver that came to depend on one
    // would not get a working stream here.
    AudioError openStream(const AudioStreamParams*, const AudioStreamParams*, std::uint32_t,
                          std::uint32_t*, AudioCallback, void*,
                          const AudioStreamOptions&) override {
        return AudioError::InvalidUse;
    }
    AudioError startStream() override { return AudioError::InvalidUse; }
    AudioError stopStream() override { return AudioError::InvalidUse; }
    void closeStream() override {}
    bool isStreamRunning() override { return false; }
    bool isStreamOpen() override { return false; }
    std::string errorText() override { return {}; }

  private:
    std::vector<AudioDeviceInfo> devices_;
};

// Zero channels on a side means the device cannot serve that side; the fields not set here keep
// their defaults.
AudioDeviceInfo device(std::uint32_t id, const char* name, std::uint32_t in, std::uint32_t out) {
    AudioDeviceInfo info;
    info.id = id;
    info.name = name;
    info.inputChannels = in;
    info.outputChannels = out;
    return info;
}

TEST(DeviceResolver, ResolvesByNameHintOrDefault) {
    ListedDevices api({
        device(100, "Default Mic", 1, 0), device(101, "Default Speakers", 0, 2),
        device(5, "Lautsprecher (USB Audio)", 0, 2), device(6, "Mikrofon (USB Audio)", 2, 0),
        device(7, "Speakers (Realtek High Definition Audio)", 0, 8),
        device(8, "Headset (Jabra Link 380)", 1, 2), device(9, "", 2, 2),  // lookup fails: skipped
    });
    const auto ids = api.deviceIds();
    // Matching ignores case and accepts part of a name. Device 8 has channels on both sides, so
    // one name finds it as input and as output; device 7 has no inputs, so Realtek asked for as
    // input ends at 100.
    const struct {
        const char* wanted;
        DeviceSide side;
        std::uint32_t expected;
    } cases[] = {
        {"", DeviceSide::Input, 100},
        {"", DeviceSide::Output, 101},
        {"mikrofon", DeviceSide::Input, 6},
        {"JABRA", DeviceSide::Input, 8},
        {"jabra", DeviceSide::Output, 8},
        // A playback endpoint asked for as input maps to the same card's capture endpoint.
        {"Lautsprecher (USB Audio)", DeviceSide::Input, 6},
        // Hint too short after removing the keyword: default.
        {"Speakers (X)", DeviceSide::Input, 100},
        // Outputs never take the card fallback.
        {"Mikrofon (USB Audio)", DeviceSide::Output, 101},
        {"Realtek", DeviceSide::Input, 100},
        {"Realtek", DeviceSide::Output, 7},
        {"nothing like it", DeviceSide::Output, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        // The fallback belongs to the side asked for, so an expected 100 or 101 means that nothing
        // suitable matched.
        const std::uint32_t defaultId = c.side == DeviceSide::Input ? 100 : 101;
        EXPECT_EQ(resolveDevice(api, ids, c.wanted, defaultId, c.side, 0), c.expected);
    }
}

TEST(DeviceResolver, CardKeysAndCaptureHints) {
    // The key is the lower-case text in brackets without its leading number and separator: "(12:
    // Focusrite USB)" gives "focusrite usb". With the brackets the wrong way round or absent, the
    // whole name is kept, trimmed.
    const struct {
        const char* name;
        const char* key;
    } keys[] = {
        {"Speakers (2- USB Audio)", "usb audio"},
        {"Microphone (USB Audio)", "usb audio"},
        {"Line (12: Focusrite USB)", "focusrite usb"},
        {"Mic)(odd", "mic)(odd"},
        {"  Plain Card  ", "plain card"},
        {"(2024 Edition)", "edition"},  // any leading number counts as duplicate numbering
        {"(7-)", ""},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(adapterKey(k.name), k.key);
    }
    // The numbering must not tell the two sides of one card apart, or a playback name could not
    // lead to its capture endpoint.
    EXPECT_EQ(adapterKey("Speakers (2- USB Audio)"), adapterKey("Microphone (USB Audio)"));

    EXPECT_EQ(captureHint("Lautsprecher (USB Audio)"), "usb audio");
    EXPECT_EQ(captureHint("Kopfh\xc3\xb6rer - Jabra"), "jabra");
    // The hint comes back even at one character; falling back to the default for so short a hint
    // shows only in resolveDevice, tested above.
    EXPECT_EQ(captureHint("Speakers (X)"), "x");
    EXPECT_EQ(captureHint("Line Out: Scarlett 2i2 Playback"), "scarlett 2i2");
}

}  // namespace
}  // namespace vantorell::hushwarden
