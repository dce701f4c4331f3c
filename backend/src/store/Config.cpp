/*
 * Keeps key/value text settings in one SQLite table and turns database failures into plain
 * results. The constructor opens the connection and then applies the schema; if either step
 * throws, no object comes into being. Afterwards get, set and dumpJson each take the mutex, run
 * one statement and log what they catch. getOr goes through get and must not lock by itself, since
 * the mutex is not recursive.
 */
#include "store/Config.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <sstream>

#include "common/ErrorText.h"
#include "store/DatabaseFile.h"

namespace vantorell::hushwarden {

namespace {

using namespace Poco::Data::Keywords;

// The statements below are the schema contract of the file; their texts (inner
// blanks included) are kept byte for byte.
const char* const kCreateKv =
    "CREATE TABLE IF NOT EXISTS kv (  key   TEXT PRIMARY KEY,  value TEXT NOT NULL,  "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')))";
// Runs at each start, so a key stored under one of these names lasts only until the next open.
const char* const kDeleteRetired =
    "DELETE FROM kv WHERE key IN ('migration_phase','legacy_proxy_target','legacy_proxy_upstream')";
const char* const kSelectValue = "SELECT value FROM kv WHERE key = ?";
const char* const kUpsert =
    "INSERT INTO kv (key, value, updated_at) VALUES (?, ?, datetime('now')) ON CONFLICT(key) "
    "DO UPDATE SET   value      = excluded.value,  updated_at = excluded.updated_at";
const char* const kSelectAll = "SELECT key, value FROM kv ORDER BY key";

Poco::Logger& logger() {
    return Poco::Logger::get("hushwarden.config");
}

}  // namespace

Config::Config(const std::string& dbPath) : path_(dbPath) {
    try {
        session_ = openDatabase(path_);
    } catch (...) {
        logger().error("open " + path_ + " failed: " + currentExceptionText());
        throw;
    }

    try {
        // The order matters: the delete needs the table, which in a new file exists only after the
        // first statement.
        applySchema(*session_, {kCreateKv, kDeleteRetired});
    } catch (...) {
        logger().error("schema apply failed: " + currentExceptionText());
        throw;
    }

    logger().information("config db ready: %s", path_);
}

// Defined here because the header only forward-declares Session, and unique_ptr needs the complete
// type to delete it.
Config::~Config() = default;

std::optional<std::string> Config::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    try {
        std::string value;
        Poco::Data::Statement select(*session_);
        select << kSelectValue, useRef(key), into(value), range(0, 1);
        // execute returns the number of rows fetched, so 0 means the key is absent, while an empty
        // stored value still counts as 1.
        if (select.execute() == 0) return std::nullopt;
        return value;
    } catch (...) {
        logger().warning("get('" + key + "') failed: " + currentExceptionText());
        return std::nullopt;
    }
}

std::string Config::getOr(const std::string& key, const std::string& fallback) const {
    std::optional<std::string> value = get(key);
    return value ? std::move(*value) : fallback;
}

bool Config::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return false;
    try {
        *session_ << kUpsert, useRef(key), useRef(value), now;
        return true;
    } catch (...) {
        logger().warning("set('" + key + "') failed: " + currentExceptionText());
        return false;
    }
}

std::string Config::dumpJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return "{}";

    // Without insertion-order preservation the object keeps its members in a
    // std::map, i.e. in ascending byte order of the key.
    Poco::JSON::Object doc;
    try {
        std::string key;
        std::string value;
        Poco::Data::Statement select(*session_);
        select << kSelectAll, into(key), into(value), range(0, 1);
        while (!select.done()) {
            // Each execute loads one row into the same two strings. On an empty table done() is
            // still false at first, and the 0 ends the loop.
            if (select.execute() == 0) break;
            if (!key.empty()) doc.set(key, value);
        }
    } catch (...) {
        logger().warning("dumpJson failed: " + currentExceptionText());
    }

    // Separate from the query's try block, so that rows read before a failed query are still
    // written out.
    try {
        std::ostringstream out;
        doc.stringify(out);  // compact: no indent, no line breaks
        return out.str();
    } catch (...) {
        logger().warning("dumpJson failed: " + currentExceptionText());
        return "{}";
    }
}

}  // namespace vantorell::hushwarden
