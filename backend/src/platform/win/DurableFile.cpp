#include "platform/DurableFile.h"

#include <windows.h>

#include <chrono>

#include "Poco/UnicodeConverter.h"

namespace vantorell::hushwarden {
namespace {

// How long a replace waits for readers of the target to close it, and the pause between tries.
constexpr std::chrono::milliseconds kReaderGrace{2000};
constexpr DWORD kRetryPauseMs = 5;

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
    // A reader that opened `to` without FILE_SHARE_DELETE (the C runtime's fopen, most editors)
    // blocks the replace until it closes the file, typically a moment later; such refusals are
    // retried for a bounded time before the move is reported as failed.
    const std::wstring wideTo = wide(to);
    const auto deadline = std::chrono::steady_clock::now() + kReaderGrace;
    for (;;) {
        if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        const DWORD error = ::GetLastError();
        const bool heldOpen = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                              error == ERROR_LOCK_VIOLATION;
        if (!heldOpen || std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(error);
            return lastErrorText("cannot rename to", to);
        }
        ::Sleep(kRetryPauseMs);
    }
}

bool syncFolderOf(const std::string&) {
    // NTFS journals its folder entries itself; a folder cannot be flushed by handle.
    return true;
}

}  // namespace vantorell::hushwarden
