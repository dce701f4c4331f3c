// The configuration file: the settings reader and setKey, which rewrites one line of it.
//
// The input is "<key> NUL <value> NUL <file text>". The file text must be read into settings or
// refused with the reader's documented exceptions, never anything else. Then setKey writes the
// key: it must refuse what it documents, and when it succeeds the file must read back the value
// for the key while every other setting reads as before and every comment line stays.
// fuzz-links: hw_host Poco::Util

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/Exception.h"
#include "Poco/Logger.h"
#include "Poco/NullChannel.h"
#include "Poco/Util/PropertyFileConfiguration.h"
#include "host/ConfigFileWriter.h"
#include "host/ServiceSettings.h"

namespace hw = vantorell::hushwarden;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "ConfigFileFuzz: %s: %s\n", what, text.c_str());
    std::abort();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
        if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every setting of a property text as the service's reader sees it, unexpanded.
struct Properties : Poco::Util::PropertyFileConfiguration {
    explicit Properties(std::istream& in) : PropertyFileConfiguration(in) {}
    using MapConfiguration::begin;
    using MapConfiguration::end;
};

std::map<std::string, std::string> settingsOf(const std::string& text) {
    std::istringstream in(text);
    Poco::AutoPtr<Properties> cfg(new Properties(in));
    return std::map<std::string, std::string>(cfg->begin(), cfg->end());
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto nul1 = input.find('\0');
    const auto nul2 = nul1 == std::string::npos ? nul1 : input.find('\0', nul1 + 1);
    if (nul2 == std::string::npos) return 0;
    const std::string key = input.substr(0, nul1);
    const std::string value = input.substr(nul1 + 1, nul2 - nul1 - 1);
    const std::string text = input.substr(nul2 + 1);

    static const std::string path =
        "/dev/shm/hushwarden-cfg-fuzz-" + std::to_string(::getpid()) + ".cfg";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    try {
        const hw::ServiceSettings settings = hw::readServiceSettings(path);
        if (settings.instances.empty() || settings.instances.size() > hw::kMaxInstances) {
            fail("an instance count outside 1..8", text.substr(0, 200));
        }
    } catch (const Poco::SyntaxException&) {
    } catch (const Poco::Exception& e) {
        // Only the documented refusals; anything else escapes and ends the run.
        if (dynamic_cast<const Poco::FileException*>(&e) == nullptr) throw;
    }

    const bool written = hw::setKey(path, key, value);
    const bool refusable = key.empty() ||
                           key.find_first_of(std::string("=:\r\n\0", 5)) != std::string::npos ||
                           value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    if (refusable) {
        if (written) fail("setKey wrote what it must refuse", key);
        if (readFile(path) != text) fail("a refused setKey changed the file", key);
        return 0;
    }
    const std::string after = readFile(path);
    if (!written) {
        // Keys the reader could not give back are refused, and then nothing changes.
        if (after != text) fail("a refused setKey changed the file", key);
        return 0;
    }

    // Read back through the same reader the service uses (unexpanded): the key holds the value
    // and every other setting is what it was. The reader trims a value's outer blanks, so such
    // values are only checked for being stored.
    const bool exact = value.empty() || (!isBlank(value.front()) && !isBlank(value.back()));
    try {
        const auto old = settingsOf(text);
        const auto now = settingsOf(after);
        const auto found = now.find(key);
        if (found == now.end()) fail("the key is missing after setKey", key);
        if (exact && found->second != value) {
            fail("the key does not read back as set", key + " = " + found->second);
        }
        // A NUL byte ends the reader's value mid-line and the rest of that line reads as
        // settings of its own; a file holding one is only checked for the key.
        const bool lineBased = text.find('\0') == std::string::npos;
        for (const auto& [name, was] : old) {
            if (name == key || !lineBased) continue;
            const auto kept = now.find(name);
            if (kept == now.end() || kept->second != was) fail("another setting changed", name);
        }
        if (lineBased && now.size() != old.size() + (old.count(key) ? 0 : 1)) {
            fail("setKey added a setting besides the key", key);
        }
    } catch (const Poco::Exception& e) {
        fail("the file cannot be read", e.displayText());
    }

    // Comment lines are left where they were (their text is kept, in order). A line after one
    // that ends in an odd number of backslashes is more of that value, not a comment.
    std::vector<std::string> comments;
    bool continued = false;
    for (const auto& line : lines(text)) {
        const auto first = line.find_first_not_of(" \t\f\v");
        const bool comment =
            !continued && first != std::string::npos && (line[first] == '#' || line[first] == '!');
        if (comment) comments.push_back(line);
        const auto lastOther = line.find_last_not_of('\\');
        const auto run = line.size() - (lastOther == std::string::npos ? 0 : lastOther + 1);
        const bool setting =
            first != std::string::npos && line.find_first_of("=:", first) != std::string::npos;
        continued = !comment && (continued || setting) && run % 2 == 1;
    }
    std::size_t next = 0;
    for (const auto& line : lines(after)) {
        if (next < comments.size() && line == comments[next]) ++next;
    }
    if (next != comments.size()) fail("a comment line was lost", comments[next]);
    return 0;
}
