/*
 * Turns exceptions into text by testing for Poco's type first and falling back to what(), and
 * escapes control bytes so that quoted text stays on one line.
 */
#include "common/ErrorText.h"

#include "Poco/Exception.h"

namespace vantorell::hushwarden {

std::string exceptionText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return exceptionText(e);
    } catch (...) {
        return "unknown exception";
    }
}

std::string oneLineText(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text survives; a line feed comes out as
        // \x0A.
        if (byte < 0x20 || byte == 0x7F) {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0xF];
        } else {
            line += c;
        }
    }
    return line;
}

}  // namespace vantorell::hushwarden
