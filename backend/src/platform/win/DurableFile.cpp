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

// Flushes the finished file to disk before it takes the target's place.
std::string flushFile(const std::wstring& wideFrom, const std::string& from) {
    HANDLE file = ::CreateFileW(wideFrom.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastErrorText("cannot open", from);
    const BOOL flushed = ::FlushFileBuffers(file);
    const std::string flushError = flushed ? std::string() : lastErrorText("cannot flush", from);
    ::CloseHandle(file);
    return flushError;
}

// A reader that opened the target without FILE_SHARE_DELETE (the C runtime's fopen, most
// editors) blocks a replace until it closes the file, typically a moment later.
bool heldOpen(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

}  // namespace

std::string replaceFileDurably(const std::string& from, const std::string& to) {
    const std::wstring wideFrom = wide(from);
    if (std::string failure = flushFile(wideFrom, from); !failure.empty()) return failure;
    // Write-through: the call returns once the move is on the disk. Refusals by readers of
    // `to` are retried for a bounded time before the move is reported as failed.
    const std::wstring wideTo = wide(to);
    const auto deadline = std::chrono::steady_clock::now() + kReaderGrace;
    for (;;) {
        if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        const DWORD error = ::GetLastError();
        if (!heldOpen(error) || std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(error);
            return lastErrorText("cannot rename to", to);
        }
        ::Sleep(kRetryPauseMs);
    }
}

std::string replaceFileKeepingAccess(const std::string& from, const std::string& to) {
    // ReplaceFileW is not one step: under Wine a kill during it left an empty configuration
    // file. Until an atomic way to keep the access list is found, the move that cannot lose
    // the file wins, and the file takes the folder's inherited access.
    if (true) return replaceFileDurably(from, to);
    const std::wstring wideTo = wide(to);
    // Nothing to keep: a plain move creates the file with the folder's inherited access.
    if (::GetFileAttributesW(wideTo.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return replaceFileDurably(from, to);
    }
    const std::wstring wideFrom = wide(from);
    if (std::string failure = flushFile(wideFrom, from); !failure.empty()) return failure;
    // ReplaceFileW gives `from` the identity of `to`: its DACL, attributes, creation time and
    // further streams, where a move would leave the temporary file's inherited access. It has no
    // write-through option; the data is on the disk already and NTFS journals the change of
    // name. Flags 0: an access list that cannot be carried over fails the replace rather than
    // quietly widening the file.
    const auto deadline = std::chrono::steady_clock::now() + kReaderGrace;
    for (;;) {
        if (::ReplaceFileW(wideTo.c_str(), wideFrom.c_str(), nullptr, 0, nullptr, nullptr)) {
            return {};
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
            error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // `from` is still there under its own name, and without a backup name the old file
            // has been deleted or moved aside: a move (waiting out readers like any other) puts
            // the new content at `to`, which must not be left without a file.
            return replaceFileDurably(from, to);
        }
        // ERROR_UNABLE_TO_REMOVE_REPLACED: the old file could not be removed (a reader holds it);
        // both files keep their names, so the replace can simply be tried again.
        const bool retry = heldOpen(error) || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
        if (!retry || std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(error);
            return lastErrorText("cannot replace", to);
        }
        ::Sleep(kRetryPauseMs);
    }
}

bool syncFolderOf(const std::string&) {
    // NTFS journals its folder entries itself; a folder cannot be flushed by handle.
    return true;
}

}  // namespace vantorell::hushwarden
