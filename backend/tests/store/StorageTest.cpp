// Storage against a real SQLite file in a fresh temporary folder per test, and
// Storage together with Config on one file.

#include "store/Config.h"
#include "store/Storage.h"

#include <gtest/gtest.h>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vantorell::hushwarden {
namespace {

using namespace Poco::Data::Keywords;

// Used with regex_match, which has to consume the whole string, so no anchors are needed. It
// demands the 'T', exactly three millisecond digits and the 'Z', unlike the plain date and time
// that Config stores.
const std::regex kUtcTimestampForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

using test::LogCapture;
using test::TempDir;
using LogLine = LogCapture::Line;

// A separate connection on the same file, as a database tool would open it.
Poco::Data::Session rawSession(const std::string& path) {
    // Must come before the session is built, since the factory resolves the name "SQLite" among
    // the registered connectors.
    Poco::Data::SQLite::Connector::registerConnector();
    return Poco::Data::Session("SQLite", path);
}

// Keeps the order of the rows, so comparing the result with a list of ids checks the sorting as
// well as the selection.
std::vector<std::int64_t> idsOf(const std::vector<AuditRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const AuditRow& row : rows) ids.push_back(row.id);
    return ids;
}

// The given wall-clock time written independently of the code under test.
std::string utcText(std::chrono::system_clock::time_point t) {
    // Drops everything below a millisecond instead of rounding, so the text does not run ahead of
    // the time passed in.
    const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
    const std::time_t secs = std::chrono::system_clock::to_time_t(ms);
    // Both branches fill this with UTC, not local time. The Windows function takes its two
    // arguments in the opposite order from the POSIX one.
    std::tm parts{};
#ifdef _WIN32
    ::gmtime_s(&parts, &secs);
#else
    ::gmtime_r(&secs, &parts);
#endif
    // The date and time take 19 characters plus the terminator, and the full form below takes 24
    // plus the terminator, so both buffers have room to spare.
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    // The padding to three digits keeps text order equal to time order. A count ending in 007
    // gives ".007Z"; unpadded it would be ".7Z" and sort after ".120Z".
    std::snprintf(full, sizeof full, "%s.%03dZ", head,
                  static_cast<int>(ms.time_since_epoch().count() % 1000));
    return full;
}

class StorageTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Depends on dir_ being initialised first, so the two members must keep this order.
    const std::string dbPath_ = dir_.file("hushwarden.db");
};

// ---- opening ----------------------------------------------------------------

TEST_F(StorageTest, OpeningLogsReadyAndCreatesTablesBesideConfig) {
    // Config opens the file first, so the test also shows that Storage adds its tables to an
    // existing database and leaves kv in place.
    Config config(dbPath_);
    LogCapture log("hushwarden.storage");
    Storage storage(dbPath_);

    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[0].text, "storage ready: " + dbPath_);

    Poco::Data::Session raw = rawSession(dbPath_);
    std::string mode;
    raw << "PRAGMA journal_mode", into(mode), now;
    EXPECT_EQ(mode, "wal");
    std::vector<std::string> names;
    // The name filter hides SQLite's internal objects, such as automatic indexes, and the ordering
    // makes the result comparable with a fixed list.
    raw << "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') "
           "AND name NOT LIKE 'sqlite_%' ORDER BY name",
        into(names), now;
    // The comparison is exact, so any table or index added to either schema has to be added here
    // too, in name order.
    EXPECT_EQ(names, (std::vector<std::string>{"idx_param_audit_kind", "idx_param_audit_kind_id",
                                               "idx_param_audit_user", "idx_param_audit_user_id",
                                               "kv", "layouts", "param_audit"}));
}

