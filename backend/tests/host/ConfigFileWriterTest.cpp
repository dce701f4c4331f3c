// setKey: one-line edits of the configuration file, its refusals and failures, concurrent
// callers, and values that must read back unchanged through the property-file reader.
#include "host/ConfigFileWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Poco/AutoPtr.h"
#include "Poco/Channel.h"
#include "Poco/Logger.h"
#include "Poco/Message.h"
#include "Poco/TemporaryFile.h"
#include "Poco/Util/PropertyFileConfiguration.h"
#include "host/ServiceSettings.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() : path_(Poco::TemporaryFile::tempName()) { fs::create_directories(path_); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The value the service would read for `key` from the file at `path`.
std::string readBack(const std::string& path, const std::string& key) {
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> cfg(
        new Poco::Util::PropertyFileConfiguration(path));
    return cfg->getString(key, "<missing>");
}

// Collects what is logged on "hushwarden.cfg" while it is installed.
class CapturedLog : public Poco::Channel {
  public:
    struct Line {
        int priority;
        std::string text;
    };

    void log(const Poco::Message& msg) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({msg.getPriority(), msg.getText()});
    }
    std::vector<Line> lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

class SetKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Poco::Logger& logger = Poco::Logger::get("hushwarden.cfg");
        previousLevel_ = logger.getLevel();
        previousChannel_ = logger.getChannel();
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
        logger.setChannel(log_);
    }
    void TearDown() override {
        Poco::Logger& logger = Poco::Logger::get("hushwarden.cfg");
        logger.setChannel(previousChannel_);
        logger.setLevel(previousLevel_);
    }

    std::vector<CapturedLog::Line> logged() const { return log_->lines(); }

    TempDir dir_;
    std::string cfg_ = dir_.file("hushwarden.cfg");
    Poco::AutoPtr<CapturedLog> log_{new CapturedLog};

  private:
    int previousLevel_ = 0;
    Poco::Channel::Ptr previousChannel_;
};

// ---- file shapes ------------------------------------------------------------------------

struct ShapeCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    const char* key;
    const char* value;
    std::string after;
    bool lastOccurrenceIsValue;  // the reader (last occurrence wins) then sees `value`
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

