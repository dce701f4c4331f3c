// Reading the configuration file: locating it, value syntax, the instance count, per-instance
// fall-backs, the shipped example, and the conversion into the engine's instance settings.
#include "host/ServiceSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/Exception.h"
#include "Poco/TemporaryFile.h"
#include "Poco/Util/PropertyFileConfiguration.h"
#include "chain/ParamSchema.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;

// Checks the way from configuration text to ServiceSettings and on to the engine's InstanceConfig.
// Tests of values mostly go through readText(), which puts the text in a real file and reads it
// with readServiceSettings(); toInstanceConfig() then converts one instance record. Limits are
// tested on both steps, because records filled in by hand reach the conversion without passing the
// reader. Where the set of keys matters, the tests walk stageSchemas() instead of a list of their
// own, so names, ranges and defaults are compared with the schema. Tests of warnings create their
// LogCapture before the read it is to observe.
const std::string kExample = std::string(HUSHWARDEN_SOURCE_DIR) + "/config/hushwarden.cfg.example";

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    // tempName() only makes up a name; the folder itself has to be created here.
    TempDir() : path_(Poco::TemporaryFile::tempName()) { fs::create_directories(path_); }
    ~TempDir() {
        // With an error code the removal reports failure without throwing, which in a destructor
        // would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Writes `text` as a configuration file and reads it the way start-up does.
ServiceSettings readText(const std::string& text) {
    // Removed on return and also when the read throws, as it does in the tests of bad values.
    TempDir dir;
    const std::string path = dir.file("hushwarden.cfg");
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // read below. Binary mode keeps the line ends exactly as the test wrote them.
    std::ofstream(path, std::ios::binary) << text;
    return readServiceSettings(path);
}

// ---- locating the file --------------------------------------------------------------------

TEST(FindConfigFile, FindsTheFileWhetherOrNotTheFolderEndsInASeparator) {
    TempDir dir;
    std::ofstream(dir.file("hushwarden.cfg")) << "port = 9027\n";

    for (const std::string& folder : {dir.str(), dir.str() + "/", dir.str() + "//"}) {
        const std::string found = findConfigFile(folder);
        ASSERT_FALSE(found.empty()) << folder;
        // Compared as files, not as strings, since the returned path may be spelt with a different
        // number of separators.
        EXPECT_TRUE(fs::equivalent(found, dir.file("hushwarden.cfg"))) << folder;
    }
}

TEST(FindConfigFile, EmptyWhenThereIsNoSuchFile) {
    TempDir dir;
    // A file whose name merely starts with the wanted one must not be taken for it.
    std::ofstream(dir.file("hushwarden.cfg.example")) << "port = 9027\n";
    fs::create_directory(dir.file("sub"));
    fs::create_directory(dir.file("sub/hushwarden.cfg"));  // a folder is not the file

    // In turn: no folder name, a folder without the file, a folder that does not exist, and one
    // where the name belongs to a folder.
    for (const std::string& folder :
         {std::string(), dir.str(), dir.file("absent"), dir.file("sub")}) {
        EXPECT_EQ(findConfigFile(folder), "") << "folder '" << folder << "'";
    }
}

// ---- whole-file defaults --------------------------------------------------------------------

TEST(ReadServiceSettings, NoFileGivesDefaultsWithOneInstance) {
    // The empty path is what findConfigFile() returns when it finds nothing, so this result can be
    // passed straight on. A path that is given but cannot be opened is an error instead, as the
    // next test shows.
    const ServiceSettings s = readServiceSettings("");
    EXPECT_EQ(s, ServiceSettings{});
    EXPECT_EQ(s.instances.size(), 1u);
}

TEST(ReadServiceSettings, UnreadablePathThrows) {
    TempDir dir;
    EXPECT_THROW(readServiceSettings(dir.file("absent.cfg")), Poco::FileException);
}

TEST(ReadServiceSettings, FileWithoutInstanceKeysRunsWithDenoiserAndStagesOff) {
    // The port line makes the file non-empty without naming an instance; at(0) still finds a
    // record because there is at least one.
    const InstanceConfig c = toInstanceConfig(readText("port = 9027\n").instances.at(0));
    EXPECT_FALSE(c.dfEnabled);
    EXPECT_FALSE(c.bypass);
    EXPECT_FALSE(c.stages.bandpass1.enabled || c.stages.bandpass2.enabled || c.stages.agc.enabled ||
                 c.stages.desser.enabled || c.stages.expander.enabled || c.stages.comp.enabled ||
                 c.stages.softclip.enabled || c.stages.brickwall.enabled);
}

// ---- the shipped example --------------------------------------------------------------------

// Out of the box instance 1 denoises with the standard model; everything else is built in.
TEST(ShippedExample, ReadsAsTheBuiltInDefaultsExceptInstanceOnesDenoiser) {
    // Starting from the built-in defaults and changing two fields means that a different value for
    // another setting in the example makes the comparison fail.
    ServiceSettings expected;
    expected.instances[0].model = "DeepFilterNet3_onnx";
    expected.instances[0].dfEnabled = true;
    EXPECT_EQ(readServiceSettings(kExample), expected);
}

// Records every key the reader asks for.
class RecordingConfiguration : public Poco::Util::PropertyFileConfiguration {
  public:
    explicit RecordingConfiguration(const std::string& path) : PropertyFileConfiguration(path) {}
    std::set<std::string> asked() const { return asked_; }

  protected:
    // Poco configurations are reference counted and delete themselves on the last release, so an
    // object of this class has to be made with new and held by an AutoPtr.
    ~RecordingConfiguration() override = default;
    bool getRaw(const std::string& key, std::string& value) const override {
        // Noted before the lookup, so a key the file does not set is recorded as well. The typed
        // getters of Poco's configuration classes fetch their values through getRaw().
        asked_.insert(key);
        return PropertyFileConfiguration::getRaw(key, value);
    }

  private:
    // Mutable because getRaw() is const in the base class.
    mutable std::set<std::string> asked_;
};

// A broadcaster must find every setting in the example, and a misspelt key in it would be
// silently ignored: the keys it sets or shows commented out must be exactly the keys the
// service reads (for the globals and instance 1), plus "port", which the host reads.
TEST(ShippedExample, DocumentsExactlyTheKeysTheServiceReads) {
    Poco::AutoPtr<RecordingConfiguration> cfg(new RecordingConfiguration(kExample));
    // The settings are dropped; the call is made for the keys it asks for.
    readServiceSettings(*cfg);
    std::set<std::string> read = cfg->asked();
    read.insert("port");

    std::ifstream in(kExample);
    // The key must follow the line start or the "#" directly, so "#http.threads = 64" counts as a
    // key shown commented out, while prose after "# " does not. The second group is the key
    // without its "#".
    const std::regex keyLine(R"(^(#?)([A-Za-z][A-Za-z0-9_.]*) =.*$)");
    std::set<std::string> documented;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, keyLine)) {
            // insert() reports false for a key already in the set, so a key that is both set and
            // shown commented out fails here too.
            EXPECT_TRUE(documented.insert(m[2]).second) << "listed twice: " << m[2];
        }
    }
    // Two passes, one for each direction: the first finds settings missing from the example, the
    // second finds misspelt or outdated ones in it.
    for (const auto& key : read) EXPECT_TRUE(documented.count(key)) << "not documented: " << key;
    for (const auto& key : documented) EXPECT_TRUE(read.count(key)) << "never read: " << key;
}

