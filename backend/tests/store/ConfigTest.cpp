// Config against a real SQLite file in a fresh temporary folder per test.

#include "store/Config.h"

#include <gtest/gtest.h>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vantorell::hushwarden {
namespace {

using namespace Poco::Data::Keywords;

using test::LogCapture;
using test::TempDir;
using LogLine = LogCapture::Line;

// A separate connection on the same file, the way an older service version or an
// administrator with a database tool would see it.
Poco::Data::Session rawSession(const std::string& path) {
    // The session factory looks connectors up by name, so "SQLite" has to be registered before the
    // session is built. Registering it again on a later call does no harm.
    Poco::Data::SQLite::Connector::registerConnector();
    return Poco::Data::Session("SQLite", path);
}

// GoogleTest builds a new fixture object for each test, so no rows or journal files carry over
// from one test to the next.
class ConfigTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Built from dir_, so dir_ must stay declared above it: members are initialised in declaration
    // order.
    const std::string dbPath_ = dir_.file("hushwarden.db");
};

TEST_F(ConfigTest, OpeningLogsReadyAndSwitchesFileToWriteAheadLog) {
    // The capture has to exist before the constructor runs, because the ready line is written
    // during construction.
    LogCapture log("hushwarden.config");
    Config config(dbPath_);

    const std::vector<LogLine> lines = log.lines();
    // A fatal assertion, since the next lines index lines[0] and would read past the end of an
    // empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[0].text, "config db ready: " + dbPath_);

    // Write-ahead logging is a lasting property of the file, so a connection that did not ask for
    // it still reports "wal".
    Poco::Data::Session raw = rawSession(dbPath_);
    std::string mode;
    raw << "PRAGMA journal_mode", into(mode), now;
    EXPECT_EQ(mode, "wal");
}

TEST_F(ConfigTest, SettingExistingKeyReplacesValueAndRefreshesUpdatedAt) {
    Config config(dbPath_);
    ASSERT_TRUE(config.set("preset.voice", "first"));

    // updated_at has second resolution: age the row instead of waiting a second.
    const std::string aged = "2000-01-01 00:00:00";
    Poco::Data::Session raw = rawSession(dbPath_);
    // useRef accepts the const string where use would refuse it, and now runs the statement at
    // once, before the second set.
    raw << "UPDATE kv SET updated_at = ? WHERE key = 'preset.voice'", useRef(aged), now;

    // The key already exists here, so this call has to replace the row and renew its time, not
    // just insert.
    ASSERT_TRUE(config.set("preset.voice", "second"));
    EXPECT_EQ(config.get("preset.voice"), "second");

    int rows = 0;
    std::string updatedAt;
    raw << "SELECT COUNT(*) FROM kv", into(rows), now;
    raw << "SELECT updated_at FROM kv WHERE key = 'preset.voice'", into(updatedAt), now;
    // The fresh file holds this one key, so a count over the whole table is enough to show that no
    // second row was added.
    EXPECT_EQ(rows, 1);
    // Comparing as text works because the format has fixed width and runs from year to second. An
    // untouched row would still equal aged and fail here.
    EXPECT_GT(updatedAt, aged);
    EXPECT_TRUE(std::regex_match(updatedAt, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << updatedAt;
}

TEST_F(ConfigTest, EmptyValueIsStoredAndDiffersFromAbsentKey) {
    Config config(dbPath_);
    ASSERT_TRUE(config.set("preset.deleted", ""));

    const std::optional<std::string> stored = config.get("preset.deleted");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, "");
    // The fallback is for absent keys alone: a stored empty string comes back as "", not as
    // "fallback".
    EXPECT_EQ(config.getOr("preset.deleted", "fallback"), "");

    EXPECT_FALSE(config.get("preset.never").has_value());
    EXPECT_EQ(config.getOr("preset.never", "fallback"), "fallback");
}

TEST_F(ConfigTest, KeysAndValuesRoundTripByteForByte) {
    // Keys and values are bound, never spliced into the statement text, so quotes
    // and SQL fragments are stored as plain text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "value"},
        {"o'reilly", "it's \"quoted\""},
        {"x'); DROP TABLE kv; --", "'); DELETE FROM kv; --"},
        {"preset.Grüße", "Grüße € 音"},
        {"preset.doc", R"({"name":"Voice","gain_db":-3.5,"stages":["agc","comp"]})"},
        {"Case", "upper"},
        {"case", "lower"},
        {"multiline", "line 1\nline 2\r\n\ttabbed"},
    };
    Config config(dbPath_);
    // All pairs are written before the first read, so keys that collide, such as "Case" and "case"
    // under a case-blind comparison, would show up as a wrong value below.
    for (const auto& [key, value] : cases) ASSERT_TRUE(config.set(key, value)) << key;
    // An empty optional compares unequal to any string, so a missing key fails here just like a
    // changed value.
    for (const auto& [key, value] : cases) EXPECT_EQ(config.get(key), value) << key;
}

