#include "api/UpdateManifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vantorell::hushwarden {
namespace {

TEST(VersionNumber, ReadsVersionTextsAsComparableNumbers) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"35.1106", 351106},
        {"36.0101", 360101},
        {"35.12", 350012},  // padded in front: smaller than 35.1106
        {"35.1", 350001},
        {"35.110699", 351106},  // digits after the fourth are ignored
        {" 35.1106", 351106},   // leading blanks are allowed
        {"-1.0000", -10000},    // a sign is allowed
        {"35", 0},              // no point
        {"", 0},
        {"x.1106", 0},                     // major without digits
        {"35.ab06", 0},                    // a pair without digits
        {"35.11x6", 0},                    // the second pair has no leading digit
        {"35.116x", 351106},               // reading stops at the first non-digit
        {"99999999999999999999.0000", 0},  // the major does not fit 64 bits
        {"922337203685478.0000", 0},       // the result does not fit 64 bits
        {"92233720368547.0000", 922337203685470000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(versionNumber(c.text), c.expected) << c.text;
    }
}

TEST(UpdateManifest, ParsesThreeLinesAndComparesWithThisVersion) {
    const std::string sha(64, 'a');
    struct Case {
        std::string text;
        const char* error;
        bool available;
        const char* latest;
    };
    const Case cases[] = {
        {"35.1107\nhttps://u.test/i.exe\n" + sha + "\n", "", true, "35.1107"},
        {"35.1106\nhttps://u.test/i.exe\n" + sha + "\n", "", false, "35.1106"},
        {"35.12\nhttps://u.test/i.exe\n" + sha + "\n", "", false, "35.12"},
        {"36.0101\r\nhttps://u.test/i.exe\r\n" + sha + "\r\n", "", true, "36.0101"},
        {" \t36.0101 \nhttps://u.test/i.exe\n" + sha, "", true, "36.0101"},  // no final LF
        {"36.0101\nhttps://u.test/i.exe\n" + sha + "\nextra\nlines\n", "", true, "36.0101"},
        {"", "manifest: missing version", false, ""},
        {"36.0101\n", "manifest: missing url", false, ""},
        {"36.0101\nhttps://u.test/i.exe\n", "manifest: missing sha256", false, ""},
        {"36.0101\nhttps://u.test/i.exe", "manifest: missing sha256", false, ""},
        {"36.0101\nhttps://u.test/i.exe\n  \t \n", "manifest: empty fields", false, ""},
        {"\nhttps://u.test/i.exe\n" + sha + "\n", "manifest: empty fields", false, ""},
    };
    for (const Case& c : cases) {
        const UpdateInfo info = parseManifest(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(info.error, c.error);
        EXPECT_EQ(info.available, c.available);
        EXPECT_EQ(info.latest, c.latest);
        EXPECT_EQ(info.current, "35.1106");
        if (info.error.empty()) {
            EXPECT_EQ(info.url, "https://u.test/i.exe");
            EXPECT_EQ(info.sha256, sha);
        } else {
            EXPECT_EQ(info.url, "");
            EXPECT_EQ(info.sha256, "");
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
