#include "hushwarden-process/ParamDocument.h"

#include <string>

#include "Poco/Exception.h"
#include "hushwarden-process/ProcessOptions.h"
#include "live/StageDocument.h"

namespace vantorell::hushwarden {

namespace {

// The message printed for a refused document stays on one line: control characters quoted
// from the document (a line feed inside a member name, a stray byte the JSON parser names)
// are written as \xNN.
UsageError usageError(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0xF];
        } else {
            line += c;
        }
    }
    return UsageError(line);
}

}  // namespace

void applyParamDocument(InstanceConfig& config, const std::string& json,
                        const std::string& origin) {
    bool isObject = false;
    try {
        isObject = readStageObjects(json, [&](const StageEntry& e) {
            if (!applyStageEntry(config, e)) {
                throw usageError(origin + ": \"" + e.member + "\".\"" + e.key + "\" " + e.why);
            }
        });
    } catch (const Poco::InvalidArgumentException& e) {
        throw usageError(origin + ": " + e.message());
    } catch (const Poco::Exception& e) {
        throw usageError(origin + " is not valid JSON: " + e.displayText());
    }
    if (!isObject) throw usageError(origin + " is not a JSON object of stage objects");
}

}  // namespace vantorell::hushwarden
