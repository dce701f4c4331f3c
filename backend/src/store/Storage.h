#pragma once

// Storage: the append-only audit log of changes made through the live channel
// (table "param_audit") and one saved UI layout document per user (table
// "layouts"), kept in the service's SQLite file beside the Config table.
//
// Threads: any thread except an audio thread. HTTP workers (audit listing) and
// live-channel threads (preset application, layouts) call it at the same time;
// one plain mutex serialises every operation on the single connection, and
// logChange keeps it across its insert and its row-id query so that the id it
// returns belongs to its own insert.
//
// Owns: one Poco Data SQLite connection to the database file, opened in the
// constructor and closed on destruction. Config works on the same file through
// its own connection; both switch the file to write-ahead logging.
//
// Timeouts (store/DatabaseFile.h): a path that cannot be opened fails the
// constructor within about kOpenTimeoutS seconds; a statement that meets a lock
// held by the other connection on the file waits up to kBusyTimeoutS seconds
// before it fails.
//
// Errors: the constructor lets the database library's exception propagate
// unlogged; the caller reports it. logChange, recent, loadLayout and saveLayout
// never throw; their failures are logged as warnings on the logger
// "hushwarden.storage" and yield the empty result.
//
// REQUIRES: dbPath names a file that is or may become an SQLite database, in an
//           existing folder.
// REQUIRES: not called from an audio thread (every call does file I/O).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace vantorell::hushwarden {

// One audit row as listed by Storage::recent.
struct AuditRow {
    std::int64_t id = 0;   // strictly increasing, never reused
    std::string tsUtc;     // utcTimestamp() text of the change
    std::string username;  // who made the change
    std::string kind;      // class of change, e.g. "preset"
    std::string key;       // what changed, e.g. "instance.1"
    std::string oldValue;
    std::string newValue;
    std::string reason;
};

class Storage {
  public:
    // Opens (creating when missing) the database file, switches it to write-ahead
    // logging and creates the tables "param_audit" and "layouts" and the two audit
    // indexes (by kind and by user, each over time). Throws on failure.
    explicit Storage(const std::string& dbPath);
    ~Storage();

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Appends one audit row stamped with utcTimestamp(). Returns its id, or 0 when
    // the insert or the id query fails.
    std::int64_t logChange(const std::string& username, const std::string& kind,
                           const std::string& key, const std::string& oldValue,
                           const std::string& newValue, const std::string& reason);

    // The newest audit rows (highest id first), at most limit of them (0 means 50).
    // Each filter applies only when present and not empty: kind equal to kind,
    // username equal to username, kind starting with kindPrefix. The prefix is an
    // SQL LIKE pattern: "%" and "_" inside it are wildcards and ASCII letters match
    // regardless of case. On failure, the rows read before it.
    std::vector<AuditRow> recent(unsigned limit, const std::optional<std::string>& kind,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& kindPrefix) const;

    // The layout text last saved for username; nothing when there is none or the
    // query fails.
    std::optional<std::string> loadLayout(const std::string& username) const;

    // Stores layoutJson as username's layout, replacing an earlier one, stamped
    // with utcTimestamp(). False when the statement fails.
    bool saveLayout(const std::string& username, const std::string& layoutJson);

    // The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (24-hour clock,
    // milliseconds, letter Z), e.g. "2025-03-01T08:05:09.042Z". Texts of this form
    // sort chronologically. Safe from any thread.
    static std::string utcTimestamp();

  private:
    const std::string path_;
    mutable std::mutex mutex_;                      // held for the whole of every operation
    std::unique_ptr<Poco::Data::Session> session_;  // absent only if never opened
};

}  // namespace vantorell::hushwarden
