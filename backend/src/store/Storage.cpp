/*
 * Records parameter changes as audit rows and keeps one layout text per user, both in the same
 * SQLite file. The constructor opens the connection and applies the schema before any other call
 * can run; after that each operation holds the mutex from start to end, because all of them share
 * the one session. Audit rows are only inserted and listed here, whereas saving a layout replaces
 * the user's earlier one. Database errors after construction are logged and come back as 0, false,
 * nothing or a shorter list.
 */
#include "store/Storage.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include "common/ErrorText.h"
#include "store/DatabaseFile.h"

namespace vantorell::hushwarden {

namespace {

using namespace Poco::Data::Keywords;

// Rows listed by recent() when the caller asks for 0.
constexpr unsigned kDefaultRecentLimit = 50;

// The statements below are the schema contract of the file; their texts (inner
// blanks included) are kept byte for byte.
const char* const kCreateAudit =
    "CREATE TABLE IF NOT EXISTS param_audit (  id         INTEGER PRIMARY KEY AUTOINCREMENT,  "
    "ts_utc     TEXT NOT NULL DEFAULT (datetime('now')),  username   TEXT NOT NULL DEFAULT '',  "
    "kind       TEXT NOT NULL,  key        TEXT NOT NULL,  old_value  TEXT NOT NULL DEFAULT '',  "
    "new_value  TEXT NOT NULL DEFAULT '',  reason     TEXT NOT NULL DEFAULT '')";
const char* const kCreateAuditKindIndex =
    "CREATE INDEX IF NOT EXISTS idx_param_audit_kind ON param_audit(kind, ts_utc)";
const char* const kCreateAuditUserIndex =
    "CREATE INDEX IF NOT EXISTS idx_param_audit_user ON param_audit(username, ts_utc)";
// The listing orders by id, and an index on (kind, ts_utc) cannot give that order: with one of
// those alone a filtered listing sorts every matching row (tens of milliseconds per request at
// 100,000 rows). These two let "kind = ?" and "username = ?" walk the rows newest first and
// stop at the limit.
const char* const kCreateAuditKindIdIndex =
    "CREATE INDEX IF NOT EXISTS idx_param_audit_kind_id ON param_audit(kind, id)";
const char* const kCreateAuditUserIdIndex =
    "CREATE INDEX IF NOT EXISTS idx_param_audit_user_id ON param_audit(username, id)";
const char* const kCreateLayouts =
    "CREATE TABLE IF NOT EXISTS layouts (  username    TEXT NOT NULL PRIMARY KEY,  "
    "json        TEXT NOT NULL,  updated_at  TEXT NOT NULL DEFAULT (datetime('now')))";

// Binds ts_utc explicitly, so the column's datetime('now') default, which has another text format,
// does not apply to rows written here.
const char* const kInsertAudit =
    "INSERT INTO param_audit (ts_utc, username, kind, key, old_value, new_value, reason) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// SQLite keeps this value per connection, so inserts made through another connection to the file
// cannot change it.
const char* const kLastRowId = "SELECT last_insert_rowid()";
const char* const kSelectRecentBase =
    "SELECT id, ts_utc, username, kind, key, old_value, new_value, reason FROM param_audit ";
const char* const kSelectLayout = "SELECT json FROM layouts WHERE username = ? LIMIT 1";
const char* const kUpsertLayout =
    "INSERT INTO layouts (username, json, updated_at) VALUES (?, ?, ?) ON CONFLICT(username) "
    "DO UPDATE SET   json = excluded.json,   updated_at = excluded.updated_at";

Poco::Logger& logger() {
    return Poco::Logger::get("hushwarden.storage");
}

// Makes an empty filter string count the same as a missing one, so neither adds a condition to the
// listing.
bool hasText(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

// Nothing is caught here: a failed open or schema statement reaches the caller as an exception and
// is not logged at this point.
Storage::Storage(const std::string& dbPath) : path_(dbPath) {
    session_ = openDatabase(path_);
    applySchema(*session_, {kCreateAudit, kCreateAuditKindIndex, kCreateAuditUserIndex,
                            kCreateLayouts, kCreateAuditKindIdIndex, kCreateAuditUserIdIndex});

    logger().information("storage ready: %s", path_);
}

Storage::~Storage() = default;

std::int64_t Storage::logChange(const std::string& username, const std::string& kind,
                                const std::string& key, const std::string& oldValue,
                                const std::string& newValue, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return 0;
    try {
        // A named local, because useRef keeps only a reference, which must stay valid until now
        // runs the statement.
        const std::string ts = utcTimestamp();
        *session_ << kInsertAudit, useRef(ts), useRef(username), useRef(kind), useRef(key),
            useRef(oldValue), useRef(newValue), useRef(reason), now;
        // Still under the lock: no other insert on this connection can come between.
        Poco::Int64 rowId = 0;
        *session_ << kLastRowId, into(rowId), now;
        logger().debug("logChange rowId=%?d kind=%s key=%s user=%s", rowId, kind, key, username);
        return rowId;
    } catch (...) {
        logger().warning("logChange failed: " + currentExceptionText());
        // 0 cannot be mistaken for a real row, since AUTOINCREMENT ids start at 1.
        return 0;
    }
}

// Builds the statement from the filters that have text, joined by AND. For example, limit 0 with
// username "u1" and kindPrefix "preset" gives "WHERE username = ? AND kind LIKE ? ORDER BY id DESC
// LIMIT ?", bound to u1, preset% and 50.
std::vector<AuditRow> Storage::recent(unsigned limit, const std::optional<std::string>& kind,
                                      const std::optional<std::string>& username,
                                      const std::optional<std::string>& kindPrefix) const {
    std::vector<AuditRow> rows;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return rows;
    try {
        const bool byKind = hasText(kind);
        const bool byUser = hasText(username);
        const bool byPrefix = hasText(kindPrefix);

        // Only fixed condition texts go into the statement; every caller value is bound.
        std::string sql = kSelectRecentBase;
        std::string conditions;
        auto addCondition = [&conditions](const char* condition) {
            if (!conditions.empty()) conditions += " AND ";
            conditions += condition;
        };
        // The placeholders are positional, so these three lines and the addBind calls below must
        // keep the same order, with the limit last. A new filter needs its line at the same place
        // in both lists.
        if (byKind) addCondition("kind = ?");
        if (byUser) addCondition("username = ?");
        if (byPrefix) addCondition("kind LIKE ?");
        if (!conditions.empty()) sql += "WHERE " + conditions + " ";
        sql += "ORDER BY id DESC LIMIT ?";

        // pattern and rowLimit are declared before the statement because it holds references to
        // them, and they must outlive its last execute.
        const std::string pattern = byPrefix ? *kindPrefix + "%" : std::string();
        // The 64-bit type holds every unsigned limit as a positive number; SQLite would read a
        // negative LIMIT as no limit at all.
        const Poco::Int64 rowLimit = limit == 0 ? kDefaultRecentLimit : limit;

        AuditRow row;
        Poco::Data::Statement select(*session_);
        // The into targets follow the column order of kSelectRecentBase, and range(0, 1) makes
        // each execute fetch at most one row.
        select << sql, into(row.id), into(row.tsUtc), into(row.username), into(row.kind),
            into(row.key), into(row.oldValue), into(row.newValue), into(row.reason), range(0, 1);
        if (byKind) select.addBind(useRef(*kind));
        if (byUser) select.addBind(useRef(*username));
        if (byPrefix) select.addBind(useRef(pattern));
        select.addBind(useRef(rowLimit));

        while (!select.done()) {
            // When nothing matches, done() is still false before the first execute; without this
            // check a blank row would be added to the list.
            if (select.execute() == 0) break;
            // Stores a copy, because the next execute overwrites the same row object.
            rows.push_back(row);
        }
    } catch (...) {
        logger().warning("recent failed: " + currentExceptionText());
    }
    // After a failure this still returns the rows read so far, so a short list does not prove that
    // no more rows exist.
    return rows;
}

std::optional<std::string> Storage::loadLayout(const std::string& username) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    try {
        std::string layout;
        Poco::Data::Statement select(*session_);
        select << kSelectLayout, useRef(username), into(layout), range(0, 1);
        // No saved layout and a failed query both give nothing; only the failure leaves a warning
        // in the log.
        if (select.execute() == 0) return std::nullopt;
        return layout;
    } catch (...) {
        logger().warning("loadLayout failed: " + currentExceptionText());
        return std::nullopt;
    }
}

bool Storage::saveLayout(const std::string& username, const std::string& layoutJson) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return false;
    try {
        const std::string ts = utcTimestamp();
        *session_ << kUpsertLayout, useRef(username), useRef(layoutJson), useRef(ts), now;
        logger().debug("saveLayout user=%s bytes=%z", username, layoutJson.size());
        return true;
    } catch (...) {
        logger().warning("saveLayout failed: " + currentExceptionText());
        return false;
    }
}

// Each field has a fixed width, with milliseconds padded to three digits (7 ms becomes .007), so
// comparing two of these texts also compares their times.
std::string Storage::utcTimestamp() {
    // A Timestamp is UTC; the formatter applies no zone offset by default.
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%S.%iZ");
}

}  // namespace vantorell::hushwarden