const ShapeCase kShapes[] = {
    {"CompactLineGetsOneSpace", "hushwarden.instances=2\n", "hushwarden.instances", "3",
     "hushwarden.instances= 3\n", true},
    {"LeadingBlanksKeptTrailingCommentDropped", "  hushwarden.instances = 2   # old\n",
     "hushwarden.instances", "3", "  hushwarden.instances = 3\n", true},
    {"TabsAroundKeyAndSeparator", "\thushwarden.asrc\t=\ton\n", "hushwarden.asrc", "off",
     "\thushwarden.asrc\t= off\n", true},
    {"HashCommentUntouchedKeyAppended", "# hushwarden.api = asio\n", "hushwarden.api", "asio",
     "# hushwarden.api = asio\nhushwarden.api = asio\n", true},
    {"SemicolonCommentUntouchedKeyAppended", "; hushwarden.api = wasapi\n", "hushwarden.api",
     "asio", "; hushwarden.api = wasapi\nhushwarden.api = asio\n", true},
    {"IndentedBangCommentUntouchedKeyAppended", "  ! hushwarden.api = wasapi\n", "hushwarden.api",
     "asio", "  ! hushwarden.api = wasapi\nhushwarden.api = asio\n", true},
    {"WindowsLineEndsBecomeLineFeeds", "a = 1\r\nhushwarden.api = wasapi\r\n\r\nb = 2\r\n",
     "hushwarden.api", "asio", "a = 1\nhushwarden.api = asio\n\nb = 2\n", true},
    {"NoFinalLineFeedStaysWithoutOnReplace", "a = 1\nhushwarden.api = wasapi", "hushwarden.api",
     "asio", "a = 1\nhushwarden.api = asio", true},
    {"NoFinalLineFeedStaysWithoutOnAppend", "a = 1", "hushwarden.api", "asio",
     "a = 1\nhushwarden.api = asio", true},
    {"TrailingCarriageReturnDropped", "a = 1\r", "hushwarden.api", "asio",
     "a = 1\nhushwarden.api = asio", true},
    // A lone carriage return ends a line for the reader, so it does here: the setting after it
    // is not lost with the line before.
    {"LoneCarriageReturnEndsALine", "hushwarden.api = wasapi # x\rb = 2\n", "hushwarden.api",
     "asio", "hushwarden.api = asio\nb = 2\n", true},
    // A value continued by a final backslash: the appended setting must not become part of it.
    {"AppendAfterAContinuedValueEndsItFirst", "a = one \\\n  two \\", "hushwarden.api", "asio",
     "a = one \\\n  two \\\n\nhushwarden.api = asio", true},
    // A replaced value loses its continuation lines, which would otherwise read as settings.
    {"ReplacedContinuedValueTakesItsLinesAlong", "hushwarden.api = a \\\n  b = c\nd = 1\n",
     "hushwarden.api", "asio", "hushwarden.api = asio\nd = 1\n", true},
    // A continuation line that looks like the key is not a setting of it.
    {"ContinuationLineIsNotASetting", "a = x \\\nhushwarden.api = wasapi\n", "hushwarden.api",
     "asio", "a = x \\\nhushwarden.api = wasapi\nhushwarden.api = asio\n", true},
    // A later "key: value" or bare "key" line would win over the rewritten one at the next
    // start, so the value is appended after it as well.
    {"LaterColonLineWouldWinSoAppended", "hushwarden.api = wasapi\nhushwarden.api: jack\n",
     "hushwarden.api", "asio",
     "hushwarden.api = asio\nhushwarden.api: jack\nhushwarden.api = asio\n", true},
    {"LaterBareKeyLineWouldWinSoAppended", "hushwarden.api = wasapi\nhushwarden.api\n",
     "hushwarden.api", "asio", "hushwarden.api = asio\nhushwarden.api\nhushwarden.api = asio\n",
     true},
    {"MissingFileCreatedWithOneLine", std::nullopt, "hushwarden.api", "asio",
     "hushwarden.api = asio\n", true},
    {"EmptyFileGetsOneLine", "", "hushwarden.api", "asio", "hushwarden.api = asio\n", true},
    {"EveryDuplicateChangesSoTheLastStillWins",
     "hushwarden.bufferFrames = 128\n# note\nhushwarden.bufferFrames=512 # old\n",
     "hushwarden.bufferFrames", "256",
     "hushwarden.bufferFrames = 256\n# note\nhushwarden.bufferFrames= 256\n", true},
    {"ColonLineNotMatchedEqualsLineAppended", "hushwarden.api: wasapi\n", "hushwarden.api", "asio",
     "hushwarden.api: wasapi\nhushwarden.api = asio\n", true},
    {"KeyComparedExactlyNotAsPrefixOrCaseless",
     "hushwarden.1.deviceInX = a\nHushwarden.1.deviceIn = b\n", "hushwarden.1.deviceIn", "c",
     "hushwarden.1.deviceInX = a\nHushwarden.1.deviceIn = b\nhushwarden.1.deviceIn = c\n", true},
    {"OtherLinesCommentsAndBlanksKept",
     "# head\n\nport = 9027\n  # indented\nhushwarden.1.model = old\n\n", "hushwarden.1.model",
     "DeepFilterNet3",
     "# head\n\nport = 9027\n  # indented\nhushwarden.1.model = DeepFilterNet3\n\n", true},
    {"SplitAtFirstEqualsOnly", "hushwarden.1.deviceIn = a=b\n", "hushwarden.1.deviceIn", "x=y",
     "hushwarden.1.deviceIn = x=y\n", true},
    {"EmptyValue", "hushwarden.1.chainOrder = comp,agc\n", "hushwarden.1.chainOrder", "",
     "hushwarden.1.chainOrder = \n", true},
};

class SetKeyShapeTest : public SetKeyTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(SetKeyShapeTest, RewritesTheSettingLinesAndNothingElse) {
    const ShapeCase& c = GetParam();
    if (c.before) writeBytes(cfg_, *c.before);

    ASSERT_TRUE(setKey(cfg_, c.key, c.value));

