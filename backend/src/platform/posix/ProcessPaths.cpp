/*
 * Finds the path of the running program by asking the kernel, with a buffer that grows until the
 * whole link text fits.
 */
#include "platform/ProcessPaths.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vantorell::hushwarden {

std::string executablePath() {
    // /proc/self/exe names the file the kernel started; readlink does not terminate the text.
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            throw std::runtime_error(std::string("readlink(/proc/self/exe): ") +
                                     std::strerror(errno));
        }
        // A count equal to the buffer size may mean the path was cut off, so only a shorter one is
        // accepted; when all 4096 bytes are filled, the next try has 8192.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vantorell::hushwarden
