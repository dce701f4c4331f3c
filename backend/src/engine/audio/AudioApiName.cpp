#include "engine/audio/AudioApiName.h"

#include <array>
#include <utility>

namespace vantorell::hushwarden {
namespace {

// Indexed by the enumeration's value (RtAudio's numbering).
constexpr std::array<const char*, 10> kShortNames = {
    "unspecified", "core", "alsa", "jack", "pulse", "oss", "asio", "wasapi", "ds", "dummy",
};

// The APIs a configured name may select; the rest are reached through Unspecified only.
constexpr std::array<std::pair<const char*, AudioApi>, 6> kSelectable = {{
    {"wasapi", AudioApi::WindowsWasapi},
    {"asio", AudioApi::WindowsAsio},
    {"ds", AudioApi::WindowsDs},
    {"alsa", AudioApi::LinuxAlsa},
    {"pulse", AudioApi::LinuxPulse},
    {"jack", AudioApi::UnixJack},
}};

}  // namespace

AudioApi apiFromName(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [text, api] : kSelectable) {
        if (lower == text) return api;
    }
    return AudioApi::Unspecified;
}

std::string apiShortName(AudioApi api) {
    const auto index = static_cast<std::size_t>(static_cast<int>(api));
    if (static_cast<int>(api) < 0 || index >= kShortNames.size()) return {};
    return kShortNames[index];
}

}  // namespace vantorell::hushwarden
