#include "platform/DurableFile.h"

#include <windows.h>

#include "Poco/UnicodeConverter.h"

namespace vantorell::hushwarden {
namespace {

std::wstring wide(const std::string& path) {
    std::wstring out;
    Poco::UnicodeConverter::toUTF16(path, out);
    return out;
}

std::string lastErrorText(const std::string& what, const std::string& path) {
    return what + " '" + path + "': error " + std::to_string(::GetLastError());
}

}  // namespace

std::string replaceFileDurably(const std::string& from, const std::string& to) {
    const std::wstring wideFrom = wide(from);
    HANDLE file = ::CreateFileW(wideFrom.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastErrorText("cannot open", from);
    const BOOL flushed = ::FlushFileBuffers(file);
    const std::string flushError = flushed ? std::string() : lastErrorText("cannot flush", from);
    ::CloseHandle(file);
    if (!flushed) return flushError;
    // Write-through: the call returns once the move is on the disk.
    if (!::MoveFileExW(wideFrom.c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastErrorText("cannot rename to", to);
    }
    return {};
}

bool syncFolderOf(const std::string&) {
    // NTFS journals its folder entries itself; a folder cannot be flushed by handle.
    return true;
}

}  // namespace vantorell::hushwarden
