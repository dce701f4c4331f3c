#include "platform/DurableFile.h"

#include <fcntl.h>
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

}  // namespace

std::string replaceFileDurably(const std::string& from, const std::string& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoText("cannot open", from);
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

bool syncFolderOf(const std::string& path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = syncDescriptor(fd);
    ::close(fd);
    return ok;
}

}  // namespace vantorell::hushwarden