// A filtered listing must walk an index newest first and stop at its limit; a sort of every
// matching row costs tens of milliseconds per request once the log holds 100,000 rows.
TEST_F(StorageTest, FilteredListingsNeedNoSortOfTheMatchingRows) {
    // Opened only to create the tables and indexes. The plan is worked out without running the
    // query, so no rows are needed.
    Storage storage(dbPath_);
    Poco::Data::Session raw = rawSession(dbPath_);
    // The statement is spelled out here and does not go through recent(), so a change to the
    // columns or ordering of that listing has to be repeated by hand.
    const std::string base =
        "EXPLAIN QUERY PLAN SELECT id, ts_utc, username, kind, key, old_value, new_value, reason "
        "FROM param_audit ";
    // Covers each filter alone, both together and none. Each condition ends in a space because
    // ORDER BY is appended directly after it.
    for (const std::string where : {"WHERE kind = 'preset' ", "WHERE username = 'anna' ",
                                    "WHERE kind = 'preset' AND username = 'anna' ", ""}) {
        SCOPED_TRACE(where);
        // EXPLAIN QUERY PLAN returns four columns and each needs a target, though only the last
        // one, the readable detail, is examined.
        std::vector<int> ids, parents, unused;
        std::vector<std::string> details;
        raw << base + where + "ORDER BY id DESC LIMIT 50", into(ids), into(parents), into(unused),
            into(details), now;
        std::string all;
        for (const auto& detail : details) all += detail + "\n";
        // SQLite reports a separate sorting step as "USE TEMP B-TREE FOR ORDER BY". If that text
        // is absent, the rows already come out of the table or index in id order.
        EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
    }
}

TEST_F(StorageTest, FileThatIsNotSqliteFailsConstructorWithoutLogging) {
    // The unnamed stream is closed when the statement ends, so the text is in the file before
    // Storage opens it.
    std::ofstream(dbPath_) << "this text file only pretends to be a database, and it is long "
                              "enough to fill the header an SQLite file would start with\n";
    LogCapture log("hushwarden.storage");
    // The object needs a name: Storage(dbPath_) alone as a statement would declare a new variable
    // called dbPath_ instead of opening the file.
    EXPECT_THROW(Storage storage(dbPath_), Poco::Exception);
    // Storage leaves reporting to its caller through the exception, whereas Config logs an error
    // line for the same kind of file.
    EXPECT_TRUE(log.lines().empty());
}

// ---- audit log ----------------------------------------------------------------

TEST_F(StorageTest, LogChangeStoresEveryFieldAsGiven) {
    Storage storage(dbPath_);
    // The six arguments all differ, so two columns swapped on writing or reading would be noticed.
    // The quotes would break a statement that spliced them into its text.
    const std::int64_t id = storage.logChange("anna o'hara", "preset", "instance.2", "Old 'one'",
                                              "Grüße \"Studio\"", "preset applied");
    // Zero is the failure result of logChange, so a real row id has to be greater.
    ASSERT_GT(id, 0);

    const std::vector<AuditRow> rows = storage.recent(0, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_TRUE(std::regex_match(rows[0].tsUtc, kUtcTimestampForm)) << rows[0].tsUtc;
    EXPECT_EQ(rows[0].username, "anna o'hara");
    EXPECT_EQ(rows[0].kind, "preset");
    EXPECT_EQ(rows[0].key, "instance.2");
    EXPECT_EQ(rows[0].oldValue, "Old 'one'");
    EXPECT_EQ(rows[0].newValue, "Grüße \"Studio\"");
    EXPECT_EQ(rows[0].reason, "preset applied");
}

TEST_F(StorageTest, ConsecutiveChangesGetConsecutiveIdsAndSortedTimes) {
    std::vector<std::int64_t> ids;
    {
        // The block closes this object after 20 changes, so the 21st is written by a second one
        // that has to pick up the numbering from the file.
        Storage storage(dbPath_);
        for (int i = 0; i < 20; ++i)
            ids.push_back(
                storage.logChange("anna", "preset", "instance.1", "", "P", "preset applied"));
    }
    // Numbering continues after the file is reopened.
    Storage storage(dbPath_);
    ids.push_back(storage.logChange("anna", "preset", "instance.1", "", "P", "preset applied"));

    // Compared with the first id and not with the previous one, so a gap anywhere shows. Index 20
    // is the change made after reopening and must be ids[0] + 20.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + std::int64_t(i)) << i;

    // A limit of 0 means 50 rows, which is enough for the 21 written here.
    std::vector<AuditRow> rows = storage.recent(0, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), ids.size());
    std::reverse(rows.begin(), rows.end());  // oldest first
    std::vector<std::string> times;
    for (const AuditRow& row : rows) times.push_back(row.tsUtc);
    // Equal neighbours count as sorted, so several changes within one millisecond are fine; only a
    // time that runs backwards fails.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST_F(StorageTest, ZeroLimitListsNewestFiftyAndLargerLimitsListMore) {
    Storage storage(dbPath_);
    // On a fresh file these rows get the ids 1 to 60, which the exact ids below rely on.
    for (int i = 0; i < 60; ++i)
        ASSERT_GT(storage.logChange("anna", "preset", "k", "", "v", "r"), 0);

    const std::vector<AuditRow> fifty = storage.recent(0, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty.front().id, 60);
    // The newest 50 of 60 rows run from id 60 down to 60 - 50 + 1 = 11.
    EXPECT_EQ(fifty.back().id, 11);

    EXPECT_EQ(storage.recent(55, std::nullopt, std::nullopt, std::nullopt).size(), 55u);
    // A limit above the number of rows is no error and returns all that exist.
    EXPECT_EQ(storage.recent(500, std::nullopt, std::nullopt, std::nullopt).size(), 60u);
}

