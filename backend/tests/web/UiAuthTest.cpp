/*
 * Checks the password record, key derivation, loopback test, session tokens and cookies of UiAuth
 * without a web server. Tests that touch the disk use the fixture, which gives each one an empty
 * folder and a record path; a UiAuth is initialised with that path before setPassword stores
 * anything there. A second UiAuth on the same path plays the part of a restarted process, as it
 * can know only what the first one wrote. The static helpers and the tokens are tested without a
 * folder.
 */
#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "Poco/Net/IPAddress.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error. Binary mode keeps the
// bytes as stored, which matters because records are compared whole.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the new content is there for
    // a UiAuth created right afterwards. Old content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

class UiAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs out of each other's folders. The removal
        // below clears what a run that ended before TearDown may have left under the same name.
        dir_ = fs::temp_directory_path() /
               ("hw-uiauth-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "ui_password.dat";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path file_;
};

TEST(UiAuthDerivation, MatchesPublishedPbkdf2HmacSha256Vectors) {
    // The salt goes in as plain text, not as decoded hex. One iteration checks the first round
    // alone; 4096 also check the chaining of rounds.
    EXPECT_EQ(UiAuth::deriveHex("password", "salt", 1),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(UiAuth::deriveHex("password", "salt", 4096),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(UiAuthRecord, ValidatesSchemeIterationsAndParts) {
    // A record has four parts split by "$": scheme, iterations, salt and hash. The count must be
    // above zero and fit an int, which 99999999999 does not. Salt and hash only have to be
    // non-empty at this stage, so "s" and "h" pass.
    const struct {
        const char* record;
        bool valid;
        int iterations;
    } cases[] = {
        {"pbkdf2$200000$abcd$ef01", true, 200000},
        {"pbkdf2$ +7x$abcd$ef01", true, 7},  // blanks, sign and trailing junk are tolerated
        {"pbkdf2$1$s$h\nrest", true, 1},
        {"pbkdf2$0$abcd$ef01", false, 0},
        {"pbkdf2$-5$abcd$ef01", false, 0},
        {"pbkdf2$many$abcd$ef01", false, 0},
        {"pbkdf2$99999999999$abcd$ef01", false, 0},
        {"pbkdf2$$abcd$ef01", false, 0},
        {"pbkdf2$10$$ef01", false, 0},
        {"pbkdf2$10$abcd$", false, 0},
        {"pbkdf2$10$abcd", false, 0},
        {"sha1$10$abcd$ef01", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        int iterations = 0;
        std::string salt, hash;
        EXPECT_EQ(UiAuth::parseRecord(c.record, iterations, salt, hash), c.valid);
        if (c.valid) {
            EXPECT_EQ(iterations, c.iterations);
        }
    }
}

TEST(UiAuthLoopback, OnlyLoopbackPeersCountAsLocal) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.10.20.30", true},     {"::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true}, {"10.0.0.1", false},
        {"192.168.1.20", false},    {"::ffff:10.0.0.1", false}, {"fe80::1", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(UiAuth::isLoopbackAddress(Poco::Net::IPAddress(c.address)), c.loopback);
    }
}

TEST_F(UiAuthTest, SettingAPasswordWritesOneRecordThatChecksAndSurvivesARestart) {
    UiAuth auth;
    auth.initialise(file_.string());
    EXPECT_FALSE(auth.hasPassword());
    // Having no password is not the same as having an empty one: even the empty text is refused in
    // this state.
    EXPECT_FALSE(auth.checkPassword(""));

    ASSERT_TRUE(auth.setPassword("grüne Wiese"));
    const std::string record = readFile(file_);
    // The match covers the whole file, so no line end may follow the record. The salt is 16 bytes
    // as 32 hex digits, the hash 32 bytes as 64.
    EXPECT_TRUE(
        std::regex_match(record, std::regex("pbkdf2\\$200000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
        << record;
    EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
    EXPECT_TRUE(auth.checkPassword("grüne Wiese"));
    EXPECT_FALSE(auth.checkPassword("grune Wiese"));
    EXPECT_FALSE(auth.checkPassword(""));

    UiAuth restarted;
    restarted.initialise(file_.string());
    EXPECT_TRUE(restarted.hasPassword());
    EXPECT_TRUE(restarted.checkPassword("grüne Wiese"));

    // A new password gets a new salt.
    ASSERT_TRUE(restarted.setPassword("grüne Wiese"));
    EXPECT_NE(readFile(file_), record);
}

#ifndef _WIN32  // POSIX file modes; Windows keeps the file private by its folder
TEST_F(UiAuthTest, PasswordFileIsReadableByTheOwnerOnly) {
    // Whatever the folder held before, the written record ends up owner read/write only.
    const auto octal = [](fs::perms p) {
        // Modes are compared as octal text so that a failure shows 644 and not 420.
        std::ostringstream text;
        text << std::oct << static_cast<unsigned>(p);
        return text.str();
    };
    const struct {
        const char* name;
        bool staleTemporaryFile;  // a world-readable ".tmp" left behind by a crash
        bool oldRecordFile;       // a world-readable record from before
    } cases[] = {
        {"fresh folder", false, false},
        {"stale temporary file", true, false},
        {"old world-readable record", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so both files must go before the next case sets up its own
        // leftovers.
        fs::remove(file_);
        fs::remove(file_.string() + ".tmp");
        if (c.staleTemporaryFile) {
            writeFile(file_.string() + ".tmp", "left over");
            // A rename keeps the mode of the file being moved. If the stale file were reused with
            // its open mode, the record would end up open as well.
            fs::permissions(file_.string() + ".tmp", fs::perms::all);
        }
        if (c.oldRecordFile) {
            // The content is not a valid record, so the instance below starts without a password
            // and setPassword has to replace both text and mode.
            writeFile(file_, "garbage");
            fs::permissions(file_, fs::perms::all);
        }
        UiAuth auth;
        auth.initialise(file_.string());
        ASSERT_TRUE(auth.setPassword("secret"));
        EXPECT_EQ(octal(fs::status(file_).permissions()), "600");
        EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));

        UiAuth restarted;
        restarted.initialise(file_.string());
        EXPECT_TRUE(restarted.checkPassword("secret"));
    }
}
#endif

TEST_F(UiAuthTest, EmptyPasswordClearsAndDeletesTheFile) {
    UiAuth auth;
    auth.initialise(file_.string());
    ASSERT_TRUE(auth.setPassword("secret"));
    ASSERT_TRUE(fs::exists(file_));
    // Clearing counts as success and removes the file; it does not store a record of an empty
    // password.
    EXPECT_TRUE(auth.setPassword(""));
    EXPECT_FALSE(auth.hasPassword());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(auth.checkPassword("secret"));
}

TEST_F(UiAuthTest, RecordWithTrailingLineEndIsAcceptedAndMalformedOnesAreIgnored) {
    // The salt enters the derivation as the same 32 characters that stand in the record, not as 16
    // decoded bytes. A count of 1000, where new records get 200000, shows that checking uses the
    // count from the file.
    const std::string good = "pbkdf2$1000$0123456789abcdef0123456789abcdef$" +
                             UiAuth::deriveHex("pw", "0123456789abcdef0123456789abcdef", 1000);
    // The trailing blanks and line end must be dropped on loading; kept, they would become part of
    // the hash and the right password would fail.
    const struct {
        std::string content;
        bool hasPassword;
    } cases[] = {
        {good, true},
        {good + "\r\n \t", true},
        {"pbkdf2$0$abcd$ef01", false},
        {"pbkdf2$x$abcd$ef01", false},
        {"garbage", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(file_, c.content);
        UiAuth auth;
        auth.initialise(file_.string());
        EXPECT_EQ(auth.hasPassword(), c.hasPassword);
        EXPECT_EQ(auth.checkPassword("pw"), c.hasPassword);
    }
}

TEST_F(UiAuthTest, FailedPersistChangesNothing) {
    UiAuth auth;
    // The parent folder does not exist. That surfaces in setPassword, not in initialise, and the
    // password must not be kept in memory alone, or it would work only until the next restart.
    auth.initialise((dir_ / "missing-folder" / "ui_password.dat").string());
    EXPECT_FALSE(auth.setPassword("secret"));
    EXPECT_FALSE(auth.hasPassword());
    EXPECT_FALSE(auth.checkPassword("secret"));
}

TEST_F(UiAuthTest, FailedPersistKeepsThePreviousFileAndPassword) {
    UiAuth auth;
    auth.initialise(file_.string());
    ASSERT_TRUE(auth.setPassword("first"));
    const std::string before = readFile(file_);
    // A folder where the temporary file should go makes the write fail.
    fs::create_directories(file_.string() + ".tmp");
    EXPECT_FALSE(auth.setPassword("second"));
    // The record is replaced only after the temporary file has been written, so this failure
    // leaves the old bytes in place.
    EXPECT_EQ(readFile(file_), before);
    EXPECT_TRUE(auth.checkPassword("first"));
    EXPECT_FALSE(auth.checkPassword("second"));
}

TEST(UiAuthTokens, AreHexOfTheRightLengthAndUnique) {
    // Sessions need no password file, so initialise is not called here.
    UiAuth auth;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = auth.newSession();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
        // The set reports false for a token it already holds, which makes a repeat fail the test.
        EXPECT_TRUE(seen.insert(token).second);
    }
    EXPECT_TRUE(std::regex_match(UiAuth::randomToken(), std::regex("[0-9a-f]{32}")));
}

TEST(UiAuthCookies, SessionCookieIsHttpOnlyLaxForSevenDays) {
    const auto cookie = UiAuth::makeSessionCookie("tok");
    const std::string header = cookie.toString();
    EXPECT_EQ(cookie.getName(), "hushwarden_session");
    EXPECT_EQ(cookie.getValue(), "tok");
    EXPECT_EQ(cookie.getPath(), "/");
    // Seven days in seconds: 7 * 24 * 3600 = 604800.
    EXPECT_EQ(cookie.getMaxAge(), 604800);
    EXPECT_NE(header.find("HttpOnly"), std::string::npos) << header;
    EXPECT_NE(header.find("SameSite=Lax"), std::string::npos) << header;
    EXPECT_NE(header.find("expires="), std::string::npos) << header;
    // Secure has to be absent because browsers do not send such a cookie over plain HTTP.
    EXPECT_EQ(header.find("Secure"), std::string::npos) << header;

    const auto clearing = UiAuth::makeClearingCookie();
    EXPECT_EQ(clearing.getValue(), "");
    EXPECT_EQ(clearing.getMaxAge(), 0);
    // Browsers tell cookies apart by path as well as name, so the clearing cookie needs the path
    // of the session cookie to replace it.
    EXPECT_EQ(clearing.getPath(), "/");
}

}  // namespace
}  // namespace vantorell::hushwarden
