// Replacing and removing the files the service rewrites (configuration file, password file) so
// that the change survives a crash of the process or of the machine: after a restart the file
// holds either its old content or the whole new one, never a part, and a change reported as done
// is not undone by a power loss.
//
// Free functions without shared state; any thread except an audio thread (file I/O).
#pragma once

#include <string>

namespace vantorell::hushwarden {

// Moves the finished file `from` over `to` in one step. Its data reaches the disk before the
// move, and the move itself (the folder's entry) right after it.
// Returns an empty text on success, otherwise what failed; `to` is then left as it was and
// `from` stays for the caller to remove. Where an open file cannot be replaced (Windows, a
// reader that did not share deletion), waits up to two seconds for such readers to close it.
// REQUIRES: from and to are in the same folder (one file system), and from is closed.
std::string replaceFileDurably(const std::string& from, const std::string& to);

// As replaceFileDurably, for a file that an administrator may have restricted (the configuration
// file can hold a mail password): when `to` exists, the file that takes its place keeps who may
// read and write it.
// POSIX: `to`'s permission bits, and its owner and group as far as this process may set them;
// where the group cannot be kept, the group gets no access rather than the service's group.
// Windows: `to` is replaced in place (ReplaceFileW), keeping its access control list, attributes
// and creation time.
// When `to` does not exist, `from` takes its place with its own access. Errors as
// replaceFileDurably.
// REQUIRES: as replaceFileDurably.
std::string replaceFileKeepingAccess(const std::string& from, const std::string& to);

// Flushes the entries of the folder that holds `path` to disk, so that a file created or removed
// there a moment ago stays so after a power loss. False when the flush failed.
bool syncFolderOf(const std::string& path);

}  // namespace vantorell::hushwarden
