#include "asset-embed/AssetEmbedder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "web/EmbeddedAssets.h"

namespace vantorell::hushwarden {
namespace {

struct MimeRow {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<MimeRow, 16> kMimeTypes{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"webmanifest", "application/manifest+json"},
}};

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// `bytes` as the body of a C array initialiser, 24 numbers a line.
void appendByteList(std::ostringstream& out, const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out << (i % 24 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << '\n';
}

std::string cStringLiteral(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would allow trigraphs
            out += static_cast<char>(c);
        } else {
            const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                   static_cast<char>('0' + ((c >> 3) & 7)),
                                   static_cast<char>('0' + (c & 7))};
            out.append(digits, 4);
        }
    }
    return out + '"';
}

}  // namespace

std::string mimeTypeForName(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
        std::string ext(name.substr(dot + 1));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const MimeRow& row : kMimeTypes) {
            if (row.extension == ext) return std::string(row.type);
        }
    }
    return "application/octet-stream";
}

bool isContentHashedAssetPath(std::string_view path) {
    constexpr std::string_view kAssets = "/assets/";
    constexpr std::size_t kHashChars = 8;
    if (path.substr(0, kAssets.size()) != kAssets) return false;
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::string_view stem = name.substr(0, name.find('.'));
    if (stem.size() < kHashChars + 2 || stem[stem.size() - kHashChars - 1] != '-') return false;
    // The bundler's hash is eight base64url characters ("-" may be one of them). A plain word
    // of eight lower-case letters ("-fallback") is a name, not a hash.
    bool wordLike = true;
    for (const char ch : stem.substr(stem.size() - kHashChars)) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
        if (!std::islower(c)) wordLike = false;
    }
    return !wordLike;
}

std::vector<unsigned char> gzipDeterministic(std::string_view data) {
    z_stream zs{};
    // 15 + 16: a gzip wrapper around a 32 KiB window; memory level 9 is zlib's largest.
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    gz_header header{};
    header.time = 0;
    header.os = 255;  // "unknown": the same bytes on every build machine
    deflateSetHeader(&zs, &header);
    std::vector<unsigned char> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const std::size_t produced = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(produced);
    return out;
}

void AssetEmbedder::addFile(const std::string& path, const std::filesystem::path& source) {
    if (path.empty() || path.front() != '/') {
        throw std::runtime_error("asset path must start with '/': " + path);
    }
    for (const PlannedAsset& a : assets_) {
        if (a.path == path) throw std::runtime_error("asset path given twice: " + path);
    }
    assets_.push_back({path, source, mimeTypeForName(path), isContentHashedAssetPath(path)});
}

void AssetEmbedder::addTree(const std::string& prefix, const std::filesystem::path& folder) {
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("not a folder: " + folder.string());
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative =
            std::filesystem::relative(entry.path(), folder).generic_string();
        addFile(prefix + "/" + relative, entry.path());
    }
}

void AssetEmbedder::setAdminPage(const std::filesystem::path& source) {
    adminPage_ = source;
}

std::vector<PlannedAsset> AssetEmbedder::plan() const {
    std::vector<PlannedAsset> sorted = assets_;
    std::sort(sorted.begin(), sorted.end(),
              [](const PlannedAsset& a, const PlannedAsset& b) { return a.path < b.path; });
    return sorted;
}

void AssetEmbedder::write(const std::filesystem::path& output,
                          const std::filesystem::path& manifest) const {
    const std::vector<PlannedAsset> assets = plan();
    std::ostringstream src;
    std::ostringstream list;
    src << "// Generated by hushwarden-asset-embed from the built UI files. Do not edit.\n"
           "#include \"web/EmbeddedAssets.h\"\n\n"
           "namespace vantorell::hushwarden {\nnamespace {\n";
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        std::vector<unsigned char> stored = gzipDeterministic(readFile(assets[i].source));
        scrambleAssetBytes(stored.data(), stored.size());
        sizes.push_back(stored.size());
        src << "\n// " << assets[i].path << "\nconst unsigned char kAsset" << i << "[] = {";
        appendByteList(src, stored.data(), stored.size());
        src << "};\n";
        list << assets[i].path << '\t' << assets[i].mimeType << '\t' << assets[i].immutable << '\t'
             << stored.size() << '\t' << assets[i].source.generic_string() << '\n';
    }
    src << "\n}  // namespace\n\nextern const EmbeddedAssetEntry kEmbeddedAssetTable[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        src << "    {" << cStringLiteral(assets[i].path) << ", {kAsset" << i << ", " << sizes[i]
            << "u, " << cStringLiteral(assets[i].mimeType) << ", "
            << (assets[i].immutable ? "true" : "false") << ", true}},\n";
    }
    if (assets.empty()) src << "    {\"\", {}},\n";  // an array may not be empty
    src << "};\nextern const std::size_t kEmbeddedAssetCount = " << assets.size() << "u;\n\n";

    const std::string admin = adminPage_.empty() ? std::string() : readFile(adminPage_);
    src << "extern const char kAdminPage[] =";
    constexpr std::size_t kLine = 64;
    for (std::size_t at = 0; at < admin.size(); at += kLine) {
        src << "\n    " << cStringLiteral(std::string_view(admin).substr(at, kLine));
    }
    if (admin.empty()) src << " \"\"";
    src << ";\nextern const std::size_t kAdminPageSize = " << admin.size() << "u;\n\n"
        << "}  // namespace vantorell::hushwarden\n";

    writeFile(output, src.str());
    if (!manifest.empty()) writeFile(manifest, list.str());
}

}  // namespace vantorell::hushwarden
