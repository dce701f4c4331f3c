#include "store/DatabaseFile.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>

namespace vantorell::hushwarden {

namespace {

using namespace Poco::Data::Keywords;

// Part of the file's contract; the texts (inner blanks included) are kept byte for byte.
const char* const kPragmaWal = "PRAGMA journal_mode = WAL";
const char* const kPragmaSync = "PRAGMA synchronous  = NORMAL";

}  // namespace

std::unique_ptr<Poco::Data::Session> openDatabase(const std::string& path) {
    Poco::Data::SQLite::Connector::registerConnector();
    auto session = std::make_unique<Poco::Data::Session>("SQLite", path, kOpenTimeoutS);
    // Poco's SQLite "connection timeout" is sqlite3_busy_timeout, given in seconds.
    session->setConnectionTimeout(kBusyTimeoutS);
    return session;
}

void applySchema(Poco::Data::Session& session, std::initializer_list<const char*> schema) {
    session << kPragmaWal, now;
    session << kPragmaSync, now;
    for (const char* statement : schema) session << statement, now;
}

}  // namespace vantorell::hushwarden
