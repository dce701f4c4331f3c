#include "platform/Console.h"

#include <windows.h>

namespace vantorell::hushwarden {

void setConsoleUtf8() noexcept {
    // Without a console (service mode) these calls fail harmlessly.
    ::SetConsoleCP(CP_UTF8);
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace vantorell::hushwarden