struct RecentCase {
    const char* name;
    // Zero selects the default limit of 50, not an empty list.
    unsigned limit;
    // Both nullopt and an empty string mean no condition; the same holds for the two filters
    // below.
    std::optional<std::string> kind;
    std::optional<std::string> username;
    std::optional<std::string> prefix;
    std::vector<std::int64_t> expectedIds;  // newest first
};

// StorageTest already supplies the Test base, so only the parameter interface is added.
class StorageRecentTest : public StorageTest, public ::testing::WithParamInterface<RecentCase> {};

TEST_P(StorageRecentTest, FiltersLimitsAndOrdersNewestFirst) {
    Storage storage(dbPath_);
    struct Entry {
        const char* user;
        const char* kind;
        const char* key;
    };
    // The position in this list is the row id that the case table refers to. Add new entries at
    // the end, and extend the cases that list every row.
    const Entry entries[] = {
        {"anna", "preset", "instance.1"},  // 1
        {"bob", "preset", "instance.2"},   // 2
        {"anna", "device", "instance.1"},  // 3
        {"carl", "prefs", "instance.3"},   // 4
        {"anna", "preset", "instance.2"},  // 5
        {"bob", "it's", "instance.1"},     // 6
        {"anna", "PRESET", "instance.4"},  // 7
    };
    for (const Entry& e : entries)
        ASSERT_GT(storage.logChange(e.user, e.kind, e.key, "", "Voice", "preset applied"), 0);

    const RecentCase& c = GetParam();
    // Comparing whole vectors checks the filter, the limit and the order in one step.
    EXPECT_EQ(idsOf(storage.recent(c.limit, c.kind, c.username, c.prefix)), c.expectedIds);
}

// Shortens the table below; it converts to an empty optional in each filter column.
const std::nullopt_t none = std::nullopt;

