/*
 * Turns the manifest text into an UpdateInfo and decides whether the version it names is newer
 * than the running one. The text is split into lines, trimmed and checked for completeness before
 * any field is filled, and the two versions are then compared as integers. Failures are reported
 * in the result, not thrown.
 */
#include "api/UpdateManifest.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

namespace vantorell::hushwarden {

namespace {

constexpr const char* kTrimmed = " \t\r\n\v\f";

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

// The leading decimal integer of `piece` (leading blanks and a sign allowed), as strtoll reads
// it; false when there are no leading digits or the value is out of the 64-bit range.
bool leadingInteger(const std::string& piece, std::int64_t& value) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    const long long read = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    value = read;
    return true;
}

// Computes a * times + plus; false on overflow, in which case out must not be used. As a is passed
// by value, out may be the same variable.
bool mulAdd(std::int64_t a, std::int64_t times, std::int64_t plus, std::int64_t& out) {
    std::int64_t product = 0;
    return !__builtin_mul_overflow(a, times, &product) &&
           !__builtin_add_overflow(product, plus, &out);
}

}  // namespace

// "35.1106" gives (35 * 100 + 11) * 100 + 6 = 351106. "35.9" is padded to "0009" and gives 350009,
// so it ranks below "35.10" with 350010. "1.2.3" gives 0, because its second pair is ".3".
std::int64_t versionNumber(const std::string& text) {
    const std::size_t dot = text.find('.');
    if (text.empty() || dot == std::string::npos) return 0;
    std::string frac = text.substr(dot + 1);
    while (frac.size() < 4) frac.insert(frac.begin(), '0');
    std::int64_t major = 0;
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (!leadingInteger(text.substr(0, dot), major) || !leadingInteger(frac.substr(0, 2), a) ||
        !leadingInteger(frac.substr(2, 2), b)) {
        return 0;
    }
    std::int64_t result = 0;
    if (!mulAdd(major, 100, a, result) || !mulAdd(result, 100, b, result)) return 0;
    return result;
}

UpdateInfo parseManifest(const std::string& text) {
    UpdateInfo info;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // start may equal the size after a final LF; the search then finds nothing and no extra line
    // is added.
    while (lines.size() < 3 && start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without LF still counts; nothing after the final LF is a line.
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    static const char* const kMissing[] = {"manifest: missing version", "manifest: missing url",
                                           "manifest: missing sha256"};
    if (lines.size() < 3) {
        // The number of lines found is the index of the first missing one: two lines give
        // "manifest: missing sha256".
        info.error = kMissing[lines.size()];
        return info;
    }
    const std::string latest = trim(lines[0]);
    const std::string url = trim(lines[1]);
    const std::string sha256 = trim(lines[2]);
    if (latest.empty() || url.empty() || sha256.empty()) {
        info.error = "manifest: empty fields";
        return info;
    }
    info.latest = latest;
    info.url = url;
    info.sha256 = sha256;
    // A version text that cannot be read counts as 0 here and leaves error empty.
    info.available = versionNumber(latest) > versionNumber(info.current);
    return info;
}

std::string manifestUrl(const std::string& host) {
    return "https://" + host + kManifestPath;
}

}  // namespace vantorell::hushwarden
