// Persisting one run-time setting into the configuration file "hushwarden.cfg".
//
// setKey rewrites the single line that sets a key and leaves every other line, comment and
// blank line as it was; a key the file does not set yet is appended. The new text goes to
// path + ".tmp" and is then moved over the file in one step, so a reader (or a crash) sees
// either the old or the new file, never half of one. The file keeps its access: its permission
// bits and owner (POSIX), its access control list (Windows); the temporary file is open to the
// service's account alone while it is written, and a file created afresh stays so. The file is
// re-read on every call, so hand edits made meanwhile to other lines survive. Only the file
// changes: the caller updates the running engine and server itself.
//
// Thread safety: any thread may call setKey at any time; calls in this process run one at a
// time (one process-wide lock), since they share the read-modify-write and the ".tmp" name.
// Logs on the logger "hushwarden.cfg". Never called on an audio thread (file I/O, logging).
#pragma once

#include <string>

namespace vantorell::hushwarden {

// Sets `key` to `value` in the property file at `path` and returns true when the file now
// holds exactly that value for that key. Only "=" lines are recognised as setting a key; lines
// whose first non-blank character is "#", "!" or ";" are comments, and lines that continue a
// value (after a line ending in an odd number of backslashes) are part of that value. Every
// line that sets the key keeps its text up to and including the "=" and gets " " + value (a
// trailing comment and any continuation lines of the old value are dropped); the reader lets
// the last one win, so all of them change. Line ends (LF, CRLF or a lone CR, as the reader takes
// them) come out as bare line feeds; a missing final line feed stays missing. A missing file is
// created. Backslashes in the value are written doubled, because the reader treats a backslash as
// an escape character. Returns false, leaving the file as it was, when path is empty, the key is
// one the reader would not give back (empty, holding "=", ":", a carriage return, line feed or NUL,
// starting or ending with a blank, or starting with "#", "!" or ";"), the value holds a carriage
// return, line feed or NUL, the file exists but cannot be read or holds a NUL byte (the reader
// would split its lines where no edit can see them), or the temporary file cannot
// be written or moved over the target. The reader trims a value's outer blanks, so such a
// value reads back trimmed.
// REQUIRES: path names a file (not a folder) whose folder exists, for a true result.
bool setKey(const std::string& path, const std::string& key, const std::string& value);

}  // namespace vantorell::hushwarden
