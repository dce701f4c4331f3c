// The console the service may be attached to.
//
// In console mode the service writes its log to the terminal; names of audio devices and
// models are UTF-8, so the console is switched to UTF-8 where the platform has such a switch.
// Called once at start from the main thread.
#pragma once

namespace vantorell::hushwarden {

// Switches the console's input and output code pages to UTF-8. Does nothing where the
// terminal already speaks the locale's encoding (POSIX). Never throws.
void setConsoleUtf8() noexcept;

}  // namespace vantorell::hushwarden
