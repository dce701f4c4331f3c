/*
 * Checks setting texts and model names before they are used. A model name passes when it is empty,
 * or when it holds no path characters and equals an entry of the model folder. The folder is
 * scanned anew on each lookup, so an archive added or removed counts from the next call.
 */
#include "live/SettingRules.h"

#include <algorithm>
#include <cctype>

#include "Poco/DirectoryIterator.h"
#include "Poco/Exception.h"

namespace vantorell::hushwarden {

namespace {

constexpr std::string_view kArchiveEnding = ".tar.gz";

bool endsWithArchive(const std::string& name) {
    // The + 1 demands a character before the ending: ".tar.gz" alone has 7 characters and fails,
    // "a.tar.gz" has 8 and passes.
    if (name.size() < kArchiveEnding.size() + 1) return false;
    const std::string_view tail(name.data() + name.size() - kArchiveEnding.size(),
                                kArchiveEnding.size());
    return std::equal(tail.begin(), tail.end(), kArchiveEnding.begin(), [](char a, char b) {
        // Only the name is lower-cased, so kArchiveEnding must stay lower case. The cast matters
        // because tolower is undefined for negative char values.
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

bool isBareName(std::string_view name) {
    if (name.find("..") != std::string_view::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f;
    });
}

}  // namespace

bool isStorableSettingText(std::string_view text) {
    if (text.find("${") != std::string_view::npos) return false;
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::vector<std::string> listModels(const std::string& modelDir) {
    std::vector<std::string> models;
    if (modelDir.empty()) return models;
    try {
        for (Poco::DirectoryIterator it(modelDir), end; it != end; ++it) {
            const std::string& name = it.name();
            if (endsWithArchive(name)) {
                models.push_back(name.substr(0, name.size() - kArchiveEnding.size()));
            }
        }
    } catch (const Poco::Exception&) {
        // An unreadable folder lists what was read before the failure.
    }
    return models;
}

bool isKnownModelName(const std::string& modelDir, const std::string& name) {
    if (name.empty()) return true;
    if (!isBareName(name)) return false;
    const std::vector<std::string> models = listModels(modelDir);
    return std::find(models.begin(), models.end(), name) != models.end();
}

}  // namespace vantorell::hushwarden
