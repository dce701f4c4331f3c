#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorell::hushwarden {

PrivateFileResult writePrivateFile(const std::string& path, std::string_view bytes) {
    // O_EXCL after the unlink: the mode below applies only to a file this call creates, so a
    // file that someone recreated in between is refused rather than written with its old mode.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PrivateFileResult::CannotOpen;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return PrivateFileResult::CannotOpen;

    bool ok = true;
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok ? PrivateFileResult::Written : PrivateFileResult::WriteFailed;
}

bool isPrivateFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace vantorell::hushwarden