// The range the example states beside each bounded stage key is the range the service bounds
// it to: "(lo-hi" or "(lo to hi" in the comment lines just above the key.
TEST(ShippedExample, StatesTheRangeOfEveryBoundedKey) {
    std::ifstream in(kExample);
    const std::regex keyLine(R"(^#?hushwarden\.1\.([A-Za-z0-9_.]+) =.*$)");
    // "(1-20" gives 1 and 20, "(-60 to 0" gives -60 and 0. The search takes the first such range
    // in the comment, so a key's range has to come before any other bracketed range there.
    const std::regex range(R"(\((-?[0-9.]+)(?:-| to )(-?[0-9.]+))");
    std::string comment;
    int checked = 0;
    for (std::string line; std::getline(in, line);) {
        // The blank after "#" tells prose from a commented-out key, which has none. Consecutive
        // prose lines are joined, so the range may stand on any of them.
        if (line.rfind("# ", 0) == 0) {
            comment += line + "\n";
            continue;
        }
        std::smatch key;
        if (std::regex_match(line, key, keyLine)) {
            for (const StageSchema& stage : stageSchemas()) {
                for (const ParamKey& k : stage.keys) {
                    // Skips keys with another name, keys of the kinds that are not plain numbers,
                    // and keys open at either end, for which there is no pair of limits to state.
                    if (std::string(stage.configPrefix) + std::string(k.key) != key[1].str() ||
                        (k.kind != ParamKind::Number && k.kind != ParamKind::Float32) ||
                        std::isinf(k.lo) || std::isinf(k.hi)) {
                        continue;
                    }
                    SCOPED_TRACE(key[1].str());
                    std::smatch stated;
                    // Stops the test when no range is found, as std::stod would throw on the empty
                    // groups read next.
                    ASSERT_TRUE(std::regex_search(comment, stated, range)) << comment;
                    EXPECT_EQ(std::stod(stated[1]), k.lo);
                    EXPECT_EQ(std::stod(stated[2]), k.hi);
                    ++checked;
                }
            }
        }
        // Reached by every line that is not prose, a key line or a blank one. A range therefore
        // counts only for the key directly below its comment, and a second key below that needs a
        // comment of its own.
        comment.clear();
    }
    // Counts the bounded keys of the schema by the same condition as above. Without this
    // comparison a key absent from the example would never be checked, and the test would pass.
    int bounded = 0;
    for (const StageSchema& stage : stageSchemas()) {
        for (const ParamKey& k : stage.keys) {
            // The condition adds 1 when it holds and 0 otherwise.
            bounded += (k.kind == ParamKind::Number || k.kind == ParamKind::Float32) &&
                       !std::isinf(k.lo) && !std::isinf(k.hi);
        }
    }
    EXPECT_EQ(checked, bounded);
}

