// Which values of the operator's settings may reach the running engine and the configuration
// file; shared by the REST endpoints and the live channel, so that both refuse the same.
//
// Pure functions; any thread (listModels reads the model folder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorell::hushwarden {

// True when `text` can be written into the configuration file and read back unchanged on the
// next start: no "${" (the reader would expand it, and an unknown variable ends the start), no
// carriage return, line feed or NUL (they would end the line).
bool isStorableSettingText(std::string_view text);

// The model names in `modelDir`: every entry whose name is at least 8 characters long and ends
// in ".tar.gz" (ASCII case ignored), without that ending, in the order the folder lists them.
// Empty when the folder is empty or cannot be read.
std::vector<std::string> listModels(const std::string& modelDir);

// True for the empty name (no model: pass-through) and for a bare name that listModels lists:
// a name holding "/", "\\", ":", "..", NUL or a control character never is, whatever the
// folder holds.
bool isKnownModelName(const std::string& modelDir, const std::string& name);

}  // namespace vantorell::hushwarden
