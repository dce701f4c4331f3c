#include "store/DatabaseFile.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>

namespace vantorell::hushwarden {

namespace {

using namespace Poco::Data::Keywords;

const char* const kPragmaWal = "PRAGMA journal_mode = WAL";
// FULL, not NORMAL: every write here is a change the user was told is done (a preset saved, an
// applied preset's audit row, a layout, a setting). With write-ahead logging both keep the file
// whole through a crash or power loss, but NORMAL syncs the log only at checkpoints, so a power
// loss can take back the last acknowledged writes; FULL syncs it at each commit. Writes come at
// the pace of a user's clicks, and one sync costs about 0.2 ms on an SSD.
const char* const kPragmaSync = "PRAGMA synchronous  = FULL";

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
