/*
 * Checks how JSON text becomes a value tree or buffered content, and with which message and
 * position bad text is refused. Tables of text and expected outcome run in loops that trace the
 * text, so a failure names its row. A value folds repeated names while content keeps them, and
 * conversion between the two is checked both ways. The last test turns token numbers back into
 * columns of the text.
 */
#include "protocol/tape.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/json_check.hpp"

namespace quorvale::protocol {
namespace {

// The text alone picks the kind. A number without fraction or exponent is uint64, or int64 when
// negative, as long as it fits; one step past either end, at 18446744073709551616 or
// -9223372036854775809, it falls back to double. 5.0 and 1e2 are doubles although they are whole.
TEST(ParseValue, KeepsTheThreeNumberKinds) {
    const struct {
        const char* text;
        json::kind kind;
        const char* written;  // value as the text names it
    } cases[] = {
        {"5", json::kind::uint64, "5"},
        {"0", json::kind::uint64, "0"},
        {"-5", json::kind::int64, "-5"},
        {"9223372036854775807", json::kind::uint64, ""},
        {"9223372036854775808", json::kind::uint64, ""},
        {"18446744073709551615", json::kind::uint64, ""},
        {"18446744073709551616", json::kind::double_, ""},
        {"-9223372036854775808", json::kind::int64, ""},
        {"-9223372036854775809", json::kind::double_, ""},
        {"5.0", json::kind::double_, ""},
        {"1e2", json::kind::double_, ""},
        {"-0", json::kind::double_, ""},
        {"-0.0", json::kind::double_, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json_text::parse_value(c.text);
        ASSERT_TRUE(value.ok()) << value.error().display();
        EXPECT_EQ(value->kind(), c.kind);
    }
    auto negative_zero = json_text::parse_value("-0");
    ASSERT_TRUE(negative_zero.ok());
    // An integer cannot hold a negative zero, so -0 has to be a double. signbit is needed because
    // -0.0 == 0.0 is true and would hide a lost sign.
    EXPECT_TRUE(std::signbit(negative_zero->as_double()));
}

// check_value answers what parse_value would: the same kind for a value, the same error text and
// position for a fault, without building the value.
TEST(CheckValue, AgreesWithParseValue) {
    // 128 open brackets are the deepest text kept and 129 the first refused; wrapped once more
    // below, this makes 130.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const std::string deepest_kept = std::string(128, '[') + std::string(128, ']');
    const std::string texts[] = {
        "{}", "[]", "\"text\"", "5", "-5", "-0", "1.5", "true", "null", " {\"a\":[1,{\"b\":null}]} ",
        "{\"a\":1", "{\"a\":1}x", "01", "[1,]", "{\"a\" 1}", "\"unterminated", "", "   ", "1e999", "-1e999",
        "[1e400]", "{\"k\":\"\\u00zz\"}", deep, deepest_kept, "[" + deep + "]", "{\"a\":1} {}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto parsed = json_text::parse_value(text);
        const auto checked = json_text::check_value(text);
        // An ASSERT, because the branches below take a value or an error from both results and
        // need both to have gone the same way.
        ASSERT_EQ(parsed.ok(), checked.ok());
        if (parsed) {
            EXPECT_EQ(parsed->kind(), *checked);
        } else {
            EXPECT_EQ(parsed.error().display(), checked.error().display());
        }
    }
}

TEST(ParseValue, RoundsDoublesCorrectly) {
    // Values whose nearest double a fast, imprecise conversion can miss by one unit.
    for (const char* text : {"2.2250738585072011e-308", "0.1", "9007199254740993.0", "1.7976931348623157e308",
                             "7.038531e-26", "123456789012345678901234567890e-10"}) {
        SCOPED_TRACE(text);
        auto value = json_text::parse_value(text);
        ASSERT_TRUE(value.ok());
        // The comparison is exact, so one unit off fails. 9007199254740993.0 is 2^53 + 1, halfway
        // between two doubles, and has to round to the even one, 9007199254740992.
        EXPECT_EQ(value->as_double(), std::strtod(text, nullptr));
    }
}

TEST(ParseValue, RepeatedNameKeepsFirstPositionAndLastValue) {
    // The second "a" replaces 1 by 3 in the existing entry, so the object keeps two names and
    // still begins with "a".
    auto value = json_text::parse_value(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value.ok());
    const auto& object = value->as_object();
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object.begin()->key(), "a");
    EXPECT_EQ(object.at("a").as_uint64(), 3u);
}

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(ParseValue, NestsAtMost128Levels) {
    EXPECT_TRUE(json_text::parse_value(nested(128)).ok());
    auto deep = json_text::parse_value(nested(129));
    ASSERT_FALSE(deep.ok());
    // Column 129 is the bracket that crosses the limit, not the end of the text.
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 129");
    auto content = Content::parse(nested(129));
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error().message(), "recursion limit exceeded");
}

TEST(ParseValue, SyntaxErrorsUseTheReaderTextsWithTheirPosition) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json_text::parse_value(c.text);
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error().display(), c.error);
    }
}

