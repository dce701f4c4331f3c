#include "store/Config.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <exception>
#include <sstream>

namespace vantorell::hushwarden {

namespace {

using namespace Poco::Data::Keywords;

// Passed to the session as its login timeout and installed as the busy timeout.
constexpr std::size_t kTimeoutSeconds = 60;

// The statements below are the schema contract of the file; their texts (inner
// blanks included) are kept byte for byte.
const char* const kPragmaWal = "PRAGMA journal_mode = WAL";
const char* const kPragmaSync = "PRAGMA synchronous  = NORMAL";
const char* const kCreateKv =
    "CREATE TABLE IF NOT EXISTS kv (  key   TEXT PRIMARY KEY,  value TEXT NOT NULL,  "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')))";
const char* const kDeleteRetired =
    "DELETE FROM kv WHERE key IN ('migration_phase','legacy_proxy_target','legacy_proxy_upstream')";
const char* const kSelectValue = "SELECT value FROM kv WHERE key = ?";
const char* const kUpsert =
    "INSERT INTO kv (key, value, updated_at) VALUES (?, ?, datetime('now')) ON CONFLICT(key) "
    "DO UPDATE SET   value      = excluded.value,  updated_at = excluded.updated_at";
const char* const kSelectAll = "SELECT key, value FROM kv ORDER BY key";

Poco::Logger& logger() { return Poco::Logger::get("hushwarden.config"); }

// The text of the exception being handled; call only inside a catch block.
// For the database library this is its display text: class name, ": ", message.
std::string currentErrorText() {
    try {
        throw;
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

Config::Config(const std::string& dbPath) : path_(dbPath) {
    try {
        Poco::Data::SQLite::Connector::registerConnector();
        session_ = std::make_unique<Poco::Data::Session>("SQLite", path_, kTimeoutSeconds);
        // Poco's SQLite connection timeout is the sqlite3 busy timeout, in seconds.
        session_->setConnectionTimeout(kTimeoutSeconds);
    } catch (...) {
        logger().error("open " + path_ + " failed: " + currentErrorText());
        throw;
    }

    try {
        Poco::Data::Session& s = *session_;
        s << kPragmaWal, now;
        s << kPragmaSync, now;
        s << kCreateKv, now;
        s << kDeleteRetired, now;
    } catch (...) {
        logger().error("schema apply failed: " + currentErrorText());
        throw;
    }

    logger().information("config db ready: %s", path_);
}

Config::~Config() = default;

std::optional<std::string> Config::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return std::nullopt;
    try {
        std::string value;
        Poco::Data::Statement select(*session_);
        select << kSelectValue, useRef(key), into(value), range(0, 1);
        if (select.execute() == 0) return std::nullopt;
        return value;
    } catch (...) {
        logger().warning("get('" + key + "') failed: " + currentErrorText());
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
        logger().warning("set('" + key + "') failed: " + currentErrorText());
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
            if (select.execute() == 0) break;
            if (!key.empty()) doc.set(key, value);
        }
    } catch (...) {
        logger().warning("dumpJson failed: " + currentErrorText());
    }

    try {
        std::ostringstream out;
        doc.stringify(out);  // compact: no indent, no line breaks
        return out.str();
    } catch (...) {
        logger().warning("dumpJson failed: " + currentErrorText());
        return "{}";
    }
}

}  // namespace vantorell::hushwarden
