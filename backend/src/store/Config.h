#pragma once

// Config: the key/value settings that belong to the web interface (user presets,
// the active preset of each instance, keys an administrator writes through the
// configuration endpoint), kept in the table "kv" of the service's SQLite file.
//
// Threads: any thread except an audio thread. HTTP workers and live-channel
// threads call it at the same time; one plain mutex serialises every operation
// on the single connection, so each call is one statement and sees the effect of
// every call that returned before it.
//
// Owns: one Poco Data SQLite connection to the database file, opened in the
// constructor and closed on destruction. The audit and layout store (Storage)
// works on the same file through its own connection; write-ahead logging lets
// both read and write side by side.
//
// Timeouts (store/DatabaseFile.h): a path that cannot be opened fails the
// constructor within about kOpenTimeoutS seconds; a statement that meets a lock
// held by the other connection on the file waits up to kBusyTimeoutS seconds
// before it fails.
//
// Errors: the constructor throws (Poco::Exception) when the file cannot be opened
// or the schema cannot be applied, after logging the cause. get, getOr, set and
// dumpJson never throw; their failures are logged as warnings on the logger
// "hushwarden.config" and yield the empty result.
//
// REQUIRES: dbPath names a file that is or may become an SQLite database, in an
//           existing folder.
// REQUIRES: not called from an audio thread (every call does file I/O).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Poco::Data {
class Session;
}

namespace vantorell::hushwarden {

class Config {
  public:
    // Opens (creating when missing) the database file, switches it to write-ahead
    // logging, creates the table "kv" and deletes the keys retired by earlier
    // versions ("migration_phase", "legacy_proxy_target", "legacy_proxy_upstream").
    // Throws the database library's exception on failure.
    explicit Config(const std::string& dbPath);
    ~Config();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The stored value of key; nothing when the key is absent or the query fails.
    // An empty stored value is returned as an empty string, not as nothing.
    std::optional<std::string> get(const std::string& key) const;

    // get(key) when it has a value, otherwise fallback.
    std::string getOr(const std::string& key, const std::string& fallback) const;

    // Inserts key or replaces its value; either way its updated_at becomes the
    // current UTC time (second resolution). False when the statement fails.
    bool set(const std::string& key, const std::string& value);

    // The whole table as one compact JSON object: every non-empty key maps to its
    // value as a JSON string, members in ascending byte order of the key. On a
    // failed query, the object built from the rows read before the failure.
    std::string dumpJson() const;

  private:
    const std::string path_;
    mutable std::mutex mutex_;                      // held for the whole of every operation
    std::unique_ptr<Poco::Data::Session> session_;  // absent only if never opened
};

}  // namespace vantorell::hushwarden