TEST_F(ConfigTest, ValuesSurviveReopeningTheFile) {
    {
        // The inner block destroys the first object, so the value read afterwards has to come from
        // the file and not from a Config that is still open.
        Config config(dbPath_);
        ASSERT_TRUE(config.set("active_preset.1", "Studio"));
    }
    Config reopened(dbPath_);
    EXPECT_EQ(reopened.get("active_preset.1"), "Studio");
}

TEST_F(ConfigTest, RetiredKeysAreDeletedAtOpenAndOthersKept) {
    const std::vector<std::string> retired = {"migration_phase", "legacy_proxy_target",
                                              "legacy_proxy_upstream"};
    // Close relatives of the retired names must survive.
    const std::vector<std::string> kept = {"migration_phase2", "legacy_proxy", "Migration_phase",
                                           "preset.migration_phase"};
    {
        // Retired keys are removed when a file is opened, not when they are set, so this object
        // can still plant them. The next constructor is the one that must delete them.
        Config older(dbPath_);
        for (const auto& key : retired) ASSERT_TRUE(older.set(key, "old"));
        for (const auto& key : kept) ASSERT_TRUE(older.set(key, "keep"));
    }

    Config config(dbPath_);
    for (const auto& key : retired) EXPECT_FALSE(config.get(key).has_value()) << key;
    // The kept names differ by a suffix, a shorter stem, a capital letter and a leading part, so a
    // deletion by prefix, by substring or without regard to case would lose at least one of them.
    for (const auto& key : kept) EXPECT_EQ(config.get(key), "keep") << key;
}

// ---- dumpJson -------------------------------------------------------------

struct DumpCase {
    // Becomes the last part of the test name, so it must be unique in the table and use only
    // letters and digits.
    const char* name;
    // Inserted in the order given, which several cases keep unsorted on purpose so that the dump
    // has to do the ordering.
    std::vector<std::pair<std::string, std::string>> rows;
    std::string expected;
};

// Uses WithParamInterface because ConfigTest already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class ConfigDumpTest : public ConfigTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(ConfigDumpTest, WritesCompactSortedObjectOfStrings) {
    Config config(dbPath_);
    for (const auto& [key, value] : GetParam().rows) ASSERT_TRUE(config.set(key, value));

    const std::string dump = config.dumpJson();
    EXPECT_EQ(dump, GetParam().expected);

    // Whatever the escaping, a JSON reader gets every non-empty key back with its
    // exact value as a string.
    Poco::JSON::Object::Ptr parsed =
        Poco::JSON::Parser().parse(dump).extract<Poco::JSON::Object::Ptr>();
    std::map<std::string, std::string> expectedMembers;
    // Mirrors the rule that a row with an empty key is left out of the dump, while an empty value
    // is kept.
    for (const auto& [key, value] : GetParam().rows)
        if (!key.empty()) expectedMembers[key] = value;
    // Equal sizes rule out extra members; the loop below then rules out missing ones.
    ASSERT_EQ(parsed->size(), expectedMembers.size());
    for (const auto& [key, value] : expectedMembers) {
        ASSERT_TRUE(parsed->has(key)) << key;
        // Needed beside the value check: getValue<std::string> would also turn a bare number 42
        // into "42" and hide the lost quotes.
        EXPECT_TRUE(parsed->get(key).isString()) << key;
        EXPECT_EQ(parsed->getValue<std::string>(key), value) << key;
    }
}

// Keys sort by byte, not alphabet: 'Z' (0x5A) comes before 'a' (0x61), '.' (0x2E) before '_'
// (0x5F), and the lead byte 0xC3 after all ASCII. The control character case splits its literal
// because a hex escape takes every hex digit that follows, so "\x01d" would be one character.
const DumpCase kDumpCases[] = {
    {"EmptyTable", {}, "{}"},
    {"ActivePresetBeforePreset",
     {{"preset.a", "A"}, {"active_preset.1", "a"}},
     R"({"active_preset.1":"a","preset.a":"A"})"},
    {"AscendingByteOrderOfKey",
     {{"z", "1"}, {"\xC3\xA9", "2"}, {"alpha", "3"}, {"Zeta", "4"}, {"a_b", "5"}, {"a.b", "6"}},
     "{\"Zeta\":\"4\",\"a.b\":\"6\",\"a_b\":\"5\",\"alpha\":\"3\",\"z\":\"1\",\"\xC3\xA9\":\"2\"}"},
    {"QuotesAndBackslashesEscaped", {{"k", R"(say "hi" C:\dir)"}}, R"({"k":"say \"hi\" C:\\dir"})"},
    {"JsonDocumentStaysAString",
     {{"preset.voice", R"({"name":"Voice","gain":3})"}},
     R"({"preset.voice":"{\"name\":\"Voice\",\"gain\":3}"})"},
    {"ControlCharactersEscaped",
     {{"k",
       "a\nb\tc\x01"
       "d"}},
     R"({"k":"a\nb\tc\u0001d"})"},
    {"NonAsciiUtf8PassesThrough", {{"k", "Grüße € 音"}}, "{\"k\":\"Grüße € 音\"}"},
    {"NumbersAndBooleansStayStrings",
     {{"n", "42"}, {"t", "true"}, {"x", "null"}},
     R"({"n":"42","t":"true","x":"null"})"},
    {"EmptyValueKeptEmptyKeySkipped",
     {{"", "nameless"}, {"preset.gone", ""}},
     R"({"preset.gone":""})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) {
                             // Names each test after its case, for example one ending in
                             // /EmptyTable, instead of by its index.
                             return std::string(info.param.name);
                         });

