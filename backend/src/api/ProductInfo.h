// What this build of the service says about itself: product name, label, version and the
// platform it was built for. The update check compares the same version text with the one the
// update server offers.
#pragma once

namespace vantorell::hushwarden {

inline constexpr const char* kProductName = "hushwarden";
inline constexpr const char* kProductLabel = "Vantorell Hushwarden";
inline constexpr const char* kProductVersion = "35.1106";

// "<operating system> <architecture>", e.g. "Windows x64", "Linux x64", "Linux arm64".
inline constexpr const char* kBuildTarget =
#if defined(_WIN32)
    "Windows "
#elif defined(__linux__)
    "Linux "
#elif defined(__APPLE__)
    "macOS "
#else
    "Unknown "
#endif
#if defined(_M_X64) || defined(__x86_64__)
    "x64";
#elif defined(_M_ARM64) || defined(__aarch64__)
    "arm64";
#elif defined(_M_IX86) || defined(__i386__)
    "x86";
#else
    "unknown";
#endif

}  // namespace vantorell::hushwarden
