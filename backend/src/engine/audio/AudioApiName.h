// Host API names as the configuration and the documents spell them, and back.
//
// The names are RtAudio's short API names ("wasapi", "asio", "alsa", "jack", ...), so that a name
// read from the configuration file selects the same API whichever audio backend is in use.
//
// Threads: pure functions, callable from any thread. They own nothing.
#pragma once

#include <string>

#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

// The API a configured name selects. The name is lower-cased first (ASCII); "wasapi", "asio",
// "ds", "alsa", "pulse" and "jack" select their API, anything else gives Unspecified, which
// lets the backend pick.
AudioApi apiFromName(const std::string& name);

// RtAudio's short name of an API ("unspecified", "core", "alsa", "jack", "pulse", "oss", "asio",
// "wasapi", "ds", "dummy"); empty for a value outside the enumeration.
std::string apiShortName(AudioApi api);

}  // namespace vantorell::hushwarden
