// Reading the members of live-channel messages: the lenient defaults of integers, instance
// numbers, texts and flags, and the strict reading of parameter values.

#include "live/MessageMembers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "live/DispatchWorld.h"

namespace vantorell::hushwarden {
namespace {

using test::parseObject;

// Each case wraps one JSON value in a small object and reads it twice, as an integer with fallback
// 1 and as an instance number of 3, so the two readings of the same input can be compared.
TEST(MessageMembers, IntegersAndInstanceNumbers) {
    struct Case {
        const char* member;  // the JSON value of "instance"; null: missing
        // With fallback 1, a true that converts to 1 looks the same as the fallback; false shows
        // the conversion, as it gives 0.
        std::int64_t integer;
        // The integer reading held within 1 to 3: -0.5 reads as 0 and ends at 1, 99 ends at 3.
        std::uint32_t instance;  // of 3
    };
    // Numbers lose their fraction toward zero, but a text has to be a whole number apart from
    // blanks around it, so "2.5" falls back to 1. Values beyond 64 bits stop at the nearest limit.
    const Case cases[] = {
        {nullptr, 1, 1},
        {"null", 1, 1},
        {"2", 2, 2},
        {"2.9", 2, 2},
        {"-0.5", 0, 1},
        {"\"2\"", 2, 2},
        {"\" 3 \"", 3, 3},
        {"\"2.5\"", 1, 1},
        {"\"x\"", 1, 1},
        {"true", 1, 1},
        {"false", 0, 1},
        {"[2]", 1, 1},
        {"{}", 1, 1},
        {"99", 99, 3},
        {"-7", -7, 1},
        {"1e300", INT64_MAX, 3},
        {"-1e300", INT64_MIN, 1},
        {"18446744073709551615", INT64_MAX, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member ? c.member : "missing");
        // A null pointer leaves the key out altogether, while the text "null" writes a JSON null;
        // both must end at the fallback.
        const std::string text =
            c.member ? std::string(R"({"instance":)") + c.member + "}" : std::string("{}");
        const auto message = parseObject(text);
        EXPECT_EQ(readInteger(*message, "instance", 1), c.integer);
        EXPECT_EQ(readInstance(*message, 3), c.instance);
    }
}

TEST(MessageMembers, TextsFlagsAndValues) {
    struct Case {
        const char* value;  // the JSON value of "v"
        const char* text;
        bool flagOr;  // readFlag with fallback true
        std::optional<double> number;
    };
    // A text gives a number from its start, so " +1.5dB" is 1.5, but "+-1" and "nan" give none.
    // The text "false" has no number either, although the JSON value false counts as 0.
    const Case cases[] = {
        {"\"abc\"", "abc", true, std::nullopt},
        {"\"-3.5\"", "-3.5", true, -3.5},
        {"\" +1.5dB\"", " +1.5dB", true, 1.5},
        {"\"+-1\"", "+-1", true, std::nullopt},
        {"\"nan\"", "nan", true, std::nullopt},
        {"\"false\"", "false", false, std::nullopt},
        {"\"0\"", "0", false, 0.0},
        {"\"\"", "", false, std::nullopt},
        {"7", "7", true, 7.0},
        {"0", "0", false, 0.0},
        {"2.5", "2.5", true, 2.5},
        {"true", "true", true, 1.0},
        {"false", "false", false, 0.0},
        {"null", "", true, std::nullopt},
        {"[1]", "", true, std::nullopt},
        {"{\"a\":1}", "", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto message = parseObject(std::string(R"({"v":)") + c.value + "}");
        EXPECT_EQ(readText(*message, "v"), c.text);
        EXPECT_EQ(readFlag(*message, "v", true), c.flagOr);
        EXPECT_EQ(readParamValue(*message, "v"), c.number);
    }
    const auto empty = parseObject("{}");
    EXPECT_EQ(readText(*empty, "v"), "");
    // Fallback false here, against true in the table, shows that a missing member returns the
    // caller's fallback and not a fixed answer.
    EXPECT_FALSE(readFlag(*empty, "v", false));
    EXPECT_EQ(readParamValue(*empty, "v"), std::nullopt);
    EXPECT_EQ(trimAscii(" \t\v\f\r\n my set \n"), "my set");
    EXPECT_EQ(trimAscii(" \t "), "");
}

}  // namespace
}  // namespace vantorell::hushwarden
