#include "host/ConfigFileWriter.h"

#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/File.h"
#include "Poco/FileStream.h"
#include "Poco/Logger.h"
#include "platform/DurableFile.h"

namespace vantorell::hushwarden {
namespace {

Poco::Logger& logger() {
    return Poco::Logger::get("hushwarden.cfg");
}

// The file's lines without their line ends, and whether its last byte was a line feed.
struct FileLines {
    std::vector<std::string> lines;
    bool endsWithLf = true;  // an empty or missing file counts as ending with one
};

// Splits at line feeds, dropping one carriage return in front of each line feed and one at the
// very end; a final piece without a line feed becomes the last line.
FileLines splitLines(const std::string& text) {
    FileLines f;
    if (text.empty()) return f;
    f.endsWithLf = text.back() == '\n';
    auto push = [&f](std::string piece) {
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        f.lines.push_back(std::move(piece));
    };
    std::string::size_type start = 0;
    for (;;) {
        const auto lf = text.find('\n', start);
        if (lf == std::string::npos) {
            if (start < text.size()) push(text.substr(start));
            break;
        }
        push(text.substr(start, lf - start));
        start = lf + 1;
    }
    return f;
}

// When `line` sets `key` with "=", returns the position of its first "="; otherwise npos.
// The name before the "=" is compared byte for byte after trimming leading spaces and tabs
// and trailing spaces, tabs, carriage returns and line feeds.
std::string::size_type findSetting(const std::string& line, const std::string& key) {
    constexpr auto npos = std::string::npos;
    const auto first = line.find_first_not_of(" \t");
    if (first == npos) return npos;
    const char c = line[first];
    if (c == '#' || c == '!' || c == ';') return npos;
    const auto eq = line.find('=', first);
    if (eq == npos || eq == first) return npos;
    const auto last = line.find_last_not_of(" \t\r\n", eq - 1);
    if (last == npos || last < first) return npos;
    return line.compare(first, last - first + 1, key) == 0 ? eq : npos;
}

// The reader treats a backslash as an escape (and one at the end of a line as a continuation),
// so each one is doubled to make the file read back as exactly `value`.
std::string escapeBackslashes(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void removeQuietly(const std::string& path) {
    try {
        Poco::File(path).remove();
    } catch (...) {
        // Nothing more to do: the target file is untouched either way.
    }
}

// Writes the lines to tmp: separated by single line feeds, with a final one only when the
// file read had one. Logs and returns false on failure, removing a partly written tmp.
bool writeTemp(const std::string& tmp, const FileLines& file, Poco::Logger& log) {
    std::optional<Poco::FileOutputStream> out;
    try {
        out.emplace(tmp, std::ios::out | std::ios::trunc | std::ios::binary);
    } catch (const Poco::Exception&) {
        log.error("setKey: cannot open temp '%s' for write", tmp);
        return false;
    }
    try {
        for (std::size_t i = 0; i < file.lines.size(); ++i) {
            if (i > 0) *out << '\n';
            *out << file.lines[i];
        }
        if (file.endsWithLf) *out << '\n';
        out->close();
        if (out->fail())
            log.error("setKey: write to '%s' failed", tmp);
        else
            return true;
    } catch (const Poco::Exception& e) {
        log.error("setKey: temp-write threw: %s", e.displayText());
    } catch (const std::exception& e) {
        log.error("setKey: temp-write threw: %s", std::string(e.what()));
    }
    out.reset();  // close before removing
    removeQuietly(tmp);
    return false;
}

}  // namespace

bool setKey(const std::string& path, const std::string& key, const std::string& value) {
    if (path.empty() || key.empty()) return false;
    if (key.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
        return false;
    }

    // Serialises the whole read-modify-write: every caller shares the ".tmp" name.
    static std::mutex writeMutex;
    const std::lock_guard<std::mutex> lock(writeMutex);
    Poco::Logger& log = logger();

    FileLines file;
    std::optional<Poco::FileInputStream> in;
    try {
        in.emplace(path, std::ios::in | std::ios::binary);
    } catch (const Poco::Exception& e) {
        // Only a file that does not exist starts fresh. One that exists but cannot be opened
        // (locked by an editor, no access) would otherwise be replaced by a single line,
        // losing every other setting.
        bool exists = true;
        try {
            exists = Poco::File(path).exists();
        } catch (const Poco::Exception&) {
        }
        if (exists) {
            log.error("setKey: cannot read '%s': %s", path, e.displayText());
            return false;
        }
        log.warning("setKey: '%s' missing -- creating fresh", path);
    }
    if (in) {
        // A file that opens but cannot be read (a folder, an I/O error) is left alone rather
        // than replaced by a fragment of itself.
        try {
            file = splitLines(std::string(std::istreambuf_iterator<char>(*in), {}));
        } catch (const Poco::Exception& e) {
            log.error("setKey: cannot read '%s': %s", path, e.displayText());
            return false;
        }
        in.reset();
    }

    const std::string escaped = escapeBackslashes(value);
    bool found = false;
    for (std::string& line : file.lines) {
        const auto eq = findSetting(line, key);
        if (eq == std::string::npos) continue;
        // Every setting line of the key changes, not just the first: the reader lets the last
        // occurrence win, so leaving a later duplicate would undo the change at the next start.
        line = line.substr(0, eq + 1) + " " + escaped;
        found = true;
    }
    if (!found) file.lines.push_back(key + " = " + escaped);

    const std::string tmp = path + ".tmp";
    if (!writeTemp(tmp, file, log)) return false;

    // Flushed to disk, then moved over path in one step: a crash or power loss at any moment
    // leaves the old file or the whole new one.
    const std::string failure = replaceFileDurably(tmp, path);
    if (!failure.empty()) {
        log.error("setKey: rename failed: %s", failure);
        removeQuietly(tmp);
        return false;
    }

    log.information("cfg: %s = '%s'  (persisted to %s)", key, value, path);
    return true;
}

}  // namespace vantorell::hushwarden
