// Where the running program lives.
//
// The service derives every folder it uses (configuration, data, models) from the folder that
// holds its own executable, so that an installation can be moved or copied as one folder.
// Thread-safe; called once at start by the host.
#pragma once

#include <string>

namespace vantorell::hushwarden {

// Full path of the running executable, as the operating system reports it for the process's
// own module. Symbolic links are resolved where the platform does so (/proc/self/exe).
// Throws std::runtime_error when the platform cannot tell.
std::string executablePath();

}  // namespace vantorell::hushwarden
