/*
 * Checks the mapping between configured API names and AudioApi values in both directions.
 * apiFromName is held to a table in which letter case is ignored but blanks are not, and
 * apiShortName is then fed back into apiFromName, so the two functions have to agree with each
 * other.
 */
#include "engine/audio/AudioApiName.h"

#include <gtest/gtest.h>

namespace vantorell::hushwarden {
namespace {

TEST(AudioApiName, ConfiguredNamesSelectTheirApiAndEverythingElseLetsTheBackendPick) {
    const struct {
        const char* name;
        AudioApi expected;
    } cases[] = {
        {"wasapi", AudioApi::WindowsWasapi},
        {"WASAPI", AudioApi::WindowsWasapi},
        {"asio", AudioApi::WindowsAsio},
        {"Asio", AudioApi::WindowsAsio},
        {"ds", AudioApi::WindowsDs},
        {"alsa", AudioApi::LinuxAlsa},
        {"pulse", AudioApi::LinuxPulse},
        {"JACK", AudioApi::UnixJack},
        {"", AudioApi::Unspecified},
        {"unspecified", AudioApi::Unspecified},
        {"core", AudioApi::Unspecified},
        {"dummy", AudioApi::Unspecified},
        {" wasapi", AudioApi::Unspecified},
        {"wasapi ", AudioApi::Unspecified},
        {"directsound", AudioApi::Unspecified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apiFromName(c.name), c.expected) << "name '" << c.name << "'";
    }
}

TEST(AudioApiName, ShortNamesReadBackToTheSameApi) {
    for (const AudioApi api : {AudioApi::WindowsWasapi, AudioApi::WindowsAsio, AudioApi::WindowsDs,
                               AudioApi::LinuxAlsa, AudioApi::LinuxPulse, AudioApi::UnixJack}) {
        EXPECT_EQ(apiFromName(apiShortName(api)), api) << apiShortName(api);
    }
    EXPECT_EQ(apiShortName(AudioApi::Unspecified), "unspecified");
    // Dummy stays out of the loop above because its short name does not read back:
    // apiFromName("dummy") gives Unspecified.
    EXPECT_EQ(apiShortName(AudioApi::Dummy), "dummy");
    // A number outside the enum gives an empty text instead of a fallback name.
    EXPECT_EQ(apiShortName(static_cast<AudioApi>(42)), "");
}

}  // namespace
}  // namespace vantorell::hushwarden
