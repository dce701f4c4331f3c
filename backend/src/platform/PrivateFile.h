// Files that hold secrets (the UI password record): written so that only the service's own
// account can read them, from the moment they exist.
//
// Free function without shared state; any thread except an audio thread (file I/O).
#pragma once

#include <string>
#include <string_view>

namespace vantorell::hushwarden {

enum class PrivateFileResult {
    Written,      // the file holds exactly `bytes`
    CannotOpen,   // the file could not be created (missing folder, a folder in the way, ...)
    WriteFailed,  // created, but writing or closing failed; the file may hold part of `bytes`
};

// Creates the file at path anew and writes bytes to it. Whatever was at path before is
// removed first, so an old file's permissions never carry over.
// POSIX: created with mode 0600 (owner read and write, no bits for group or others) by the open
// call itself, never widened afterwards, and synced to disk before it is closed.
// Windows: the file takes the access rules of its folder, the service's data folder.
PrivateFileResult writePrivateFile(const std::string& path, std::string_view bytes);

// Whether the existing file at path is kept to the service's account, so that a secret read
// from it has not been open to others.
// POSIX: a regular file (not a link) owned by the effective user, with no bits for group or
// others. Windows: true for any existing file; the data folder's access rules keep it private.
bool isPrivateFile(const std::string& path);

}  // namespace vantorell::hushwarden
