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
#include "platform/PrivateFile.h"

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

// Splits at line ends as the reader sees them: a line feed, a carriage return followed by a line
// feed, or a carriage return on its own (except as the very last byte, where it is dropped); a
// final piece without a line end becomes the last line.
FileLines splitLines(const std::string& text) {
    FileLines f;
    if (text.empty()) return f;
    f.endsWithLf = text.back() == '\n';
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find_first_of("\r\n", start);
        // A carriage return as the very last byte is dropped, not taken as a line end.
        if (end == std::string::npos || (end + 1 == text.size() && text[end] == '\r')) {
            if (end != std::string::npos) {
                f.lines.push_back(text.substr(start, end - start));
                break;
            }
            if (start < text.size()) f.lines.push_back(text.substr(start));
            break;
        }
        f.lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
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
// file read had one. The temporary file is private to the service's account while it exists
// (the configuration may hold a mail password); the replace then gives it the file's own
// access. Logs and returns false on failure, removing a partly written tmp.
bool writeTemp(const std::string& tmp, const FileLines& file, Poco::Logger& log) {
    try {
        std::string text;
        for (std::size_t i = 0; i < file.lines.size(); ++i) {
            if (i > 0) text += '\n';
            text += file.lines[i];
        }
        if (file.endsWithLf) text += '\n';
        switch (writePrivateFile(tmp, text)) {
            case PrivateFileResult::Written:
                return true;
            case PrivateFileResult::CannotOpen:
                log.error("setKey: cannot open temp '%s' for write", tmp);
                return false;
            case PrivateFileResult::WriteFailed:
                log.error("setKey: write to '%s' failed", tmp);
                break;
        }
    } catch (const std::exception& e) {
        log.error("setKey: temp-write threw: %s", std::string(e.what()));
    }
    removeQuietly(tmp);
    return false;
}

// Whether the reader takes the line after `line` as more of `line`'s value: a setting line (or a
// line that already continues one) whose trailing backslashes are odd in number, the last one
// escaping the line end. Comments and lines without "=" or ":" never continue.
bool continuesOnNextLine(const std::string& line, bool isContinuation) {
    if (!isContinuation) {
        const auto first = line.find_first_not_of(" \t\f\v");
        if (first == std::string::npos || line[first] == '#' || line[first] == '!') return false;
        if (line.find_first_of("=:", first) == std::string::npos) return false;
    }
    const auto lastOther = line.find_last_not_of('\\');
    const std::size_t run = line.size() - (lastOther == std::string::npos ? 0 : lastOther + 1);
    return run % 2 == 1;
}

// Whether the reader takes `line` (not a continuation) as setting `key` in any of its forms:
// "key = v", "key: v", or the key alone (an empty value). Its name ends at the first "=" or
// ":" and is trimmed of white space; "#" and "!" start its comments.
bool readerSetsKey(const std::string& line, const std::string& key) {
    constexpr const char* kSpace = " \t\f\v\r\n";
    const auto first = line.find_first_not_of(kSpace);
    if (first == std::string::npos || line[first] == '#' || line[first] == '!') return false;
    const auto separator = line.find_first_of("=:", first);
    const auto nameEnd = separator == std::string::npos ? line.size() : separator;
    const auto last = line.find_last_not_of(kSpace, nameEnd == 0 ? 0 : nameEnd - 1);
    if (last == std::string::npos || last < first || nameEnd == first) return false;
    return line.compare(first, last - first + 1, key) == 0;
}

// Whether the reader gives `key` back as written: it ends a key at "=" or ":", trims it, and
// takes a line starting with "#" or "!" as a comment (this writer also skips ";" lines).
bool isReadableKey(const std::string& key) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
    if (key.empty() || blank(key.front()) || blank(key.back())) return false;
    if (key.front() == '#' || key.front() == '!' || key.front() == ';') return false;
    return key.find_first_of(std::string("=:\r\n\0", 5)) == std::string::npos;
}

}  // namespace

bool setKey(const std::string& path, const std::string& key, const std::string& value) {
    if (path.empty() || !isReadableKey(key)) return false;
    // The reader ends a value at a line end, and at a NUL byte.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;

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
        std::string text;
        try {
            text.assign(std::istreambuf_iterator<char>(*in), {});
        } catch (const Poco::Exception& e) {
            log.error("setKey: cannot read '%s': %s", path, e.displayText());
            return false;
        }
        in.reset();
        // The reader ends a line at a NUL byte and reads what follows as further settings,
        // which no line edit can see: a later copy of the key hidden there would win over the
        // one written here. Such a file is damaged, not edited.
        if (text.find('\0') != std::string::npos) {
            log.error("setKey: '%s' holds a NUL byte; not editing it", path);
            return false;
        }
        file = splitLines(text);
    }

    const std::string escaped = escapeBackslashes(value);
    bool settledLast = false;  // no line after the last rewritten one sets the key otherwise
    std::vector<std::string> lines;
    lines.reserve(file.lines.size() + 2);
    bool continued = false;  // the line at hand is more of the previous line's value
    bool dropping = false;   // ... of a value being replaced: it goes with it
    for (std::string& line : file.lines) {
        const bool wasContinued = continued;
        continued = continuesOnNextLine(line, wasContinued);
        if (wasContinued) {
            if (!dropping) lines.push_back(std::move(line));
            if (!continued) dropping = false;
            continue;
        }
        dropping = false;
        const auto eq = findSetting(line, key);
        if (eq == std::string::npos) {
            // A "key: value" or bare "key" line after ours would win at the next start.
            if (readerSetsKey(line, key)) settledLast = false;
            lines.push_back(std::move(line));
            continue;
        }
        // Every setting line of the key changes, not just the first: the reader lets the last
        // occurrence win, so leaving a later duplicate would undo the change at the next start.
        // A value continued over further lines loses those lines with it.
        lines.push_back(line.substr(0, eq + 1) + " " + escaped);
        dropping = continued;
        settledLast = true;
    }
    if (!settledLast) {
        // After a last line that asks for more, a blank line ends that value first.
        if (continued && !dropping) lines.emplace_back();
        lines.push_back(key + " = " + escaped);
    }
    file.lines = std::move(lines);

    const std::string tmp = path + ".tmp";
    if (!writeTemp(tmp, file, log)) return false;

    // Flushed to disk, then moved over path in one step: a crash or power loss at any moment
    // leaves the old file or the whole new one. The file keeps the access an administrator gave
    // it (a chmod 600, an ACL), which a plain move would replace by the new file's.
    const std::string failure = replaceFileKeepingAccess(tmp, path);
    if (!failure.empty()) {
        log.error("setKey: rename failed: %s", failure);
        removeQuietly(tmp);
        return false;
    }

    log.information("cfg: %s = '%s'  (persisted to %s)", key, value, path);
    return true;
}

}  // namespace vantorell::hushwarden
