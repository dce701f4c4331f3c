// The text an exception shows in log lines and error replies.
//
// Poco's exceptions carry their detail in displayText() (class name, ": ", message); their
// what() holds only the class name. Everything that reports an exception goes through here, so
// a Poco exception and a standard one read the same wherever they are logged.
//
// Free functions without state: any thread except an audio thread (they build strings).
#pragma once

#include <exception>
#include <string>

namespace vantorell::hushwarden {

// displayText() for a Poco exception, what() for any other.
std::string exceptionText(const std::exception& e);

// The text of the exception being handled, as exceptionText gives it; "unknown exception" for
// one that is not a std::exception.
// REQUIRES: called inside a catch block.
std::string currentExceptionText();

// `text` made safe to show on one line: control characters (a line break quoted from a file or
// a stray byte a parser names) are written as \xNN, everything else is kept.
std::string oneLineText(const std::string& text);

}  // namespace vantorell::hushwarden
