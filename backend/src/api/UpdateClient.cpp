/*
 * Turns the manifest and installer transfers into results a caller can act on. Both hand the
 * transport a sink of two callbacks: begin judges the announced length, and chunk takes the bytes
 * and enforces the same limit again. The manifest is gathered in memory and parsed, while the
 * installer goes to a file that must be sealed, hashed and matched, in that order, before it is
 * launched. Errors travel back as text, and an empty string means success.
 */
#include "api/UpdateClient.h"

#include <vector>

#include "Poco/DigestEngine.h"
#include "Poco/SHA2Engine.h"
#include "Poco/String.h"

namespace vantorell::hushwarden {

namespace {

// 1048576 / 1024 gives the 1024 shown in the error text; the installer's 134217728 bytes become
// 128 MiB.
constexpr std::size_t kManifestLimitKiB = kManifestMaxBytes / 1024;
constexpr std::size_t kInstallerLimitMiB = kInstallerMaxBytes / (1024 * 1024);

}  // namespace

UpdateClient::UpdateClient(std::string host, std::shared_ptr<UpdateTransport> transport,
                           std::shared_ptr<InstallerLauncher> launcher)
    : host_(std::move(host)), transport_(std::move(transport)), launcher_(std::move(launcher)) {}

std::string UpdateClient::fetchManifest(std::string& error) const {
    error.clear();
    if (host_.empty()) {
        error = "no update server configured";
        return {};
    }
    const std::string tooLarge =
        "response exceeds " + std::to_string(kManifestLimitKiB) + " KiB manifest limit";
    std::string text;
    HttpBodySink sink;
    // A negative length passes this test, so chunk has to count the bytes for itself.
    sink.begin = [&](std::int64_t length) {
        return length > static_cast<std::int64_t>(kManifestMaxBytes) ? tooLarge : std::string();
    };
    sink.chunk = [&](const char* data, std::size_t size) {
        // Tested before appending, so text never grows past the limit: exactly 1048576 bytes are
        // accepted, one more is refused.
        if (text.size() + size > kManifestMaxBytes) {
            text.clear();
            return tooLarge;
        }
        text.append(data, size);
        return std::string();
    };
    error = transport_->get(manifestUrl(host_), kManifestTimeoutMs, kManifestChunkBytes, sink);
    if (!error.empty()) return {};
    return text;
}

UpdateInfo UpdateClient::checkForUpdate() const {
    std::string error;
    const std::string text = fetchManifest(error);
    if (!error.empty()) {
        UpdateInfo info;
        info.error = error;
        return info;
    }
    return parseManifest(text);
}

std::string sha256OfFile(InstallerFile& file) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    std::vector<char> buffer(kDownloadChunkBytes);
    for (;;) {
        // A result below 0 gives up with an empty string, so the hash of a partly read file is
        // never returned; 0 marks the end.
        const long long got = file.read(buffer.data(), buffer.size());
        if (got < 0) return {};
        if (got == 0) break;
        engine.update(buffer.data(), static_cast<unsigned>(got));
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string UpdateClient::downloadAndRun(const std::string& url, const std::string& sha256) const {
    const std::string limit = std::to_string(kInstallerLimitMiB);
    // Declared outside the sink because begin creates it, chunk fills it and the steps after the
    // transfer still need it.
    std::unique_ptr<InstallerFile> file;
    std::uint64_t total = 0;
    HttpBodySink sink;
    // The file is created only once the reply is known to fit.
    sink.begin = [&](std::int64_t length) {
        if (length > static_cast<std::int64_t>(kInstallerMaxBytes)) {
            return "download exceeds " + limit +
                   " MiB limit (Content-Length: " + std::to_string(length) + ")";
        }
        std::string error;
        file = launcher_->create(error);
        return file ? std::string() : error;
    };
    sink.chunk = [&](const char* data, std::size_t size) {
        total += size;
        if (total > kInstallerMaxBytes) {
            file.reset();  // an unsealed file is deleted with its object
            return "download exceeds " + limit + " MiB limit";
        }
        return file->write(data, size);
    };
    const std::string error = transport_->get(url, kDownloadTimeoutMs, kDownloadChunkBytes, sink);
    if (!error.empty()) return "download failed: " + error;
    // Catches a transfer that reported no error although begin never created a file.
    if (!file) return "download failed: fetch failed";
    if (std::string why = file->seal(); !why.empty()) return "download failed: " + why;

    const std::string actual = sha256OfFile(*file);
    if (actual.empty()) return "SHA-256 computation failed";
    // digestToHex writes lower-case digits, so a hash given in upper case must be lowered before
    // the two can match.
    const std::string expected = Poco::toLower(sha256);
    if (actual != expected) return "SHA-256 mismatch: expected " + expected + " got " + actual;
    return launcher_->launch(*file);
}

}  // namespace vantorell::hushwarden
