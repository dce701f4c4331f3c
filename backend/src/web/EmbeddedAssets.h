// The browser UI's files, carried inside the executable.
//
// The asset embedder (backend/tools/asset-embed) writes, at build time, one source file that
// defines the table below: every file of the built single-page application, the user manuals
// and the update history page, each gzip-compressed and then scrambled with kAssetScrambleKey,
// plus the admin page as plain UTF-8 text. The scrambling only keeps the files from being read
// straight out of the executable with a text viewer; the key is compiled into the program, so it
// protects nothing from anyone who wants the files.
//
// The table is constant data, sorted by path, and never changes while the process runs: any
// number of threads may look assets up and unscramble them at once. This header includes no
// Poco code, so that the embedder (a plain build tool) shares the key and the layout with the
// server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorell::hushwarden {

// One embedded file as it is stored and sent.
struct EmbeddedAsset {
    const unsigned char* bytes = nullptr;  // stored form: gzip data scrambled with the key
    std::uint64_t size = 0;                // stored bytes, also the bytes sent
    const char* mimeType = "";             // sent as Content-Type
    bool immutable = false;                // name carries a content hash: cache for a year
    bool gzip = false;                     // bytes are gzip data: sent with Content-Encoding gzip
};

struct EmbeddedAssetEntry {
    const char* path;  // request path with leading "/", e.g. "/index.html"
    EmbeddedAsset asset;
};

// The 32-byte scrambling key, shared by the embedder and the server.
inline constexpr std::array<unsigned char, 32> kAssetScrambleKey{
    0x5a, 0x13, 0xc7, 0x8e, 0x21, 0xf4, 0x6b, 0x90, 0x3d, 0xa8, 0x17, 0xe2, 0x4f, 0xb6, 0x09, 0x75,
    0xd1, 0x2c, 0x98, 0x63, 0xae, 0x47, 0xf0, 0x1b, 0x84, 0x3e, 0xc5, 0x72, 0x0d, 0xe9, 0x56, 0xbb};

// Scrambles or unscrambles `n` bytes in place (the operation is its own inverse): byte i is
// XORed with key byte i mod 32, counted from the start of the asset.
inline void scrambleAssetBytes(unsigned char* data, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) data[i] ^= kAssetScrambleKey[i % kAssetScrambleKey.size()];
}

// The asset stored at exactly `path` (case-sensitive, no decoding, no directory index), or
// nullptr. "/" is not an asset: the router maps it to "/index.html" first.
const EmbeddedAsset* findEmbeddedAsset(std::string_view path) noexcept;

// Every entry, sorted by path.
std::span<const EmbeddedAssetEntry> embeddedAssets() noexcept;

// The admin page: UTF-8 HTML, stored plain.
std::string_view adminPageHtml() noexcept;

// Defined by the generated source file. kEmbeddedAssetTable is sorted by path (byte order).
extern const EmbeddedAssetEntry kEmbeddedAssetTable[];
extern const std::size_t kEmbeddedAssetCount;
extern const char kAdminPage[];
extern const std::size_t kAdminPageSize;

}  // namespace vantorell::hushwarden
