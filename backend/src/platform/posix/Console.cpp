#include "platform/Console.h"

namespace vantorell::hushwarden {

void setConsoleUtf8() noexcept {
    // POSIX terminals take the locale's encoding; there is no code page to switch.
}

}  // namespace vantorell::hushwarden