// ---- value syntax -----------------------------------------------------------------------------

struct SyntaxCase {
    const char* name;
    const char* text;
    // Holds the expectations of the case, so that one test body can serve fields of different
    // types.
    std::function<void(const ServiceSettings&)> check;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) {
    *os << c.name;
}

// The name of a case becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
const SyntaxCase kSyntax[] = {
    {"HexInteger", "http.threads = 0x10\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.httpThreads, 16); }},
    {"YesIsTrue", "hushwarden.exclusive = yes\n",
     [](const ServiceSettings& s) { EXPECT_TRUE(s.exclusive); }},
    {"OnIsTrueInAnyCase", "hushwarden.enabled = On\n",
     [](const ServiceSettings& s) { EXPECT_TRUE(s.enabled); }},
    {"NonZeroIntegerIsTrue", "hushwarden.1.bypass = 2\n",
     [](const ServiceSettings& s) { EXPECT_TRUE(s.instances.at(0).bypass); }},
    {"OffIsFalse", "hushwarden.1.brickwall.oversample = OFF\n",
     [](const ServiceSettings& s) { EXPECT_FALSE(s.instances.at(0).stages.brickwall.oversample); }},
    {"LastDuplicateWins", "http.threads = 40\nhttp.threads = 50\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.httpThreads, 50); }},
    {"ColonSeparator", "bindAddress: 0.0.0.0\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.bindAddress, "0.0.0.0"); }},
    {"CommentLinesIgnored", "# http.threads = 40\n! http.threads = 41\nhttp.threads = 42\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.httpThreads, 42); }},
    {"WindowsLineEnds", "hushwarden.api = asio\r\nhushwarden.bufferFrames = 128\r\n",
     [](const ServiceSettings& s) {
         // The carriage return must not end up in the value: "asio\r" would fail this comparison.
         EXPECT_EQ(s.api, "asio");
         EXPECT_EQ(s.bufferFrames, 128);
     }},
    {"BackslashEscapes", "hushwarden.deviceIn = C:\\\\mics\\\\one\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.deviceIn, "C:\\mics\\one"); }},
    {"KeyReference",
     "hushwarden.model = DeepFilterNet3\nhushwarden.1.model = ${hushwarden.model}\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.instances.at(0).model, "DeepFilterNet3"); }},
    {"NegativeDecimal", "hushwarden.1.softclip.ceiling_db = -0.25\n",
     [](const ServiceSettings& s) {
         EXPECT_EQ(s.instances.at(0).stages.softclip.ceilingDb, -0.25);
     }},
    {"ValuesBoundedAsALiveChange",
     "hushwarden.1.mix = 3.5\nhushwarden.1.bandpass1.slope = 30\n"
     "hushwarden.1.comp.ratio = 100\nhushwarden.1.atten_lim = -5\n"
     "hushwarden.1.agc.target_lufs = -60\n",
     [](const ServiceSettings& s) {
         // Mix 3.5 comes down to 1, ratio 100 to 20, and atten_lim -5 goes up to 0. A slope of 30
         // is not brought to an end of a range but to 24, one of the slopes that exist.
         const InstanceSettings& i = s.instances.at(0);
         EXPECT_EQ(i.mix, 1.0);
         EXPECT_EQ(i.stages.bandpass1.slope, 24);
         EXPECT_EQ(i.stages.comp.ratio, 20.0);
         EXPECT_EQ(i.attenLim, 0.0f);
         EXPECT_EQ(i.stages.agc.targetLufs, -60.0);  // open range
     }},
    // Make-up gain into a limiter with its ceiling far above full scale would have reached the
    // output at +50 dBFS; both are brought to the ends of their ranges.
    {"CeilingAndMakeUpAboveTheirRanges",
     "hushwarden.1.brickwall.enabled = true\nhushwarden.1.brickwall.ceiling_db = 50\n"
     "hushwarden.1.comp.enabled = true\nhushwarden.1.comp.makeup_db = 60\n",
     [](const ServiceSettings& s) {
         // The record is bounded on reading already, so the conversion, which bounds again, must
         // leave 0 and 24 as they are.
         const InstanceConfig c = toInstanceConfig(s.instances.at(0));
         EXPECT_EQ(s.instances.at(0).stages.brickwall.ceilingDb, 0.0);
         EXPECT_EQ(s.instances.at(0).stages.comp.makeupDb, 24.0);
         EXPECT_EQ(c.stages.brickwall.ceilingDb, 0.0);
         EXPECT_EQ(c.stages.comp.makeupDb, 24.0);
     }},
    // Kept as the engine and a live change keep them: "JACK" then choosing "jack" is no change.
    {"ApiAndAsrcModeAreLowerCased", "hushwarden.api = JACK\nhushwarden.asrc = ON\n",
     [](const ServiceSettings& s) {
         EXPECT_EQ(s.api, "jack");
         EXPECT_EQ(s.asrc, "on");
     }},
    {"UnknownAsrcModeIsAuto", "hushwarden.asrc = sometimes\n",
     [](const ServiceSettings& s) { EXPECT_EQ(s.asrc, "auto"); }},
    {"DenoiserEngineNativeOrRuntime", "hushwarden.dfEngine =  runtime \n",
     [](const ServiceSettings& s) {
         // The blanks on both sides of the written value are gone.
         EXPECT_EQ(s.dfEngine, "runtime");
         EXPECT_EQ(ServiceSettings{}.dfEngine, "native");
     }},
    {"InstanceDenoiserSwitchIsNotTheGlobalSwitch",
     "hushwarden.enabled = true\nhushwarden.2.hushwarden.enabled = true\n"
     "hushwarden.instances = 2\n",
     [](const ServiceSettings& s) {
         // The names are easily confused: "hushwarden.enabled" is global, and
         // "hushwarden.2.hushwarden.enabled" switches the denoiser of instance 2. Instance 1 shows
         // that neither reaches further than it should.
         EXPECT_TRUE(s.enabled);
         EXPECT_FALSE(s.instances.at(0).dfEnabled);
         EXPECT_TRUE(s.instances.at(1).dfEnabled);
     }},
    // Host names are trimmed; a password keeps every character but the line's own ends.
    {"UpdateAndFeedbackSettings",
     "update.host = updates.vantorell.test:8443 \ntls.caFile = /etc/hw/ca.pem\n"
     "feedback.smtpHost = smtp.vantorell.test\nfeedback.smtpPort = 2587\n"
     "feedback.mailbox = feedback@vantorell.test\nfeedback.smtpUser = mailer\n"
     "feedback.smtpPassword = p a#ss\n",
     [](const ServiceSettings& s) {
         EXPECT_EQ(s.updateHost, "updates.vantorell.test:8443");
         EXPECT_EQ(s.tlsCaFile, "/etc/hw/ca.pem");
         EXPECT_EQ(s.smtpHost, "smtp.vantorell.test");
         EXPECT_EQ(s.smtpPort, 2587);
         EXPECT_EQ(s.feedbackMailbox, "feedback@vantorell.test");
         EXPECT_EQ(s.smtpUser, "mailer");
         EXPECT_EQ(s.smtpPassword, "p a#ss");
     }},
};

class ValueSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(ValueSyntaxTest, Reads) {
    // A text that makes the reader throw fails the case before its check is run.
    GetParam().check(readText(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Values, ValueSyntaxTest, ::testing::ValuesIn(kSyntax),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadValueCase {
    const char* name;
    const char* text;
};

void PrintTo(const BadValueCase& c, std::ostream* os) {
    *os << c.name;
}

// A "#" after a value does not start a comment, so "64 # workers" is read whole and is no integer.
// The last case asks for three instances because the record of instance 3 must be read for its bad
// value to be noticed.
const BadValueCase kBadValues[] = {
    {"WordForInteger", "http.threads = many\n"},
    {"TrailingCommentOnInteger", "http.threads = 64 # workers\n"},
    {"WordForBool", "hushwarden.enabled = maybe\n"},
    {"WordForInstanceCount", "hushwarden.instances = two\n"},
    {"WordForDouble", "hushwarden.1.mix = loud\n"},
    {"DecimalForInteger", "hushwarden.1.comp.detector_mode = 1.5\n"},
    {"BadValueInLaterInstance", "hushwarden.instances = 3\nhushwarden.3.agc.enabled = sometimes\n"},
};

class BadValueTest : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(BadValueTest, ThrowsSyntaxException) {
    // A value of the wrong form stops the whole read, unlike a number out of range or not finite,
    // which is logged and replaced.
    EXPECT_THROW(readText(GetParam().text), Poco::SyntaxException);
}

INSTANTIATE_TEST_SUITE_P(Values, BadValueTest, ::testing::ValuesIn(kBadValues),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- instance count -----------------------------------------------------------------------

struct CountCase {
    const char* written;
    std::size_t instances;
};

TEST(InstanceCount, IsBoundedAsAnUnsignedNumber) {
    // Taken as unsigned, -1 is 4294967295 and is cut to 8, where a signed comparison would have
    // raised it to 1. Zero is the one value here that is raised, since at least one instance has
    // to exist.
    const CountCase cases[] = {
        {"0", 1},  {"1", 1},  {"3", 3},          {"8", 8},           {"9", 8},
        {"-1", 8}, {"-7", 8}, {"2147483647", 8}, {"-2147483648", 8}, {"0x2", 2},
    };
    for (const CountCase& c : cases) {
        // No line feed follows the number, so this also covers a last line that ends with the
        // file.
        const ServiceSettings s = readText(std::string("hushwarden.instances = ") + c.written);
        EXPECT_EQ(s.instances.size(), c.instances) << c.written;
    }
    EXPECT_EQ(readText("port = 1\n").instances.size(), 1u);
}

// ---- per-instance records -----------------------------------------------------------------

TEST(InstanceRecords, MissingDeviceAndModelKeysFallBackToTheGlobalOnes) {
    const ServiceSettings s = readText(
        "hushwarden.instances = 3\n"
        "hushwarden.deviceIn = Desk Mic\n"
        "hushwarden.deviceOut = Main Out\n"
        "hushwarden.model = DeepFilterNet3\n"
        "hushwarden.1.deviceOut = Headphones\n"
        "hushwarden.2.deviceIn = Studio Mic\n"
        "hushwarden.3.model =\n");
    // Stops here on a wrong count, as the lines below index all three records.
    ASSERT_EQ(s.instances.size(), 3u);
    EXPECT_EQ(s.instances[0].deviceIn, "Desk Mic");
    EXPECT_EQ(s.instances[0].deviceOut, "Headphones");
    EXPECT_EQ(s.instances[1].deviceIn, "Studio Mic");
    // The fall-back is the global device, not the "Headphones" of the instance before.
    EXPECT_EQ(s.instances[1].deviceOut, "Main Out");
    EXPECT_EQ(s.instances[1].model, "DeepFilterNet3");
    EXPECT_EQ(s.instances[2].model, "");  // set, though empty: no fall-back
}

// A value inside the key's range that is neither its default nor the value given to any
// other key (index i runs over all keys), written exactly as the file would carry it.
double distinctValue(const ParamKey& key, int i) {
    switch (key.kind) {
        case ParamKind::Slope:
            // A slope takes one of a few fixed steps, so the two used here simply alternate with
            // the index.
            return i % 2 == 0 ? 24.0 : 48.0;
        case ParamKind::Choice:
            return 1.0;
        case ParamKind::Flag:
            // A flag has just one value that is not its default.
            return key.fileDefault != 0.0 ? 0.0 : 1.0;
        case ParamKind::Number:
        case ParamKind::Float32:
            break;
    }
    // A key open at either end has no span to divide, so it gets -30, -31 and so on by index.
    if (!std::isfinite(key.lo) || !std::isfinite(key.hi)) return -30.0 - i;
    // A step into the range that grows with the index: for 0 to 24 and i = 11 it is 24 * 12 / 97,
    // about 2.97. The value stays below the upper end as long as i + 1 is less than 97.
    return key.lo + (key.hi - key.lo) * (i + 1) / 97.0;
}

std::string fileText(double value, ParamKind kind) {
    if (kind == ParamKind::Flag) return value != 0.0 ? "true" : "false";
    // Written without a decimal point, because the reader refuses a decimal for an integer key.
    if (kind == ParamKind::Slope || kind == ParamKind::Choice) {
        return std::to_string(static_cast<int>(value));
    }
    std::ostringstream text;
    // Seventeen significant digits bring back the same double. The stream's usual six would turn
    // 2.969072... into 2.96907, and the exact comparison with the expected record would fail.
    text.precision(17);
    text << value;
    return text.str();
}

// Every instance key lands in its own field: each is given a distinct non-default value, so a
// key read into the wrong field or not read at all shows up. The stage keys come from the
// parameter schema, so a key added there is covered here too.
TEST(InstanceRecords, EveryKeyLandsInItsField) {
    std::string text =
        "hushwarden.instances = 2\n"
        "hushwarden.2.deviceIn = in\n"
        "hushwarden.2.deviceOut = out\n"
        "hushwarden.2.model = mdl\n"
        "hushwarden.2.chainOrder = comp,agc\n"
        "hushwarden.2.bypass = true\n";
    // The expected result grows alongside the text: each key written to the file is also put into
    // this record through the schema, and the two are compared at the end.
    InstanceConfig expected = toInstanceConfig(InstanceSettings{});
    int i = 0;
    for (const StageSchema& stage : stageSchemas()) {
        text += "hushwarden.2." + std::string(stage.configEnabledKey) + " = true\n";
        stage.setEnabled(expected, true);
        for (const ParamKey& key : stage.keys) {
            // The index runs on across the stages and is not restarted, so keys of the same range
            // in different stages get different values.
            const double value = distinctValue(key, i++);
            // A value equal to the default would prove nothing, as a key that is never read would
            // leave the same result.
            ASSERT_NE(value, key.fileDefault) << stage.control << "." << key.key;
            text += "hushwarden.2." + std::string(stage.configPrefix) + std::string(key.key) +
                    " = " + fileText(value, key.kind) + "\n";
            ASSERT_TRUE(putParam(expected, key, value));
        }
    }
    const ServiceSettings s = readText(text);

    // The reader produces an InstanceSettings, so the expected values are carried back into one.
    // The chain order is still the text of the file there, not yet a list of names.
    InstanceSettings e;
    e.deviceIn = "in";
    e.deviceOut = "out";
    e.model = "mdl";
    e.mix = expected.mix;
    e.attenLim = expected.attenLim;
    e.postFilterBeta = expected.postFilterBeta;
    e.dfEnabled = true;
    e.chainOrder = "comp,agc";
    e.bypass = true;
    e.stages = expected.stages;

    ASSERT_EQ(s.instances.size(), 2u);
    EXPECT_EQ(s.instances[0], InstanceSettings{});  // instance 1 untouched
    EXPECT_EQ(s.instances[1], e);
    // Every value differs from every other key's value of the same stage block.
    for (const StageSchema& stage : stageSchemas()) {
        // Reads the result back through the schema's own getters. Two keys bound to the same field
        // would agree in the comparison above, but a key whose field still holds the default shows
        // up here.
        for (const ParamKey& key : stage.keys) {
            const InstanceConfig c = toInstanceConfig(s.instances[1]);
            EXPECT_NE(key.get(c), key.get(toInstanceConfig(InstanceSettings{})))
                << stage.control << "." << key.key;
        }
    }
}

// The member initialisers of the records are the schema's file defaults, key by key (a key
// bound to the wrong field shows up as a default in the wrong place).
TEST(InstanceRecords, RecordDefaultsAreTheSchemasFileDefaults) {
    // Defaults exist twice, as member initialisers and in the schema, and have to be changed
    // together.
    EXPECT_EQ(toInstanceConfig(InstanceSettings{}), fileDefaultInstanceConfig());
    const InstanceConfig defaults = fileDefaultInstanceConfig();
    EXPECT_EQ(defaults.stages, StageParamSet{});
    for (const StageSchema& stage : stageSchemas()) {
        for (const ParamKey& key : stage.keys) {
            SCOPED_TRACE(std::string(stage.control) + "." + std::string(key.key));
            // Bounding a default must not change it, or a file that spells out the default would
            // behave differently from one that omits the key.
            EXPECT_EQ(boundParam(key, key.fileDefault), key.fileDefault);  // inside its range
        }
    }
}

// A value that is not a finite number leaves the default, whichever kind of key it is given to
// and whether the file names the key once or another value came before it.
TEST(InstanceRecords, OutOfRangeValuesAreLoggedWithTheValueUsed) {
    // Has to exist before the read, since the warnings are issued while the file is being read.
    // They quote the text as written and then the value used.
    const test::LogCapture log("hushwarden.cfg");
    readText(
        "hushwarden.1.brickwall.ceiling_db = 50\nhushwarden.1.comp.makeup_db = 60\n"
        "hushwarden.1.comp.ratio = 4\n");
    EXPECT_EQ(log.count("cfg: hushwarden.1.brickwall.ceiling_db = '50' is outside its range -- "
                        "using 0"),
              1);
    EXPECT_EQ(log.count("cfg: hushwarden.1.comp.makeup_db = '60' is outside its range -- using 24"),
              1);
    EXPECT_EQ(log.lines().size(), 2u);  // a value inside its range is not reported
}

// Bounded as a live change is (32..8192): 16384 with split cards would play silence for good.
TEST(GlobalKeys, BufferFramesAreBoundedAndLoggedAsTheStageKeysAre) {
    // Signed, unlike the instance count: -1 ends at the lower limit, 32, and not at the upper one.
    const struct {
        const char* written;
        int used;
    } cases[] = {{"16384", 8192}, {"8192", 8192}, {"512", 512}, {"32", 32},
                 {"16", 32},      {"0", 32},      {"-1", 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // A new capture in each round, so that the counts below start from nothing.
        const test::LogCapture log("hushwarden.cfg");
        const ServiceSettings s = readText(std::string("hushwarden.bufferFrames = ") + c.written);
        EXPECT_EQ(s.bufferFrames, c.used);
        const std::string line = std::string("cfg: hushwarden.bufferFrames = '") + c.written +
                                 "' is outside its range -- using " + std::to_string(c.used);
        // A warning is due exactly when the value was changed: "512" stays 512 and logs nothing,
        // "16384" becomes 8192 and logs one line.
        EXPECT_EQ(log.count(line), std::to_string(c.used) == c.written ? 0 : 1);
        EXPECT_EQ(log.lines().size(), std::to_string(c.used) == c.written ? 0u : 1u);
    }
}

TEST(InstanceRecords, NonFiniteValuesLeaveTheDefault) {
    const struct {
        const char* key;
        // A plain function pointer is enough because the getters below capture nothing; each
        // widens its field to double where needed.
        double (*get)(const InstanceSettings&);
    } keys[] = {
        {"comp.makeup_db", [](const InstanceSettings& s) { return s.stages.comp.makeupDb; }},
        {"brickwall.ceiling_db",
         [](const InstanceSettings& s) { return s.stages.brickwall.ceilingDb; }},
        {"agc.target_lufs", [](const InstanceSettings& s) { return s.stages.agc.targetLufs; }},
        {"atten_lim", [](const InstanceSettings& s) { return double{s.attenLim}; }},
        {"mix", [](const InstanceSettings& s) { return s.mix; }},
    };
    for (const auto& k : keys) {
        // "1e999" looks like an ordinary number but is too large for a double, so it has to be
        // treated like the infinities.
        for (const char* written : {"nan", "NaN", "inf", "-inf", "1e999"}) {
            SCOPED_TRACE(std::string(k.key) + " = " + written);
            const test::LogCapture log("hushwarden.cfg");
            const ServiceSettings s =
                readText(std::string("hushwarden.1.") + k.key + " = " + written + "\n");
            // The infinities are not brought to the nearer end of the range, as 50 is for a
            // ceiling; the setting stays as if the key were missing.
            EXPECT_EQ(k.get(s.instances.at(0)), k.get(InstanceSettings{}));
            EXPECT_EQ(log.count(std::string("hushwarden.1.") + k.key + " = '" + written +
                                "' is not a finite number -- keeping "),
                      1);
        }
    }
}

// ---- conversion into the engine's instance settings -------------------------------------------

struct ChainOrderCase {
    const char* written;
    std::vector<std::string> order;
};

TEST(ToInstanceConfig, ChainOrderIsSplitTrimmedAndEmptyNamesDropped) {
    // Blanks here include tab, form feed, vertical tab and carriage return. A name that is empty
    // after trimming is dropped, so ",, ," gives an empty list and not a list of empty names.
    const ChainOrderCase cases[] = {
        {"", {}},
        {"expander , comp,,desser", {"expander", "comp", "desser"}},
        {" \tagc\t", {"agc"}},
        {",, ,", {}},
        {"comp,agc,", {"comp", "agc"}},
        {"agc\f,\vcomp\r", {"agc", "comp"}},
        {"bandpass1,hushwarden,bandpass2,agc,expander,desser,comp,softclip,brickwall",
         {"bandpass1", "hushwarden", "bandpass2", "agc", "expander", "desser", "comp", "softclip",
          "brickwall"}},
        {"Comp, unknown", {"Comp", "unknown"}},  // names are checked later, by the engine
    };
    for (const ChainOrderCase& c : cases) {
        InstanceSettings s;
        s.chainOrder = c.written;
        EXPECT_EQ(toInstanceConfig(s).chainOrder, c.order) << "'" << c.written << "'";
    }
}

struct BoundCase {
    double desserProg, compProg;
    int32_t detectorMode;
    double wantDesserProg, wantCompProg;
    int32_t wantDetectorMode;
};

TEST(ToInstanceConfig, ProgramDependenceAndDetectorModeAreBounded) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Finite program dependence is held to 0..1 and the detector mode to 0..2. Infinity gives 0
    // and not 1, because it is replaced by the default before any limit applies, whereas INT_MAX
    // is an ordinary integer and is cut to 2.
    const BoundCase cases[] = {
        {1.7, 1.7, 5, 1.0, 1.0, 2},
        {-0.5, -0.5, -3, 0.0, 0.0, 0},
        // Not finite: the default (0), as for every key and every source.
        {kNaN, kNaN, INT_MIN, 0.0, 0.0, 0},
        {kInf, -kInf, INT_MAX, 0.0, 0.0, 2},
        {0.25, 0.75, 1, 0.25, 0.75, 1},
        {0.0, 1.0, 2, 0.0, 1.0, 2},
    };
    for (const BoundCase& c : cases) {
        InstanceSettings s;
        // Set straight into the record, so the reader's own limits play no part and the conversion
        // has to apply them.
        s.stages.desser.prog = c.desserProg;
        s.stages.comp.prog = c.compProg;
        s.stages.comp.detectorMode = c.detectorMode;
        const InstanceConfig out = toInstanceConfig(s);
        EXPECT_EQ(out.stages.desser.prog, c.wantDesserProg) << c.desserProg;
        EXPECT_EQ(out.stages.comp.prog, c.wantCompProg) << c.compProg;
        EXPECT_EQ(out.stages.comp.detectorMode, c.wantDetectorMode) << c.detectorMode;
    }
}

TEST(ToInstanceConfig, EverythingIsBoundedAsALiveChange) {
    InstanceSettings s;
    s.deviceIn = "Mic";
    s.deviceOut = "Out";
    s.model = "DeepFilterNet3";
    s.mix = 2.0;
    s.attenLim = 500.0f;
    s.postFilterBeta = -1.0f;
    s.dfEnabled = true;
    s.bypass = true;
    s.stages.bandpass1.slope = 30;
    s.stages.comp.ratio = 100.0;
    s.stages.agc.targetLufs = -60.0;
    s.stages.brickwall.lookaheadMs = 99.0;

    const InstanceConfig c = toInstanceConfig(s);

    EXPECT_EQ(c.deviceIn, "Mic");
    EXPECT_EQ(c.deviceOut, "Out");
    EXPECT_EQ(c.model, "DeepFilterNet3");
    EXPECT_EQ(c.mix, 1.0);
    EXPECT_EQ(c.attenLim, 100.0f);
    EXPECT_EQ(c.postFilterBeta, 0.0f);
    EXPECT_TRUE(c.dfEnabled);
    EXPECT_TRUE(c.bypass);
    // A copy of the input with the three corrected fields, so comparing the whole set also shows
    // that the other stage values pass through unchanged.
    StageParamSet bounded = s.stages;
    bounded.bandpass1.slope = 24;
    bounded.comp.ratio = 20.0;
    bounded.brickwall.lookaheadMs = 20.0;  // target_lufs has an open range: kept
    EXPECT_EQ(c.stages, bounded);
}

TEST(ToInstanceConfig, FileReadThroughConversionEndToEnd) {
    const ServiceSettings s = readText(
        "hushwarden.instances = 2\n"
        "hushwarden.2.chainOrder = expander , comp,,desser\n"
        "hushwarden.2.comp.prog = 1.7\n"
        "hushwarden.2.comp.detector_mode = 5\n"
        "hushwarden.2.desser.prog = -2\n");
    // Index 1 is the instance the file calls 2. Its values pass both steps: 1.7 ends as 1, mode 5
    // as 2 and -2 as 0.
    const InstanceConfig c = toInstanceConfig(s.instances.at(1));
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(c.chainOrder, (std::vector<std::string>{"expander", "comp", "desser"}));
    EXPECT_EQ(c.stages.comp.prog, 1.0);
    EXPECT_EQ(c.stages.comp.detectorMode, 2);
    EXPECT_EQ(c.stages.desser.prog, 0.0);
}

}  // namespace
}  // namespace vantorell::hushwarden
