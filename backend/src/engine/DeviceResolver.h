// Finding the audio devices an instance asked for by name.
//
// Names are matched as case-insensitive substrings (ASCII letters only), in the API's device
// order, skipping devices without channels in the wanted direction. A capture name that only
// matches a playback endpoint of a card is mapped to that card's capture endpoint. Anything
// that matches nothing falls back to the system default. The result is always an id the API
// listed, or the default id. Control threads only; logs on "hushwarden.engine".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorell::hushwarden {

class AudioDevice;

enum class DeviceSide { Input, Output };

std::uint32_t resolveDevice(AudioDevice& api, const std::vector<std::uint32_t>& ids,
                            const std::string& wanted, std::uint32_t defaultId, DeviceSide side,
                            std::uint32_t instanceIndex);

// The card a device name belongs to: the text inside its first "(...)" (or the whole name),
// trimmed, without the system's leading duplicate number ("2- "), lower-cased. Two endpoints
// with the same key share a clock.
std::string adapterKey(const std::string& deviceName);

// The card part of a playback endpoint's name ("Lautsprecher (USB Audio)" -> "usb audio").
std::string captureHint(const std::string& wantedName);

// ASCII lower-casing; other bytes pass through.
std::string asciiLower(std::string text);

}  // namespace vantorell::hushwarden
