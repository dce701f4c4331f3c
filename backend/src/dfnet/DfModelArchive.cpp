/*
 * Checks that a gzip-compressed tar holds the three networks and a usable config.ini, and hands
 * out the settings and member contents on request. DfModelArchive::problem and inspect both end in
 * read, which tests the gzip signature, inflates the file and passes the stream to tarProblem.
 * That walks the archive once, front to back, and then gives the config text to configProblem.
 * Each step reports by returning a phrase describing the first problem met, or an empty string
 * when there is none. Null info or files pointers mean that the caller does not want that output.
 */
#include "dfnet/DfModelArchive.h"

#include "common/ErrorText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/Exception.h"
#include "Poco/InflatingStream.h"
#include "Poco/NumberParser.h"
#include "Poco/Util/IniFileConfiguration.h"

namespace vantorell::hushwarden {

namespace {

// Tar (POSIX ustar, with GNU and pax long names) is read here by hand: Poco reads gzip but no
// tar, and the check needs only the member names, their sizes and the members it keeps.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kConfigLimit = 1 << 20;                  // a config.ini is a few kB
constexpr std::size_t kNetworkLimit = std::size_t{256} << 20;  // the standard networks: 2-4 MB

using Block = std::array<unsigned char, kBlock>;

// A partial block counts as a failure, so a header is never judged on leftover bytes from the
// previous one.
bool readBlock(std::istream& in, Block& block) {
    in.read(reinterpret_cast<char*>(block.data()), kBlock);
    return static_cast<std::size_t>(in.gcount()) == kBlock;
}

// A tar text field that fills its whole width has no terminating NUL; it is then returned at full
// length.
std::string field(const Block& block, std::size_t offset, std::size_t length) {
    std::string text(reinterpret_cast<const char*>(block.data()) + offset, length);
    const auto end = text.find('\0');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Octal numbers, or base-256 (GNU) when the top bit of the first byte is set; -1 if malformed.
std::int64_t number(const Block& block, std::size_t offset, std::size_t length) {
    if (block[offset] & 0x80) {
        std::int64_t value = block[offset] & 0x3F;
        for (std::size_t i = 1; i < length; ++i) {
            // Tested before the shift, so that a value too large for 63 bits gives -1 and does not
            // overflow.
            if (value > (INT64_MAX >> 8)) return -1;
            value = (value << 8) | block[offset + i];
        }
        return value;
    }
    // Leading spaces are skipped, and the first NUL or space after that ends the number:
    // "00000001750" followed by NUL gives 1000. A field without digits gives -1, not 0, which lets
    // callers tell a blank field from a real zero.
    std::int64_t value = 0;
    bool digits = false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = block[offset + i];
        if (c == ' ' && !digits) continue;
        if (c == '\0' || c == ' ') break;
        if (c < '0' || c > '7' || value > (INT64_MAX >> 3)) return -1;
        value = value * 8 + (c - '0');
        digits = true;
    }
    return digits ? value : -1;
}

bool checksumMatches(const Block& block) {
    const std::int64_t stored = number(block, 148, 8);
    std::int64_t sum = 0;
    // The sum is taken over the header with its own checksum field (bytes 148 to 155) counted as
    // eight spaces, since the writer cannot include a value it has not computed yet. A malformed
    // stored value is -1 and can never equal the sum.
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return stored == sum;
}

bool allZero(const Block& block) {
    for (unsigned char c : block) {
        if (c != 0) return false;
    }
    return true;
}

// Members are matched by this last part alone, so "export/enc.onnx" and "./enc.onnx" both count as
// enc.onnx.
std::string lastComponent(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The "path" record of a pax extended header, or empty.
std::string paxPath(const std::string& records) {
    // Each record is "length key=value" plus a newline, and the length counts the whole record,
    // its own digits included. For "17 path=enc.onnx" and its newline, the space is at 2, so 17 -
    // 2 - 2 = 13 characters are taken from position 3: "path=enc.onnx". A malformed length ends
    // the search with an empty result, and the caller falls back to the name in the header.
    std::size_t pos = 0;
    while (pos < records.size()) {
        const auto space = records.find(' ', pos);
        if (space == std::string::npos) break;
        unsigned length = 0;
        if (!Poco::NumberParser::tryParseUnsigned(records.substr(pos, space - pos), length) ||
            length == 0 || pos + length > records.size()) {
            break;
        }
        const std::string record = records.substr(space + 1, pos + length - space - 2);
        // Searching backwards from position 0 makes this a prefix test, so a "linkpath=" record
        // does not match.
        if (record.rfind("path=", 0) == 0) return record.substr(5);
        pos += length;
    }
    return {};
}

// Reads `size` bytes of member data (and the padding to the next block) into `out` when
// `keep`, otherwise discards them. False when the stream ends early.
bool readData(std::istream& in, std::int64_t size, bool keep, std::string& out) {
    // Member data fills whole blocks. A size of 10000 is padded to 10240, read as 8192 and then
    // 2048 bytes; of the second chunk only 1808 are kept. Consuming the padding leaves the stream
    // at the next header.
    const std::int64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    std::array<char, 16 * kBlock> chunk{};
    for (std::int64_t done = 0; done < padded;) {
        const auto want = static_cast<std::streamsize>(
            std::min<std::int64_t>(padded - done, static_cast<std::int64_t>(chunk.size())));
        in.read(chunk.data(), want);
        if (in.gcount() != want) return false;
        if (keep) {
            const std::int64_t useful = std::min<std::int64_t>(want, size - done);
            if (useful > 0) out.append(chunk.data(), static_cast<std::size_t>(useful));
        }
        done += want;
    }
    return true;
}

// What the runtime reads from config.ini, with the same fall-backs between sections.
std::string configProblem(const std::string& text, DfModelInfo* info) {
    // The info structure is written only after every check has passed, so a rejected config leaves
    // it untouched.
    Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini;
    try {
        std::istringstream in(text);
        ini = new Poco::Util::IniFileConfiguration(in);
    } catch (const Poco::Exception& e) {
        return "config.ini cannot be read: " + e.displayText();
    }
    const auto has = [&](const std::string& key) { return ini->hasProperty(key); };
    // Digits only, as the runtime parses them (no sign, no separators).
    const auto wholeNumber = [&](const std::string& key, std::uint64_t& value) {
        const std::string text = ini->getString(key);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be consumed: "48_000" stops at the underscore and is refused. A
        // number beyond 64 bits sets the error and is refused here too.
        return error == std::errc() && end == text.data() + text.size();
    };
    // Returns the key that exists, not its value, and prefers the first; empty when neither is
    // there.
    const auto firstOf = [&](const std::string& a, const std::string& b) {
        return has(a) ? a : (has(b) ? b : std::string());
    };

    if (!has("train.model")) return "config.ini has no [train] model";
    const std::string type = ini->getString("train.model");
    if (type != "deepfilternet2" && type != "deepfilternet3") {
        return "config.ini names an unsupported model type '" + type + "'";
    }
    std::vector<std::string> numbers = {"df.sr",
                                        "df.hop_size",
                                        "df.fft_size",
                                        "df.nb_erb",
                                        "df.nb_df",
                                        "df.min_nb_erb_freqs",
                                        "deepfilternet.conv_lookahead"};
    // These two may stand in either section. Whichever key is found joins the list, so it goes
    // through the same checks as the fixed ones.
    for (const char* name : {"df_order", "df_lookahead"}) {
        const std::string key =
            firstOf(std::string("df.") + name, std::string("deepfilternet.") + name);
        if (key.empty()) return std::string("config.ini has no ") + name;
        numbers.push_back(key);
    }
    std::map<std::string, std::uint64_t> values;
    for (const std::string& key : numbers) {
        std::uint64_t value = 0;
        if (!has(key)) return "config.ini has no " + key;
        if (!wholeNumber(key, value)) return "config.ini: " + key + " is not a whole number";
        if (key == "df.hop_size" && value == 0) return "config.ini: df.hop_size is 0";
        // Keeps the narrowing casts to 32 bits below from losing digits.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return "config.ini: " + key + " is out of range";
        }
        values[key] = value;
    }
    const std::string norm = firstOf("df.norm_alpha", "df.norm_tau");
    double value = 0.0;
    if (norm.empty()) return "config.ini has neither df.norm_alpha nor df.norm_tau";
    // Only the presence and the form of the normalisation setting are checked; the parsed value is
    // not passed on.
    if (!Poco::NumberParser::tryParseFloat(ini->getString(norm), value)) {
        return "config.ini: " + norm + " is not a number";
    }
    if (info != nullptr) {
        info->sampleRateHz = static_cast<std::uint32_t>(values["df.sr"]);
        info->hopSamples = static_cast<std::uint32_t>(values["df.hop_size"]);
        info->fftSize = static_cast<std::uint32_t>(values["df.fft_size"]);
        const std::uint64_t conv = values["deepfilternet.conv_lookahead"];
        const std::uint64_t df = values[firstOf("df.df_lookahead", "deepfilternet.df_lookahead")];
        // The larger of the two look-aheads is reported, not their sum: 2 and 1 give 2.
        info->lookaheadHops = static_cast<std::uint32_t>(std::max(conv, df));
    }
    return {};
}

std::string tarProblem(std::istream& in, DfModelInfo* info, DfModelFiles* files) {
    // The order matters only for messages: the first name here that is missing or empty is the one
    // reported.
    static const std::array<const char*, 4> kMembers = {"enc.onnx", "erb_dec.onnx", "df_dec.onnx",
                                                        "config.ini"};
    std::map<std::string, std::int64_t> sizes;  // member name -> size, for wanted members
    std::string config;
    std::string longName;  // from a GNU 'L' or pax 'x' entry, for the entry that follows
    Block block{};
    bool first = true;
    while (true) {
        // An archive must end with a zero block. One that stops after its last member is reported
        // as truncated, even if all four files were seen.
        if (!readBlock(in, block)) return first ? "is empty" : "is truncated";
        // Must come before the checksum test: a zero block has no digits in its checksum field and
        // would be taken for a damaged header.
        if (allZero(block)) {
            // End of archive. Inflate the rest too, so that the gzip checksum over everything,
            // networks included, is verified.
            in.ignore(std::numeric_limits<std::streamsize>::max());
            break;
        }
        if (!checksumMatches(block)) {
            return first ? "is not a tar archive" : "has a damaged tar header";
        }
        first = false;
        const char type = static_cast<char>(block[156]);
        const std::int64_t size = number(block, 124, 12);
        if (size < 0) return "has a damaged tar header";
        std::string name = field(block, 0, 100);
        if (field(block, 257, 5) == "ustar") {
            const std::string prefix = field(block, 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        if (type == 'L' || type == 'x') {
            std::string data;
            // The data of a name entry is held in memory, so its size is bounded before it is
            // read.
            if (size > static_cast<std::int64_t>(kConfigLimit)) return "has a damaged tar header";
            if (!readData(in, size, true, data)) return "is truncated";
            longName = type == 'L' ? data.substr(0, data.find('\0')) : paxPath(data);
            continue;
        }
        // A long name replaces the header's name for one entry only, and is cleared so that it
        // cannot stick to later members.
        if (!longName.empty()) {
            name = longName;
            longName.clear();
        }
        const bool regular = type == '0' || type == '\0' || type == '7';
        const std::string base = lastComponent(name);
        bool wanted = false;
        for (const char* member : kMembers) wanted = wanted || base == member;
        const bool isConfig = regular && base == "config.ini";
        if (isConfig && size > static_cast<std::int64_t>(kConfigLimit)) {
            return "config.ini is too large";
        }
        // The config is always kept because it is checked in the end; the networks are kept only
        // when the caller asks for the files. Otherwise their data just passes through readData's
        // chunk buffer and only the size is noted.
        const bool keep = isConfig || (files != nullptr && regular && wanted);
        if (keep && size > static_cast<std::int64_t>(kNetworkLimit)) return base + " is too large";
        std::string data;
        if (!readData(in, regular ? size : 0, keep, data)) return "is truncated";
        if (regular && wanted) {
            // If a name occurs twice, the later member replaces the earlier one, in the sizes as
            // well as in the contents.
            sizes[base] = size;
            // Filled as members go by, so after a failure the structure may hold some of the
            // files; callers must look at the returned problem first.
            if (files != nullptr) {
                if (base == "enc.onnx") files->encoder = data;
                if (base == "erb_dec.onnx") files->erbDecoder = data;
                if (base == "df_dec.onnx") files->dfDecoder = data;
                if (isConfig) files->config = data;
            }
            // Comes last because the move empties data, which files->config has to copy before.
            if (isConfig) config = std::move(data);
        }
    }
    // Checked only after the full pass, so the members may come in any order.
    for (const char* member : kMembers) {
        const auto it = sizes.find(member);
        if (it == sizes.end()) return std::string("has no ") + member;
        if (it->second == 0) return std::string(member) + " is empty";
    }
    return configProblem(config, info);
}

}  // namespace

std::string DfModelArchive::problem(const std::string& path) {
    return inspect(path, nullptr);
}

std::string DfModelArchive::inspect(const std::string& path, DfModelInfo* info) {
    return read(path, info, nullptr);
}

std::string DfModelArchive::read(const std::string& path, DfModelInfo* info, DfModelFiles* files) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot be opened";
    std::array<char, 2> magic{};
    file.read(magic.data(), 2);
    if (file.gcount() != 2 || static_cast<unsigned char>(magic[0]) != 0x1F ||
        static_cast<unsigned char>(magic[1]) != 0x8B) {
        return "is not a gzip file";
    }
    // The inflater needs the gzip header from its first byte, so the two signature bytes are given
    // back.
    file.seekg(0);
    // The problem stays one line however the archive is made: a model type or a library message
    // holding a line break is quoted with \xNN.
    try {
        Poco::InflatingInputStream in(file, Poco::InflatingStreamBuf::STREAM_GZIP);
        // With badbit in the mask, an exception thrown inside the inflating buffer leaves the read
        // call and reaches the handlers below. Without it the stream would swallow the exception,
        // and damaged data would look like an early end.
        in.exceptions(std::ios::badbit);
        return oneLineText(tarProblem(in, info, files));
    } catch (const Poco::Exception& e) {
        return oneLineText("has damaged gzip data (" + e.displayText() + ")");
    } catch (const std::ios_base::failure& e) {
        return oneLineText(std::string("has damaged gzip data (") + e.what() + ")");
    }
}

}  // namespace vantorell::hushwarden
