/*
 * Finds the full path of the running program and returns it as UTF-8, with a buffer that grows
 * until the path fits.
 */
#include "platform/ProcessPaths.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Poco/UnicodeConverter.h"

namespace vantorell::hushwarden {

std::string executablePath() {
    // GetModuleFileNameW truncates silently when the buffer is short; grow until it fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            throw std::runtime_error("GetModuleFileNameW failed, error " +
                                     std::to_string(::GetLastError()));
        }
        // A cut-off path is reported with a count equal to the buffer size, 260 at first, so only
        // a smaller count is a whole path; the next try has 520.
        if (n < buffer.size()) {
            std::string utf8;
            Poco::UnicodeConverter::toUTF8(std::wstring(buffer.data(), n), utf8);
            return utf8;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vantorell::hushwarden
