// How the live channel reads the members of a received message. Reading is lenient: no message
// is refused for a missing or mistyped member; each kind of member has its default instead.
// Only a parameter value is strict: a value that is not a finite number is reported as absent,
// so that it is never applied.
//
// Pure functions; any thread.
// REQUIRES: nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Poco/JSON/Object.h"

namespace vantorell::hushwarden {

// An integer member: a JSON number with its fraction cut off (saturated at the 64-bit
// limits), a boolean as 1 or 0, or a text holding a decimal integer ("2"); `fallback` when the
// member is missing, null, not finite or anything else.
std::int64_t readInteger(const Poco::JSON::Object& message, const std::string& name,
                         std::int64_t fallback);

// The instance number "instance" (from 1), read as readInteger with default 1 and limited to
// 1 ... `instanceCount`.
// REQUIRES: instanceCount >= 1.
std::uint32_t readInstance(const Poco::JSON::Object& message, std::uint32_t instanceCount);

// A text member: a JSON text as it is, a number or boolean in its JSON text form; the empty
// text when missing, null, an array or an object.
std::string readText(const Poco::JSON::Object& message, const std::string& name);

// A boolean member: a JSON boolean, a finite number (non-zero is true) or a text the JSON
// library reads as a boolean ("false", "0" and "" are false); `fallback` for anything else.
bool readFlag(const Poco::JSON::Object& message, const std::string& name, bool fallback);

// A parameter value: a JSON number or boolean (true 1, false 0), or a text that starts with a
// decimal number after leading white space ("-3.5", "1.5dB" reads as 1.5). Nothing for a
// missing member, null, an array, an object, a text without a leading number, and any value
// that is not finite.
std::optional<double> readParamValue(const Poco::JSON::Object& message, const std::string& name);

// `text` without leading and trailing ASCII white space (blank, tab, line feed, vertical tab,
// form feed, carriage return).
std::string trimAscii(std::string_view text);

}  // namespace vantorell::hushwarden
