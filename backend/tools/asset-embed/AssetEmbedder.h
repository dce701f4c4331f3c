// Builds the source file that carries the browser UI's files inside the executable.
//
// Input: files mounted at request paths (single files, or whole folders whose files keep their
// relative paths), plus the admin page. Output: one C++ source file defining the table that
// web/EmbeddedAssets.h declares. Every file is gzip-compressed (level 9, header without time
// stamp or name, operating system "unknown") and scrambled with kAssetScrambleKey; the admin
// page is stored plain. The output depends only on the input files' paths and bytes: the same
// input gives the same bytes, whatever the file times, the order of the arguments or the order
// in which the file system lists a folder.
//
// Single-threaded; throws std::runtime_error on an unreadable input, a path given twice or an
// unwritable output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::hushwarden {

// One file as it will be embedded.
struct PlannedAsset {
    std::string path;  // request path, leading "/"
    std::filesystem::path source;
    std::string mimeType;
    bool immutable = false;
};

// Content-Type for a file name, chosen by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string mimeTypeForName(std::string_view name);

// True for a path under "/assets/" whose file name carries a content hash: the part before the
// first "." ends in "-" and eight or more characters of [A-Za-z0-9_-], as the bundler writes.
// Only such files may be cached for good.
bool isContentHashedAssetPath(std::string_view path);

// gzip of `data`: level 9, no time stamp, no file name, OS byte 255.
std::vector<unsigned char> gzipDeterministic(std::string_view data);

class AssetEmbedder {
  public:
    // Adds one file at request path `path` ("/" + name).
    void addFile(const std::string& path, const std::filesystem::path& source);
    // Adds every regular file below `folder` at `prefix` + "/" + its relative path ("/" as
    // separator). `prefix` is "" for the root.
    void addTree(const std::string& prefix, const std::filesystem::path& folder);
    void setAdminPage(const std::filesystem::path& source);

    // The planned assets, sorted by path.
    std::vector<PlannedAsset> plan() const;

    // Writes the generated source file and, when `manifest` is not empty, a text file with one
    // line per asset: path TAB MIME type TAB immutable (0/1) TAB stored size TAB source file.
    void write(const std::filesystem::path& output, const std::filesystem::path& manifest) const;

  private:
    std::vector<PlannedAsset> assets_;
    std::filesystem::path adminPage_;
};

}  // namespace vantorell::hushwarden
