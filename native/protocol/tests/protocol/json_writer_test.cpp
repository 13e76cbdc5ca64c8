/*
 * Pins the exact text that the JSON writer produces for strings, floating-point numbers, integers
 * and whole values. The functions under test append to a string owned by the caller, except
 * plain_decimal and string_size, which return their result. Finite numbers written by f64 are also
 * parsed again and compared, so that both the spelling and the value are covered.
 */
#include "protocol/json_writer.hpp"
#include "protocol/json_check.hpp"

#include <cmath>
#include <limits>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    // The row with control characters passes its length, 3, because the text begins with a NUL
    // that would otherwise end it at once.
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls as lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"solidus, DEL and non-ASCII unchanged", "/\x7f\xc3\xa9\xe2\x80\xa8", "\"/\x7f\xc3\xa9\xe2\x80\xa8\""},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        json_writer::string(out, c.text);
        EXPECT_EQ(out, c.written);
        // The predicted size includes the quotes and the escapes: abc gives 5, and the three
        // control characters give 3 * 6 + 2 = 20.
        EXPECT_EQ(json_writer::string_size(c.text), c.written.size());
    }
}

TEST(JsonWriter, WritesFloatsInTheShortestFormThatReadsBack) {
    // A whole number keeps ".0" so that it reads back as a double. The exponent form starts at
    // 1e16 for large numbers and below 0.00001 for small ones.
    const struct {
        double number;
        const char* written;
    } cases[] = {
        {0.5, "0.5"},
        {2.0, "2.0"},
        {800.0, "800.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e300, "-2.5e300"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::string out;
        json_writer::f64(out, c.number);
        EXPECT_EQ(out, c.written);
        // Infinity and NaN are written as null, which holds no number to compare.
        if (std::isfinite(c.number)) {
            auto back = json_text::parse_value(out);
            ASSERT_TRUE(back.ok());
            // This comparison treats -0.0 and 0.0 as equal, so the sign of zero is checked only by
            // the text above.
            EXPECT_EQ(back->as_double(), c.number);
        }
    }
}

// Plain decimals (daemon configuration values) start from the same shortest digits:
// 1e23 is "100000000000000000000000", not the double's exact value 99999999999999991611392.
TEST(JsonWriter, PlainDecimalsUseTheShortestDigits) {
    // Here there is no exponent and no trailing ".0": 2.0 gives "2" and 1.5e-7 gives "0.00000015".
    const struct {
        double number;
        const char* written;
    } cases[] = {
        {1e23, "100000000000000000000000"}, {1.5, "1.5"},     {2.0, "2"},           {1000.0, "1000"},
        {0.0001, "0.0001"},                 {0.0, "0"},       {-2.5, "-2.5"},       {1.5e-7, "0.00000015"},
        {123456789.125, "123456789.125"},   {1e16, "10000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(json_writer::plain_decimal(c.number), c.written);
    }
    std::string out;
    json_writer::f64(out, 1e23);
    EXPECT_EQ(out, "1e23");
}

// The two ends of the 64-bit ranges would lose digits if they passed through a double.
TEST(JsonWriter, WritesIntegersInPlainDecimal) {
    std::string out;
    json_writer::i64(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    json_writer::u64(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    json_writer::i64(out, 0);
    EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 0");
}

// Members come out in the order of insertion, z, a, m, and not sorted by name.
TEST(JsonWriter, WritesValuesCompactInMemberOrder) {
    boost::json::object object;
    object["z"] = 1;
    object["a"] = boost::json::array{nullptr, true, -1, 2.0, "x"};
    object["m"] = boost::json::object{};
    std::string out;
    json_writer::value(out, object);
    EXPECT_EQ(out, R"({"z":1,"a":[null,true,-1,2.0,"x"],"m":{}})");
}

// The call receives only the text so far and the name, with no flag for the first member: after
// "{" it adds no comma, after "1" it does.
TEST(JsonWriter, FieldNameAddsACommaOnlyAfterAMember) {
    std::string out = "{";
    json_writer::field_name(out, "a");
    out += "1";
    json_writer::field_name(out, "b");
    out += "2}";
    EXPECT_EQ(out, R"({"a":1,"b":2})");
}

}  // namespace
}  // namespace quorvale::protocol