// kind and username match exactly, so "preset" skips row 7, whose kind is "PRESET". The prefix
// behaves like a LIKE pattern: it ignores ASCII case, and '_' stands for any one character, so
// "p_e" finds the same rows as "pre". The last case would list every row if the text were spliced
// in, since a closing "%'" would complete it to kind LIKE '%'.
const RecentCase kRecentCases[] = {
    {"NoFilters", 0, none, none, none, {7, 6, 5, 4, 3, 2, 1}},
    {"EmptyFiltersAddNoCondition", 0, "", "", "", {7, 6, 5, 4, 3, 2, 1}},
    {"LimitKeepsNewest", 2, none, none, none, {7, 6}},
    {"KindIsExactAndCaseSensitive", 0, "preset", none, none, {5, 2, 1}},
    {"Username", 0, none, "anna", none, {7, 5, 3, 1}},
    {"UsernameIsCaseSensitive", 0, none, "Anna", none, {}},
    {"LimitAppliesAfterFilter", 1, none, "anna", none, {7}},
    {"KindUserAndPrefixTogether", 0, "preset", "anna", "pre", {5, 1}},
    {"PrefixOfKind", 0, none, none, "pre", {7, 5, 4, 2, 1}},
    {"PrefixIgnoresAsciiCase", 0, none, none, "PRE", {7, 5, 4, 2, 1}},
    {"UnderscoreInPrefixIsWildcard", 0, none, none, "p_e", {7, 5, 4, 2, 1}},
    {"PrefixIsAnchoredAtStart", 0, none, none, "eset", {}},
    {"PrefixMatchesKindNotKey", 0, none, none, "instance", {}},
    {"KindWithQuote", 0, "it's", none, none, {6}},
    {"PrefixWithQuote", 0, none, none, "it'", {6}},
    {"QuotedSqlInKindMatchesNothing", 0, "x' OR '1'='1", none, none, {}},
    {"QuotedSqlInPrefixMatchesNothing", 0, none, none, "x' OR kind LIKE '", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StorageRecentTest, ::testing::ValuesIn(kRecentCases),
                         [](const ::testing::TestParamInfo<RecentCase>& info) {
                             // The case name must be unique and free of punctuation, as GoogleTest
                             // makes it part of the test name.
                             return std::string(info.param.name);
                         });

// The stamp is bracketed by two readings of the same clock. All three may fall in one millisecond,
// so the bounds include equality. The test assumes that the system clock is not set back while it
// runs.
TEST_F(StorageTest, UtcTimestampIsCurrentUtcTimeWithMilliseconds) {
    const std::string before = utcText(std::chrono::system_clock::now());
    const std::string stamp = Storage::utcTimestamp();
    const std::string after = utcText(std::chrono::system_clock::now());

    EXPECT_TRUE(std::regex_match(stamp, kUtcTimestampForm)) << stamp;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

// ---- layouts ----------------------------------------------------------------

TEST_F(StorageTest, LayoutIsNothingUntilSavedAndKeptPerUser) {
    Storage storage(dbPath_);
    EXPECT_FALSE(storage.loadLayout("anna").has_value());

    ASSERT_TRUE(storage.saveLayout("anna", R"({"panels":["meters","chain"]})"));
    // An empty document is a valid layout and must stay distinct from having none, which is why
    // the result is held as an optional below.
    ASSERT_TRUE(storage.saveLayout("bob", ""));

    EXPECT_EQ(storage.loadLayout("anna"), R"({"panels":["meters","chain"]})");
    const std::optional<std::string> empty = storage.loadLayout("bob");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(storage.loadLayout("carl").has_value());
    // User names are case sensitive, so "Anna" does not see the layout saved for "anna".
    EXPECT_FALSE(storage.loadLayout("Anna").has_value());
}

TEST_F(StorageTest, SavingTwiceKeepsOneRowWithSecondDocumentAndNewerTime) {
    Storage storage(dbPath_);
    ASSERT_TRUE(storage.saveLayout("anna", R"({"v":1})"));

    // Age the row rather than hoping two saves fall into different milliseconds.
    const std::string aged = "2000-01-01T00:00:00.000Z";
    Poco::Data::Session raw = rawSession(dbPath_);
    // Runs on a second connection while storage stays open, so the next save has to work on the
    // row as it now stands in the file.
    raw << "UPDATE layouts SET updated_at = ? WHERE username = 'anna'", useRef(aged), now;

    ASSERT_TRUE(storage.saveLayout("anna", R"({"v":2})"));
    EXPECT_EQ(storage.loadLayout("anna"), R"({"v":2})");

    int rows = 0;
    std::string updatedAt;
    raw << "SELECT COUNT(*) FROM layouts", into(rows), now;
    raw << "SELECT updated_at FROM layouts WHERE username = 'anna'", into(updatedAt), now;
    // Only anna has saved a layout in this file, so a count of 1 shows that the second save
    // replaced the first.
    EXPECT_EQ(rows, 1);
    // Fixed-width text running from year to millisecond compares in time order; a save that kept
    // the old time would give equality and fail.
    EXPECT_GT(updatedAt, aged);
    EXPECT_TRUE(std::regex_match(updatedAt, kUtcTimestampForm)) << updatedAt;
}

// ---- logging and failures -------------------------------------------------------

TEST_F(StorageTest, WritesAreLoggedAtDebugLevel) {
    Storage storage(dbPath_);
    // Started after Storage is open, so the ready line is not among the lines counted below.
    LogCapture log("hushwarden.storage");
    const std::int64_t id = storage.logChange("anna", "preset", "instance.1", "", "Voice", "x");
    ASSERT_TRUE(storage.saveLayout("anna", "{\"t\":\"é\"}"));  // 10 bytes, 9 characters

    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_DEBUG);
    // The full text is compared, so the line must hold neither the old and new values nor the
    // reason.
    EXPECT_EQ(lines[0].text,
              "logChange rowId=" + std::to_string(id) + " kind=preset key=instance.1 user=anna");
    EXPECT_EQ(lines[1].priority, Poco::Message::PRIO_DEBUG);
    // Only the size of the document is logged, counted in bytes: "é" takes two in UTF-8.
    EXPECT_EQ(lines[1].text, "saveLayout user=anna bytes=10");
}

TEST_F(StorageTest, FailingStatementsAreLoggedAndGiveEmptyResults) {
    Storage storage(dbPath_);
    // Both writes succeed first, so the failures below can be put down to the dropped tables.
    ASSERT_GT(storage.logChange("anna", "preset", "instance.1", "", "Voice", "preset applied"), 0);
    ASSERT_TRUE(storage.saveLayout("anna", "{}"));
    // Another connection removes the tables under the open object.
    Poco::Data::Session raw = rawSession(dbPath_);
    raw << "DROP TABLE param_audit", now;
    raw << "DROP TABLE layouts", now;

    struct Case {
        const char* name;
        std::function<void(Storage&)> call;  // asserts the operation's empty result
        std::string logPrefix;
    };
    // Each operation has its own empty result: 0 for logChange, an empty list for recent, no value
    // for loadLayout and false for saveLayout. Callers see these instead of an exception.
    const std::vector<Case> cases = {
        {"logChange",
         [](Storage& s) {
             EXPECT_EQ(s.logChange("anna", "preset", "instance.1", "", "V", "r"), 0);
         },
         "logChange failed: "},
        {"recent", [](Storage& s) { EXPECT_TRUE(s.recent(0, "preset", "anna", "pre").empty()); },
         "recent failed: "},
        {"loadLayout", [](Storage& s) { EXPECT_FALSE(s.loadLayout("anna").has_value()); },
         "loadLayout failed: "},
        {"saveLayout", [](Storage& s) { EXPECT_FALSE(s.saveLayout("anna", "{}")); },
         "saveLayout failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so a line from an earlier case cannot be counted again.
        LogCapture log("hushwarden.storage");
        EXPECT_NO_THROW(c.call(storage));
        const std::vector<LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
        // Matching at position 0 only checks the beginning; the rest of the line is left to the
        // database library's wording.
        EXPECT_EQ(lines[0].text.rfind(c.logPrefix, 0), 0u) << lines[0].text;
        EXPECT_NE(lines[0].text.find("no such table"), std::string::npos) << lines[0].text;
    }
}

// ---- Config and Storage on one file -------------------------------------------

TEST_F(StorageTest, ConfigAndStorageWriteTheSameFileFromManyThreadsAtOnce) {
    Config config(dbPath_);
    Storage storage(dbPath_);

    constexpr int kConfigWriters = 3;
    constexpr int kAuditWriters = 2;
    constexpr int kLayoutWriters = 2;
    constexpr int kReaders = 1;
    constexpr int kOpsPerThread = 40;
    // 3 + 2 + 2 + 1 = 8. The latch opens after exactly this many arrivals, so a new group of
    // threads must be added to the sum, and a count larger than the threads started would leave
    // them all waiting.
    constexpr int kThreads = kConfigWriters + kAuditWriters + kLayoutWriters + kReaders;

    // Counted by all threads and checked once after the joins, so it has to be atomic.
    std::atomic<int> failures{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    // The work is moved into the thread's own closure because the parameter is gone when spawn
    // returns. The latch is held by reference, which is valid because every thread is joined
    // before the test ends.
    auto spawn = [&](std::function<void()> work) {
        threads.emplace_back([&start, work = std::move(work)] {
            start.arrive_and_wait();  // all threads hit the file together
            work();
        });
    };

    // t is captured by value: the loop moves on while the thread is still running, so a reference
    // would be read too late.
    for (int t = 0; t < kConfigWriters; ++t)
        spawn([&, t] {
            // Thread number and counter together make each key unique, from "t0.k0" to "t2.k39",
            // so no writer overwrites another and every value can be checked afterwards.
            for (int i = 0; i < kOpsPerThread; ++i)
                if (!config.set("t" + std::to_string(t) + ".k" + std::to_string(i),
                                "v" + std::to_string(i)))
                    ++failures;
        });
    for (int t = 0; t < kAuditWriters; ++t)
        spawn([&, t] {
            // i % 8 + 1 spreads the changes over "instance.1" to "instance.8"; the new value "P0"
            // to "P39" records the order for the check below.
            for (int i = 0; i < kOpsPerThread; ++i)
                if (storage.logChange("user" + std::to_string(t), "preset",
                                      "instance." + std::to_string(i % 8 + 1), "",
                                      "P" + std::to_string(i), "preset applied") <= 0)
                    ++failures;
        });
    for (int t = 0; t < kLayoutWriters; ++t)
        spawn([&, t] {
            // Each writer saves again and again for its own user, so one row is replaced 40 times
            // and the final revision is known.
            for (int i = 0; i < kOpsPerThread; ++i)
                if (!storage.saveLayout("user" + std::to_string(t),
                                        "{\"rev\":" + std::to_string(i) + "}"))
                    ++failures;
        });
    for (int t = 0; t < kReaders; ++t)
        spawn([&] {
            for (int i = 0; i < kOpsPerThread; ++i) {
                // Reads during the writes must neither fail nor see a torn table.
                try {
                    Poco::JSON::Parser().parse(config.dumpJson());
                } catch (const Poco::Exception&) {
                    // The exception has to be caught inside the thread, since one that escaped
                    // would end the whole process.
                    ++failures;
                }
                storage.recent(10, std::nullopt, std::nullopt, std::nullopt);
            }
        });
    // Everything the threads use lives in this function, and the checks below need all writes
    // finished, so the joins come first.
    for (std::thread& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);

    for (int t = 0; t < kConfigWriters; ++t)
        for (int i = 0; i < kOpsPerThread; ++i)
            EXPECT_EQ(config.get("t" + std::to_string(t) + ".k" + std::to_string(i)),
                      "v" + std::to_string(i));
    Poco::JSON::Object::Ptr dump =
        Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    // 3 writers times 40 keys gives 120 members; audit rows and layouts live in other tables and
    // do not appear in the dump.
    EXPECT_EQ(dump->size(), std::size_t(kConfigWriters * kOpsPerThread));

    // The limit of 500 leaves room for all 2 * 40 = 80 rows, where the default would cut the list
    // to 50.
    const std::vector<AuditRow> audit =
        storage.recent(500, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(audit.size(), std::size_t(kAuditWriters * kOpsPerThread));
    std::set<std::int64_t> ids;
    for (const AuditRow& row : audit) ids.insert(row.id);
    // The set drops duplicates, so equal sizes show that no two changes were given the same id.
    EXPECT_EQ(ids.size(), audit.size());
    for (int t = 0; t < kAuditWriters; ++t) {
        const std::string user = "user" + std::to_string(t);
        const std::vector<AuditRow> mine = storage.recent(500, "preset", user, std::nullopt);
        ASSERT_EQ(mine.size(), std::size_t(kOpsPerThread)) << user;
        // Each thread's own changes appear in the order it made them.
        EXPECT_EQ(mine.front().newValue, "P" + std::to_string(kOpsPerThread - 1));
        EXPECT_EQ(mine.back().newValue, "P0");
    }
    // The later save wins, so each user is left with revision 39.
    for (int t = 0; t < kLayoutWriters; ++t)
        EXPECT_EQ(storage.loadLayout("user" + std::to_string(t)),
                  "{\"rev\":" + std::to_string(kOpsPerThread - 1) + "}");
}

}  // namespace
}  // namespace vantorell::hushwarden