// ---- failures ---------------------------------------------------------------

struct OpenFailureCase {
    const char* name;
    // A function rather than a fixed path, because the table is built before any test runs and the
    // temporary folder exists only inside the test.
    std::function<std::string(const TempDir&)> preparePath;  // returns the path to open
    std::string logPrefix;                                   // "%p" stands for the path
};

class ConfigOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(ConfigOpenFailureTest, ConstructorThrowsAndLogsCause) {
    TempDir dir;
    const std::string path = GetParam().preparePath(dir);
    std::string prefix = GetParam().logPrefix;
    // For "open %p failed: " the marker is found at 5 and its two characters give way to the path.
    // A prefix without the marker stays as it is.
    if (const auto at = prefix.find("%p"); at != std::string::npos) prefix.replace(at, 2, path);

    LogCapture log("hushwarden.config");
    std::string errorText;
    try {
        Config config(path);
        // Reached only if the constructor did not throw; FAIL then leaves the test at once.
        FAIL() << "constructor succeeded on " << path;
    } catch (const Poco::Exception& e) {
        errorText = e.displayText();
    }

    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_ERROR);
    // The whole line is compared, so the log must carry the same text as the exception the caller
    // receives, with nothing after it.
    EXPECT_EQ(lines[0].text, prefix + errorText);
}

const OpenFailureCase kOpenFailureCases[] = {
    {"FileIsNotSqlite",
     [](const TempDir& dir) {
         const std::string path = dir.file("hushwarden.db");
         // The temporary stream closes at the end of this statement, so the text is on disk before
         // the path is returned. SQLite reads the header only when it first needs the database,
         // which is why this case fails at the schema step and not at the open.
         std::ofstream(path) << "hushwarden.port = 9027\n"
                                "this text file only pretends to be a database, and it is long "
                                "enough to fill the header an SQLite file would start with\n";
         return path;
     },
     "schema apply failed: "},
    // The connector retries the open until its login timeout (a few seconds) has passed.
    {"FolderDoesNotExist", [](const TempDir& dir) { return dir.file("missing/hushwarden.db"); },
     "open %p failed: "},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigOpenFailureTest, ::testing::ValuesIn(kOpenFailureCases),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ConfigTest, FailingStatementsAreLoggedAndGiveEmptyResults) {
    Config config(dbPath_);
    // Shows that the object works before the table goes, so the failures below come from the drop.
    ASSERT_TRUE(config.set("preset.a", "A"));
    // Another connection removes the table under the open object.
    rawSession(dbPath_) << "DROP TABLE kv", now;

    struct Case {
        const char* name;
        std::function<void(Config&)> call;  // asserts the operation's empty result
        std::string logPrefix;
    };
    // getOr expects the same prefix as get: its failure is reported once, under get's name, and
    // the caller receives the fallback.
    const std::vector<Case> cases = {
        {"get", [](Config& c) { EXPECT_FALSE(c.get("preset.a").has_value()); },
         "get('preset.a') failed: "},
        {"getOr", [](Config& c) { EXPECT_EQ(c.getOr("preset.a", "fb"), "fb"); },
         "get('preset.a') failed: "},
        {"set", [](Config& c) { EXPECT_FALSE(c.set("preset.b", "B")); },
         "set('preset.b') failed: "},
        {"dumpJson", [](Config& c) { EXPECT_EQ(c.dumpJson(), "{}"); }, "dumpJson failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one line covers this call alone.
        LogCapture log("hushwarden.config");
        EXPECT_NO_THROW(c.call(config));
        const std::vector<LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
        // rfind with start position 0 can match only at the beginning, which makes this a
        // starts-with test.
        EXPECT_EQ(lines[0].text.rfind(c.logPrefix, 0), 0u) << lines[0].text;
        EXPECT_NE(lines[0].text.find("no such table"), std::string::npos) << lines[0].text;
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