TEST(ParseValue, PrefixLeavesTheRestToTheCaller) {
    auto prefix = json_text::parse_value_prefix("{\"a\":1}  x");
    ASSERT_TRUE(prefix.ok());
    // The object takes 7 bytes and two spaces follow, so end is 9, the offset of x: blanks after
    // the value are already passed.
    EXPECT_EQ(prefix->end, 9u);
    // Takes the whole text with an offset, not the remainder, so the column still counts from the
    // start and offset 9 becomes column 10.
    auto rest = json_text::check_end("{\"a\":1}  x", prefix->end);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->display(), "trailing characters at line 1 column 10");
    EXPECT_FALSE(json_text::check_end("{} \r\n\t", 2).has_value());
}

TEST(Content, KeepsEveryPairInTextOrder) {
    auto content = Content::parse(R"({"a":1,"b":[true,null],"a":{"x":-0,"x":5.0}})");
    ASSERT_TRUE(content.ok());
    std::string written;
    content->write_json(written);
    EXPECT_EQ(written, R"({"a":1,"b":[true,null],"a":{"x":-0.0,"x":5.0}})");
    std::string as_value;
    // The conversion folds repeats at both levels: "a" keeps its first place but takes the later
    // object, whose x is the later 5.0.
    json_writer::value(as_value, content->to_value());
    EXPECT_EQ(as_value, R"({"a":{"x":5.0},"b":[true,null]})");
}

TEST(Content, FromValueAndCopiesCompareEqual) {
    auto value = json_text::parse_value(R"({"k":["s",1,-2,2.5,{}]})");
    ASSERT_TRUE(value.ok());
    const Content from_value = Content::from_value(*value);
    auto parsed = Content::parse(R"({"k":["s",1,-2,2.5,{}]})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(from_value, *parsed);
    const Content copy = Content::copy_of(parsed->tape(), 0);
    EXPECT_EQ(copy, *parsed);
    // Differs only in an empty array for an empty object, so equality has to compare kinds and not
    // just contents.
    auto other = Content::parse(R"({"k":["s",1,-2,2.5,[]]})");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(*other == *parsed);
    EXPECT_EQ(Content().root().kind, TokenKind::null);
}

TEST(Locate, PointsAtTheTokenAsAsked) {
    const std::string text = "{\"a\": [1, \"xy\"] }";
    // Tokens: 0 '{', 1 key a, 2 '[', 3 1, 4 "xy", 5 ']', 6 '}'.
    EXPECT_EQ(json_text::locate(text, 4, json_text::Anchor::after, "m").column(), 14u);
    // The bracket is column 7: at stops just before it, at 6, while peek counts the bracket
    // itself.
    EXPECT_EQ(json_text::locate(text, 2, json_text::Anchor::at, "m").column(), 6u);
    EXPECT_EQ(json_text::locate(text, 2, json_text::Anchor::peek, "m").column(), 7u);
    EXPECT_EQ(json_text::locate(text, 1, json_text::Anchor::after, "m").column(), 4u);
    // The closing bracket is column 15; after_space also passes the blank behind it.
    EXPECT_EQ(json_text::locate(text, 5, json_text::Anchor::after_space, "m").column(), 16u);
    EXPECT_EQ(json_text::locate(text, 6, json_text::Anchor::after, "m").column(), 17u);
}

}  // namespace
}  // namespace quorvale::protocol
