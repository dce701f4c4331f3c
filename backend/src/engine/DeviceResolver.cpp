/*
 * Turns the device name a user typed into an id that a stream can be opened with. resolveDevice
 * tries the plain name first, in list order; for an input it then retries with the card part that
 * captureHint cuts out, and at last takes the default id. Both passes ignore endpoints without
 * channels on the wanted side. Matching is on text lowered by asciiLower, and adapterKey reduces a
 * name to its card so that two endpoints can be compared.
 */
#include "engine/DeviceResolver.h"

#include <cctype>

#include "Poco/Logger.h"
#include "engine/audio/AudioDevice.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}

// An empty needle is found at position 0 and so matches every name; resolveDevice therefore deals
// with an empty wanted name before it searches.
bool contains(const std::string& haystack, const std::string& needle) {
    return asciiLower(haystack).find(asciiLower(needle)) != std::string::npos;
}

std::uint32_t channelsFor(const AudioDeviceInfo& info, DeviceSide side) {
    return side == DeviceSide::Input ? info.inputChannels : info.outputChannels;
}

const char* sideName(DeviceSide side) {
    return side == DeviceSide::Input ? "input" : "output";
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// The explicit A-Z range keeps the result independent of the C locale and leaves the bytes of
// multi-byte UTF-8 letters intact.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Lowers the name, cuts out the playback words, then trims the brackets and separators left at
// both ends. A name made only of such words, like "Speakers", gives an empty hint.
std::string captureHint(const std::string& wantedName) {
    std::string hint = asciiLower(wantedName);
    // The words must be lower-case because they are compared with lowered text; the o-umlaut is
    // spelled as its two UTF-8 bytes.
    for (const char* word :
         {"speakers", "lautsprecher", "headphones", "kopfh\xc3\xb6rer", "line out", "playback"}) {
        const auto at = hint.find(word);
        if (at != std::string::npos) hint.erase(at, std::string(word).size());
    }
    const auto first = hint.find_first_not_of(" (-:");
    // substr would throw on npos, so a text with nothing left but separators becomes an empty
    // string here.
    hint = first == std::string::npos ? std::string() : hint.substr(first);
    const auto last = hint.find_last_not_of(" )-");
    hint = last == std::string::npos ? std::string() : hint.substr(0, last + 1);
    return hint;
}

std::string adapterKey(const std::string& deviceName) {
    std::string text = deviceName;
    const auto open = text.find('(');
    const auto close = text.find(')');
    if (open != std::string::npos && close != std::string::npos && open < close) {
        text = text.substr(open + 1, close - open - 1);
    }
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin])) ++begin;
    while (end > begin && isAsciiSpace(text[end - 1])) --end;
    text = text.substr(begin, end - begin);

    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // Digits go only when a separator follows: "2- USB Audio" becomes "usb audio", while "7.1
    // Surround" keeps its number because '.' is no separator.
    if (digits > 0 && digits < text.size() &&
        (text[digits] == '-' || text[digits] == ' ' || text[digits] == ':')) {
        std::size_t rest = digits;
        while (rest < text.size() &&
               (text[rest] == '-' || text[rest] == ' ' || text[rest] == ':')) {
            ++rest;
        }
        text = text.substr(rest);
    }
    return asciiLower(text);
}

std::uint32_t resolveDevice(AudioDevice& api, const std::vector<std::uint32_t>& ids,
                            const std::string& wanted, std::uint32_t defaultId, DeviceSide side,
                            std::uint32_t instanceIndex) {
    const std::uint32_t number = instanceIndex + 1;
    if (wanted.empty()) {
        const AudioDeviceInfo info = api.deviceInfo(defaultId);
        if (!info.name.empty()) {
            log().information(
                "HushwardenEngine: instance %u %s = '%s' (system default, id=%u, %u ch)", number,
                std::string(sideName(side)), info.name, defaultId, channelsFor(info, side));
        } else {
            log().information("HushwardenEngine: instance %u %s = system default (id=%u)", number,
                              std::string(sideName(side)), defaultId);
        }
        return defaultId;
    }

    for (const std::uint32_t id : ids) {
        const AudioDeviceInfo info = api.deviceInfo(id);
        if (info.name.empty() || channelsFor(info, side) == 0) continue;
        if (contains(info.name, wanted)) {
            log().information("HushwardenEngine: instance %u %s = '%s' (id=%u, %u ch)", number,
                              std::string(sideName(side)), info.name, id, channelsFor(info, side));
            return id;
        }
    }

    if (side == DeviceSide::Input) {
        const std::string hint = captureHint(wanted);
        // An empty hint would match every name and a very short one too many, so fewer than three
        // bytes skip this pass. For "Lautsprecher (USB Audio)" the hint "usb audio" finds
        // "Mikrofon (USB Audio)".
        if (hint.size() >= 3) {
            for (const std::uint32_t id : ids) {
                const AudioDeviceInfo info = api.deviceInfo(id);
                if (info.name.empty() || info.inputChannels == 0) continue;
                if (asciiLower(info.name).find(hint) != std::string::npos) {
                    log().warning(
                        "HushwardenEngine: instance %u input wanted '%s' had 0 capture channels; "
                        "resolved to capture endpoint '%s' (id=%u, %u ch) on same adapter.",
                        number, wanted, info.name, id, info.inputChannels);
                    return id;
                }
            }
        }
    }

    log().warning(
        "HushwardenEngine: instance %u %s '%s' not found or has 0 %s channels -- falling back to "
        "system default (id=%u)",
        number, std::string(sideName(side)), wanted,
        std::string(side == DeviceSide::Input ? "capture" : "render"), defaultId);
    return defaultId;
}

}  // namespace vantorell::hushwarden
