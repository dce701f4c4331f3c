// Opening the service's SQLite file: the steps Config and Storage share, each on its own
// connection to the same file.
//
// Timeouts: the open is tried for kOpenTimeoutS seconds (Poco's SQLite connector retries a
// failing open every 10 ms until its login timeout has passed), so a path that cannot be opened,
// such as one in a missing folder, fails start-up within seconds instead of after a minute. A
// statement that meets a lock held by the other connection waits up to kBusyTimeoutS seconds
// (SQLite's busy timeout) before it fails; with write-ahead logging readers never wait for the
// writer, and every write here is one short statement, so a wait that long means a stuck peer.
//
// Free functions without shared state; any thread except an audio thread (file I/O).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>

namespace Poco::Data {
class Session;
}

namespace vantorell::hushwarden {

inline constexpr std::size_t kOpenTimeoutS = 2;
inline constexpr std::size_t kBusyTimeoutS = 5;

// Registers the SQLite connector and opens a connection on path (created when missing) with the
// timeouts above. Throws the database library's exception when the file cannot be opened.
std::unique_ptr<Poco::Data::Session> openDatabase(const std::string& path);

// Switches the file to write-ahead logging with synchronous = FULL (each commit is on the disk
// when its statement returns), then runs each statement of schema in order. Throws the database
// library's exception of the first statement that fails.
void applySchema(Poco::Data::Session& session, std::initializer_list<const char*> schema);

}  // namespace vantorell::hushwarden
