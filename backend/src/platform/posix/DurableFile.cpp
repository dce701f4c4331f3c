#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantorell::hushwarden {
namespace {

std::string errnoText(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// fsync of an open descriptor, retried when a signal interrupts it.
bool syncDescriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Flushes `fd` (open on `from`), closes it and moves `from` over `to`.
std::string flushAndMove(int fd, const std::string& from, const std::string& to) {
    // Without this the rename can reach the disk before the data: after a power loss the
    // target would be an empty or partly written file.
    const bool synced = syncDescriptor(fd);
    const std::string syncError = synced ? std::string() : errnoText("cannot flush", from);
    ::close(fd);
    if (!synced) return syncError;
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoText("cannot rename to", to);
    // The rename is done and every reader sees the new file. A folder that refuses the flush
    // (some file systems do) leaves only the power-loss window open, so it does not undo that.
    syncFolderOf(to);
    return {};
}

}  // namespace

std::string replaceFileDurably(const std::string& from, const std::string& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoText("cannot open", from);
    return flushAndMove(fd, from, to);
}

std::string replaceFileKeepingAccess(const std::string& from, const std::string& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoText("cannot open", from);
    struct stat target {};
    if (::stat(to.c_str(), &target) == 0) {
        mode_t mode = target.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
        // Only a privileged process may give a file to another owner; any process may give it
        // a group it belongs to. A group it cannot set would hand the group's bits to the
        // service's own group instead, so those bits go.
        if (::fchown(fd, target.st_uid, target.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_IRWXG);
        }
        if (::fchmod(fd, mode) != 0) {
            const std::string failure = errnoText("cannot set the access of", from);
            ::close(fd);
            return failure;
        }
    }
    return flushAndMove(fd, from, to);
}

bool syncFolderOf(const std::string& path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = syncDescriptor(fd);
    ::close(fd);
    return ok;
}

}  // namespace vantorell::hushwarden
