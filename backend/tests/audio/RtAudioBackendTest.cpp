/*
 * Checks that the RtAudio backend offers the host APIs expected on the platform, and that it names
 * each one exactly as apiShortName does, so a name it reports can be turned back into the same
 * value.
 */
#include "engine/audio/RtAudioBackend.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {
namespace {

// The host APIs each build compiles RtAudio with.
#ifdef _WIN32
constexpr AudioApi kPlatformApis[] = {AudioApi::WindowsWasapi, AudioApi::WindowsAsio};
#else
constexpr AudioApi kPlatformApis[] = {AudioApi::LinuxAlsa, AudioApi::LinuxPulse,
                                      AudioApi::UnixJack};
#endif

TEST(RtAudioBackend, OffersThePlatformApisUnderTheNamesTheConfigurationUses) {
    RtAudioBackend backend;
    const std::vector<AudioApi> apis = backend.compiledApis();
    for (const AudioApi wanted : kPlatformApis) {
        EXPECT_NE(std::find(apis.begin(), apis.end(), wanted), apis.end())
            << apiShortName(wanted) << " is not compiled in";
    }
    // Walks what the backend reports, not kPlatformApis, so an additional compiled API must have a
    // name that reads back too.
    for (const AudioApi api : apis) {
        const std::string name = backend.apiName(api);
        EXPECT_EQ(name, apiShortName(api));
        EXPECT_EQ(apiFromName(name), api) << name;
    }
    EXPECT_EQ(backend.apiName(static_cast<AudioApi>(42)), "");
}

}  // namespace
}  // namespace vantorell::hushwarden
