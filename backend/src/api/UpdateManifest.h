// The published facts about the newest version: the three-line update manifest, how version
// texts compare, and the limits of the update check and the download.
//
// Pure functions without state: any thread except an audio thread (they build strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/ProductInfo.h"

namespace vantorell::hushwarden {

// The version this build reports and compares against.
inline constexpr const char* kCurrentVersion = kProductVersion;
inline constexpr const char* kUpdateUserAgent = "Vantorell-MIDI/1.0";
inline constexpr int kManifestTimeoutMs = 10000;   // each of resolve, connect, send, receive
inline constexpr int kDownloadTimeoutMs = 120000;  // the same for the installer
inline constexpr std::size_t kManifestMaxBytes = 1048576;
inline constexpr std::size_t kInstallerMaxBytes = 134217728;
inline constexpr std::size_t kManifestChunkBytes = 8192;
inline constexpr std::size_t kDownloadChunkBytes = 65536;

// Where the manifest lies on the update server. Windows builds read "windows_version.txt";
// every other build reads its own file beside it, so that one server can publish both.
#ifdef _WIN32
inline constexpr const char* kManifestPath = "/updates/hushwarden/windows_version.txt";
#else
inline constexpr const char* kManifestPath = "/updates/hushwarden/linux_version.txt";
#endif

// The outcome of an update check. Everything but `current` stays empty (and `available`
// false) unless the manifest was valid; `error` is empty on success.
struct UpdateInfo {
    std::string current = kCurrentVersion;
    std::string latest;
    bool available = false;
    std::string url;
    std::string sha256;
    std::string error;
};

// A version text such as "35.1106" as one comparable number: (major * 100 + a) * 100 + b,
// where the fraction is padded in front to four digits and a, b are its first and second pairs
// (further digits are ignored). 0 for a text without ".", a piece without leading digits, or a
// piece or result that does not fit 64 bits.
std::int64_t versionNumber(const std::string& text);

// Fills latest, url, sha256 and available from the manifest text, or error with
// "manifest: missing version" / "missing url" / "missing sha256" / "empty fields".
// Lines end in LF; blanks, tabs, CR, VT and FF around each value are trimmed; lines after the
// third are ignored.
UpdateInfo parseManifest(const std::string& text);

// "https://" + host + kManifestPath; host may carry ":port".
std::string manifestUrl(const std::string& host);

}  // namespace vantorell::hushwarden
