/*
 * Turns members of a parsed JSON message into plain C++ values. The readers fetch through
 * memberOf, which folds a missing member and a null into one empty value, and then test the held
 * type case by case. Where booleans and numbers are told apart the boolean goes first, because
 * Poco counts a bool as numeric. What fits no case ends in the caller's fallback, an empty text or
 * an empty optional.
 */
#include "live/MessageMembers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Poco/Dynamic/Var.h"
#include "Poco/Exception.h"
#include "Poco/NumberParser.h"

namespace vantorell::hushwarden {

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The member's value, or an empty value when it is missing or null.
Poco::Dynamic::Var memberOf(const Poco::JSON::Object& message, const std::string& name) {
    if (!message.has(name)) return {};
    return message.get(name);
}

// Poco holds nested JSON as shared pointers, hence the typeid tests. Containers must be caught
// before any convert call, which would turn an object into its JSON text.
bool isContainer(const Poco::Dynamic::Var& value) {
    return value.type() == typeid(Poco::JSON::Object::Ptr) ||
           value.type() == typeid(Poco::JSON::Array::Ptr) || value.isStruct() || value.isArray();
}

// A JSON number (not a boolean) as a double.
std::optional<double> numberOf(const Poco::Dynamic::Var& value) {
    // A text is not numeric to Poco, so "2" yields nothing here and each caller handles texts
    // itself.
    if (value.isEmpty() || value.isBoolean() || !value.isNumeric()) return std::nullopt;
    try {
        return value.convert<double>();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Numbers and texts take different routes: the number 2.9 gives 2 and -2.9 gives -2, while the
// text "2.5" is no integer and gives the fallback.
std::int64_t readInteger(const Poco::JSON::Object& message, const std::string& name,
                         std::int64_t fallback) {
    const Poco::Dynamic::Var value = memberOf(message, name);
    if (value.isEmpty()) return fallback;
    if (value.isBoolean()) return value.extract<bool>() ? 1 : 0;
    if (const std::optional<double> number = numberOf(value)) {
        // NaN would fail both range tests below and reach the cast, which is undefined for it.
        if (!std::isfinite(*number)) return fallback;
        // Limits of the 64-bit range that are exact as doubles.
        constexpr double kHigh = 9.2233720368547748e18;
        // Saturating comes before the cast because casting a double outside the 64-bit range is
        // undefined; 1e300 gives the largest value, -1e300 the smallest.
        if (*number >= kHigh) return std::numeric_limits<std::int64_t>::max();
        if (*number <= -kHigh) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(std::trunc(*number));
    }
    if (value.isString()) {
        Poco::Int64 parsed = 0;
        if (Poco::NumberParser::tryParse64(trimAscii(value.extract<std::string>()), parsed)) {
            return parsed;
        }
    }
    return fallback;
}

// Clamps rather than refuses: with three instances, 0 becomes 1 and 9 becomes 3. The upper test is
// done in 64 bits, so the final narrowing loses nothing.
std::uint32_t readInstance(const Poco::JSON::Object& message, std::uint32_t instanceCount) {
    const std::int64_t n = readInteger(message, "instance", 1);
    if (n < 1) return 1;
    if (n > static_cast<std::int64_t>(instanceCount)) return instanceCount;
    return static_cast<std::uint32_t>(n);
}

std::string readText(const Poco::JSON::Object& message, const std::string& name) {
    const Poco::Dynamic::Var value = memberOf(message, name);
    if (value.isEmpty() || isContainer(value)) return {};
    if (value.isString()) return value.extract<std::string>();
    try {
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return {};
    }
}

bool readFlag(const Poco::JSON::Object& message, const std::string& name, bool fallback) {
    const Poco::Dynamic::Var value = memberOf(message, name);
    if (value.isEmpty() || isContainer(value)) return fallback;
    if (value.isBoolean()) return value.extract<bool>();
    if (const std::optional<double> number = numberOf(value)) {
        // NaN differs from zero and would otherwise count as true.
        return std::isfinite(*number) ? *number != 0.0 : fallback;
    }
    try {
        return value.convert<bool>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

// Text is read by prefix: " +1.5dB" skips the blank and the plus, parses 1.5 and stops at the "d".
std::optional<double> readParamValue(const Poco::JSON::Object& message, const std::string& name) {
    const Poco::Dynamic::Var value = memberOf(message, name);
    std::optional<double> read;
    if (value.isEmpty() || isContainer(value)) {
        read = std::nullopt;
    } else if (value.isBoolean()) {
        read = value.extract<bool>() ? 1.0 : 0.0;
    } else if (value.isString()) {
        // The pointers below point into the text held by `value`, which therefore has to outlive
        // the parse.
        const std::string& text = value.extract<std::string>();
        const std::size_t start = text.find_first_not_of(kAsciiSpace);
        if (start != std::string::npos) {
            double parsed = 0.0;
            const char* first = text.data() + start;
            const char* const last = text.data() + text.size();
            // One leading plus sign, as the C conversion takes it; from_chars takes only minus.
            if (*first == '+' && first + 1 != last && first[1] != '-') ++first;
            const auto [end, error] = std::from_chars(first, last, parsed);
            // An overflowing text such as "1e999" sets an error and stays absent.
            if (error == std::errc() && end != first) read = parsed;
        }
    } else {
        read = numberOf(value);
    }
    // from_chars accepts "inf" and "nan", so the parsed result needs this test too.
    if (read && !std::isfinite(*read)) return std::nullopt;
    return read;
}

std::string trimAscii(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kAsciiSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kAsciiSpace);
    // `last` is the index of the final kept character, hence the + 1.
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace vantorell::hushwarden
