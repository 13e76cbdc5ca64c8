/*
 * Checks the text helpers on raw bytes: UTF-8 validation and repair, white space trimming, cutting
 * at a byte limit, detection of control and misleading characters, percent decoding and
 * lower-casing. Most tests are tables of input and expected output. Inputs are often spelled as
 * byte escapes, because many are invalid UTF-8 or invisible when printed. A literal is split where
 * the next letter would otherwise be read as part of a hex escape.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvale::text {
namespace {

// A cut-off but so far valid start counts as one error, so E2 82 gives one replacement. Bytes that
// can't begin or continue a valid sequence each count alone: the overlong C0 AF gives two, the
// surrogate ED A0 80 three and F4 90 80 80 four.
TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
        bool valid;
    };
    const Row rows[] = {
        {"ascii", "plain", "plain", true},
        {"multi-byte", "\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600", true},
        {"stray continuation", "a\x80z", "a\uFFFDz", false},
        {"truncated sequence", "a\xE2\x82", "a\uFFFD", false},
        {"overlong", "\xC0\xAF", "\uFFFD\uFFFD", false},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},
        // Past the first eight ASCII bytes, which are checked eight at a time.
        {"stray continuation after eight", "01234567\x80" "89", "01234567\uFFFD89", false},
        {"multi-byte after twenty", "0123456789abcdefghij\u00e9 and more", "0123456789abcdefghij\u00e9 and more", true},
        {"truncated after sixteen", "0123456789abcdef\xE2\x82", "0123456789abcdef\uFFFD", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Validity and repair are checked on the same input, so a valid row must also come back
        // unchanged.
        EXPECT_EQ(is_valid_utf8(row.input), row.valid);
        EXPECT_EQ(to_valid_utf8(row.input), row.expected);
    }
}

// The Unicode spaces U+00A0, U+2003 and U+3000 are trimmed like ASCII ones, and text of nothing
// but white space becomes empty.
TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_end_white_space("x \t\r\n\u00a0\u2003\u3000"), "x");
    EXPECT_EQ(trim_end_white_space("\u00e9"), "\u00e9");
    // U+200B (zero width space) is not White_Space.
    EXPECT_EQ(trim_end_white_space("x\u200b"), "x\u200b");
    EXPECT_EQ(trim_end_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("\u3000 Warning \t"), "Warning");
}

// The limit counts bytes. In "ab€" the euro sign takes bytes 2 to 4, so limits 3 and 4 fall inside
// it and go back to 2, while limit 5 keeps it whole. A limit past the end returns the full text.
TEST(Utf8, CutsNeverSplitACharacter) {
    EXPECT_EQ(cut_at_char_boundary("abc", 5), "abc");
    EXPECT_EQ(cut_at_char_boundary("ab\u20ac", 3), "ab");
    EXPECT_EQ(cut_at_char_boundary("ab\u20ac", 4), "ab");
    EXPECT_EQ(cut_at_char_boundary("ab\u20acd", 5), "ab\u20ac");
}

TEST(Utf8, TrimsWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\n a b \r\f\v"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0\xE2\x80\xA8"), "x");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width space is not white space
    // U+0085 (next line) is white space too, and it is two bytes long, so trimming has to go by
    // characters.
    EXPECT_EQ(trim_white_space("\xC2\x85\xC2\x85"), "");
    // A lone E9 is not a complete character and must be left in place.
    EXPECT_EQ(trim_white_space("\xE9"), "\xE9");
    EXPECT_TRUE(contains_white_space("a\xE2\x80\x89z"));
    EXPECT_FALSE(contains_white_space("az"));
}

// The ranges are U+0000 to U+001F, U+007F, and U+0080 to U+009F, which UTF-8 writes as C2 80 to C2
// 9F. C2 A0 lies just past the last one, and a C2 with nothing after it is no control character.
TEST(Utf8, FindsControlCharactersOfAllThreeRanges) {
    const struct {
        std::string_view text;
        bool control;
    } rows[] = {
        {"plain text", false}, {"a\x01", true},      {"\x1f", true},        {"a\x7f" "b", true},
        {"\xC2\x80", true},    {"x\xC2\x9F", true}, {"\xC2\xA0", false},   {"\xC2", false},
        {"\xC3\xA9", false},   {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(contains_control(row.text), row.control) << row.text;
}

// Direction marks can reorder how a name is shown, and look-alike dots and slashes can pass for
// real separators. The rows test the edges of the ranges, and ordinary CJK letters and a cut-off
// sequence must not be reported.
TEST(Utf8, FindsTheMarksThatMakeANameReadAsAnother) {
    const struct {
        std::string_view text;
        bool spoofing;
    } rows[] = {
        {"report.pdf", false},
        {"invoice\xE2\x80\xAE" "fdp.exe", true},        // right-to-left override
        {"a\xE2\x80\xAA", true},                     // left-to-right embedding, first of its range
        {"\xE2\x81\xA6" "x\xE2\x81\xA9", true},        // isolates, first and last
        {"x\xE2\x80\xAF", false},                    // narrow no-break space, just past the range
        {"\xEF\xBC\x8E" "bashrc", true},                 // fullwidth full stop
        {"\xE2\x80\xA4ssh", true},                    // one dot leader
        {"etc\xE2\x88\x95passwd", true},              // division slash
        {"etc\xE2\x81\x84passwd", true},              // fraction slash
        {"a\xEF\xBC\x8F" "b", true},                   // fullwidth solidus
        {"a\xEF\xBC\xBC" "b", true},                   // fullwidth reverse solidus
        {"\xE6\x96\x87\xE4\xBB\xB6.txt", false},     // CJK letters
        {"\xE2\x80", false},                          // cut short
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(contains_spoofing_marks(row.text), row.spoofing) << row.text;
}

// An escape needs two hex digits of either case; `%`, `%4` and `%zz` are kept as written. The plus
// option applies to the input and not to decoded bytes, so `a+b%2B` becomes `a b+`. Decoded bytes
// may be NUL or invalid UTF-8.
TEST(PercentText, DecodesEscapesAndOptionallyPlus) {
    struct Row {
        std::string in;
        bool plus_is_blank;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"a%20b", false, "a b"},      {"%41%4a%4A", false, "AJJ"}, {"%", false, "%"},     {"%4", false, "%4"},
        {"%zz%2", false, "%zz%2"},    {"a+b", false, "a+b"},       {"a+b%2B", true, "a b+"}, {"%FF%00", false, std::string("\xFF\0", 2)},
        {"100%", false, "100%"},
    };
    for (const auto& row : rows) EXPECT_EQ(percent_decode(row.in, row.plus_is_blank), row.out) << row.in;
}

// The result can differ in length from the input: U+0130 grows from two bytes to three, while the
// three-byte Kelvin sign shrinks to a single `k`. Invalid bytes pass through untouched.
TEST(Text, LowerCaseFollowsUnicodeFullMappings) {
    struct Row {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    const Row rows[] = {
        {"ASCII", "PDF.Tar.GZ", "pdf.tar.gz"},
        {"Latin-1 and Latin Extended-A pairs", "\u00C9T\u00C9 \u0100\u0101\u0132", "\u00E9t\u00E9 \u0101\u0101\u0133"},
        {"Greek, capital sigma", "\u0391\u03A3", "\u03B1\u03C3"},
        {"Cyrillic", "\u0424\u0410\u0419\u041B", "\u0444\u0430\u0439\u043B"},
        {"dotted capital I becomes two characters", "\u0130X", "i\u0307x"},
        {"Kelvin sign and Angstrom sign", "\u212A\u212B", "k\u00E5"},
        {"Deseret, beyond the BMP", "\U00010400", "\U00010428"},
        {"full-width Latin", "\uFF21", "\uFF41"},
        {"lower case and uncased stay", "\u00DF\u4E2D\u0131", "\u00DF\u4E2D\u0131"},
        {"invalid bytes are kept", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(to_lower(row.in), row.out);
    }
}

}  // namespace
}  // namespace quorvale::text