    EXPECT_EQ(readBytes(cfg_), c.after);
    EXPECT_FALSE(fs::exists(cfg_ + ".tmp"));
    if (c.lastOccurrenceIsValue) {
        EXPECT_EQ(readBack(cfg_, c.key), c.value);
    }

    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines.back().text,
              std::string("cfg: ") + c.key + " = '" + c.value + "'  (persisted to " + cfg_ + ")");
    if (!c.before) {
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines.front().priority, Poco::Message::PRIO_WARNING);
        EXPECT_EQ(lines.front().text, "setKey: '" + cfg_ + "' missing -- creating fresh");
    } else {
        EXPECT_EQ(lines.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SetKeyShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- values that must survive the reader's escapes ----------------------------------------

struct RoundTripCase {
    const char* name;
    const char* value;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

const RoundTripCase kRoundTrips[] = {
    {"Plain", "Speakers (Realtek High Definition Audio)"},
    {"BackslashBeforeLetter", "C:\\temp\\new"},  // would read as tab and line feed
    {"TrailingBackslash", "C:\\models\\"},       // would swallow the next line
    {"UncPath", "\\\\studio-pc\\share"},
    {"LooksLikeEscapes", "\\t\\n\\\\"},
    {"CommentCharactersInside", "Mic # 2 ; left ! x"},
    {"ColonAndEquals", "in: a = b"},
    {"Utf8", "Mikrofon (Gerät 2)"},
};

class SetKeyRoundTripTest : public SetKeyTest,
                            public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(SetKeyRoundTripTest, ServiceReadsBackExactlyTheValueGivenAndKeepsTheNextLine) {
    const std::string value = GetParam().value;
    writeBytes(cfg_,
               "hushwarden.instances = 1\n"
               "hushwarden.1.deviceIn = old\n"
               "hushwarden.1.deviceOut = Speakers\n");

    ASSERT_TRUE(setKey(cfg_, "hushwarden.1.deviceIn", value));

    const ServiceSettings s = readServiceSettings(cfg_);
    ASSERT_EQ(s.instances.size(), 1u);
    EXPECT_EQ(s.instances[0].deviceIn, value);
    EXPECT_EQ(s.instances[0].deviceOut, "Speakers");
    // The log shows the value as the caller gave it, not its escaped form.
    EXPECT_EQ(logged().back().text,
              "cfg: hushwarden.1.deviceIn = '" + value + "'  (persisted to " + cfg_ + ")");
}

INSTANTIATE_TEST_SUITE_P(Values, SetKeyRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetKeyTest, ValueSetTwiceStaysOneLineAndReadsBack) {
    writeBytes(cfg_, "hushwarden.asrc = auto\n");
    ASSERT_TRUE(setKey(cfg_, "hushwarden.asrc", "C:\\x\\"));
    ASSERT_TRUE(setKey(cfg_, "hushwarden.asrc", "on"));
    EXPECT_EQ(readBytes(cfg_), "hushwarden.asrc = on\n");
}

// ---- refused arguments --------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    bool emptyPath;
    const char* key;
    const char* value;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

const RefusedCase kRefused[] = {
    {"EmptyPath", true, "hushwarden.api", "asio"},
    {"EmptyKey", false, "", "asio"},
    {"LineFeedInValue", false, "hushwarden.api", "asio\nhushwarden.instances = 8"},
    {"CarriageReturnInValue", false, "hushwarden.api", "asio\r"},
    {"LineFeedInKey", false, "hushwarden.api\nport", "1"},
    {"CarriageReturnInKey", false, "hushwarden.api\r", "asio"},
    // Keys the reader would give back otherwise, or not at all.
    {"EqualsInKey", false, "hushwarden.api=x", "asio"},
    {"ColonInKey", false, "hushwarden:api", "asio"},
    {"BlankAroundKey", false, " hushwarden.api", "asio"},
    {"CommentKey", false, "#hushwarden.api", "asio"},
};

class SetKeyRefusedTest : public SetKeyTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SetKeyRefusedTest, ReturnsFalseLeavesFileByteIdenticalAndLogsNothing) {
    const RefusedCase& c = GetParam();
    const std::string original = "hushwarden.api = wasapi\r\n# note\nport = 9027";
    writeBytes(cfg_, original);

    EXPECT_FALSE(setKey(c.emptyPath ? std::string() : cfg_, c.key, c.value));

    EXPECT_EQ(readBytes(cfg_), original);
    EXPECT_FALSE(fs::exists(cfg_ + ".tmp"));
    EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, SetKeyRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failures while writing -----------------------------------------------------------------
// Tests may run as root, where permission bits do not stop a write; these set-ups fail for
// root as well.

TEST_F(SetKeyTest, MissingFolderFailsWithoutCreatingAnything) {
    const std::string path = dir_.file("absent") + "/hushwarden.cfg";

    EXPECT_FALSE(setKey(path, "hushwarden.api", "asio"));

    EXPECT_FALSE(fs::exists(dir_.file("absent")));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "setKey: '" + path + "' missing -- creating fresh");
    EXPECT_EQ(lines[1].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(lines[1].text, "setKey: cannot open temp '" + path + ".tmp' for write");
}

TEST_F(SetKeyTest, UnwritableTemporaryLeavesFileByteIdentical) {
    const std::string original = "hushwarden.instances=2\r\n";
    writeBytes(cfg_, original);
    fs::create_directory(cfg_ + ".tmp");  // the temporary name is taken by a folder

    EXPECT_FALSE(setKey(cfg_, "hushwarden.instances", "3"));

    EXPECT_EQ(readBytes(cfg_), original);
    EXPECT_TRUE(fs::is_directory(cfg_ + ".tmp"));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(lines[0].text, "setKey: cannot open temp '" + cfg_ + ".tmp' for write");
}

TEST_F(SetKeyTest, TargetThatIsAFolderIsNeitherReplacedNorLeftWithATemporary) {
    fs::create_directory(cfg_);
    writeBytes(cfg_ + "/inside", "keep");

    EXPECT_FALSE(setKey(cfg_, "hushwarden.api", "asio"));

    EXPECT_TRUE(fs::is_directory(cfg_));
    EXPECT_EQ(readBytes(cfg_ + "/inside"), "keep");
    EXPECT_FALSE(fs::exists(cfg_ + ".tmp"));
    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().priority, Poco::Message::PRIO_ERROR);
}

TEST_F(SetKeyTest, FileHoldingANulByteIsLeftAsItWas) {
    // The reader splits "a=1<NUL>hushwarden.2.mix=0.9" into two settings; rewriting the key's own
    // line would leave that hidden later copy to win at the next start.
    const std::string original =
        std::string("hushwarden.2.mix = 0.5\nnote = a") + '\0' + "hushwarden.2.mix=0.9\n";
    writeBytes(cfg_, original);

    EXPECT_FALSE(setKey(cfg_, "hushwarden.2.mix", "0.7"));

    EXPECT_EQ(readBytes(cfg_), original);
    EXPECT_FALSE(fs::exists(cfg_ + ".tmp"));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(lines[0].text, "setKey: '" + cfg_ + "' holds a NUL byte; not editing it");
}

// ---- the file's access ---------------------------------------------------------------------
#ifndef _WIN32

struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// An administrator's chmod (the file may hold the mail password) survives every change made
// from the UI; so does an owner and group other than the service's, where the process may set
// them.
TEST_F(SetKeyTest, KeepsTheFilesPermissionBitsAndOwner) {
    const mode_t modes[] = {0600, 0640, 0604, 0400, 0664};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(mode);
        writeBytes(cfg_, "feedback.smtpPassword = secret\nhushwarden.api = wasapi\n");
        ASSERT_EQ(::chmod(cfg_.c_str(), mode), 0);

        ASSERT_TRUE(setKey(cfg_, "hushwarden.api", "asio"));

        EXPECT_EQ(statOf(cfg_).st_mode & 07777, mode);
        EXPECT_EQ(readBack(cfg_, "hushwarden.api"), "asio");
    }
    if (::geteuid() == 0) {  // only a privileged process may give a file away
        constexpr uid_t kOtherUser = 65534;
        constexpr gid_t kOtherGroup = 65534;
        ASSERT_EQ(::chown(cfg_.c_str(), kOtherUser, kOtherGroup), 0);
        ASSERT_EQ(::chmod(cfg_.c_str(), 0640), 0);

        ASSERT_TRUE(setKey(cfg_, "hushwarden.api", "wasapi"));

        const struct stat after = statOf(cfg_);
        EXPECT_EQ(after.st_uid, kOtherUser);
        EXPECT_EQ(after.st_gid, kOtherGroup);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
    }
}

// Created afresh, the file is open to the service's account alone, as the temporary file is
// while it is written.
TEST_F(SetKeyTest, AFileCreatedAfreshIsPrivate) {
    ASSERT_TRUE(setKey(cfg_, "hushwarden.api", "asio"));
    EXPECT_EQ(statOf(cfg_).st_mode & 07777, 0600u);
}

#endif

// ---- concurrent callers -------------------------------------------------------------------

TEST_F(SetKeyTest, ConcurrentCallersLoseNoLineAndReadersNeverSeeAPartialFile) {
    const std::string head = "# hand-written header\nport = 9027\n";
    const std::string tail = "bindAddress = 127.0.0.1\n";
    writeBytes(cfg_, head + tail);

    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};

    // Every snapshot a reader takes must be a whole file: the untouched lines present and a
    // final line feed (a half-written file would lack one or the other). On Windows an open can
    // be refused for the moment the file is being replaced; that is no snapshot at all.
    std::atomic<int> tornReads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(cfg_, std::ios::binary);
            if (!in.is_open()) continue;
            const std::string seen{std::istreambuf_iterator<char>(in), {}};
            const bool whole =
                !seen.empty() && seen.rfind(head + tail, 0) == 0 && seen.back() == '\n';
            if (!whole) ++tornReads;
        }
    });

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string key = "hushwarden." + std::to_string(w + 1) + ".model";
                if (!setKey(cfg_, key, "m" + std::to_string(r))) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_FALSE(fs::exists(cfg_ + ".tmp"));

    const std::string text = readBytes(cfg_);
    EXPECT_EQ(text.rfind(head + tail, 0), 0u);
    std::size_t lineCount = 0;
    for (char ch : text) lineCount += ch == '\n';
    EXPECT_EQ(lineCount, 3u + kWriters);
    for (int w = 0; w < kWriters; ++w) {
        const std::string key = "hushwarden." + std::to_string(w + 1) + ".model";
        EXPECT_NE(text.find(key + " = m" + std::to_string(kRounds - 1) + "\n"), std::string::npos)
            << key;
        EXPECT_EQ(readBack(cfg_, key), "m" + std::to_string(kRounds - 1));
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
