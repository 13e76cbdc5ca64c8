/*
 * Checks the text helpers that clean, accept or shorten names and identifiers. Two policies sit
 * side by side: cleaning repairs its input by dropping characters and cutting it, while the
 * identifier and device name checks refuse what doesn't fit. Profile normalisation combines both,
 * repairing the display fields and discarding an unfit device id. Lengths are counted in
 * characters, not bytes, which the rows with two-byte letters prove.
 */
#include "link/text.hpp"

#include <gtest/gtest.h>

namespace quorvale::link {
namespace {

// Appends whole pieces, so a multi-byte letter is never split; zero repeats give an empty string.
std::string text_repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LinkText, CleanText) {
    // Trimming is needed on both sides of the cut. "   abc" with limit 2 must give "ab", not
    // blanks, and 63 letters plus " rest" cut at 64 ends in a blank that has to go. Some literals
    // are split because a hex escape takes in all hex digits that follow, so "\xae" directly
    // before "cd" would read as one escape.
    const struct {
        const char* name;
        std::string input;
        std::size_t limit;
        std::string output;
    } rows[] = {
        {"controls and blanks only", "\x01 \t\x7f\xc2\x85 \n", 64, ""},
        {"seventy letters cut to 64", text_repeat("a", 70), 64, text_repeat("a", 64)},
        {"cut exposes a blank", text_repeat("b", 63) + " rest", 64, text_repeat("b", 63)},
        {"right-to-left override dropped", "ab\xe2\x80\xae" "cd", 64, "abcd"},
        {"marks, isolates, Arabic letter mark", "\xe2\x80\x8e" "a\xe2\x80\x8f\xe2\x81\xa6" "b\xe2\x81\xa9\xd8\x9c", 64,
         "ab"},
        {"other format characters kept", "a\xe2\x80\x8b" "b\xe2\x80\xa8" "c", 64, "a\xe2\x80\x8b" "b\xe2\x80\xa8" "c"},
        {"limit counts characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"control inside joins", "a\nb", 64, "ab"},
        {"trim before cut", "   abc", 2, "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(clean_text(row.input, row.limit), row.output);
    }
    EXPECT_EQ(clean_opt_text(std::nullopt, 8), std::nullopt);
    // Text that is empty after cleaning becomes no value at all, so callers needn't tell an empty
    // string from a missing one.
    EXPECT_EQ(clean_opt_text(std::string(" \x01 "), 8), std::nullopt);
    EXPECT_EQ(clean_opt_text(std::string(" x "), 8), "x");
}

TEST(LinkText, Identifiers) {
    EXPECT_TRUE(is_identifier("Ab-9_z"));
    EXPECT_TRUE(is_identifier(text_repeat("x", 64)));
    for (const std::string& bad : {std::string(), text_repeat("x", 65), std::string("a b"), std::string("a.b"),
                                  std::string("\xc3\xa9")}) {
        EXPECT_FALSE(is_identifier(bad)) << bad;
    }
}

TEST(LinkText, DeviceNames) {
    const auto ok = [](std::optional<std::string> input, std::optional<std::string> expected) {
        // The assertion below returns from this lambda alone; later calls in the test still run.
        auto read = validate_device_name(input);
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(*read, expected);
    };
    ok(std::nullopt, std::nullopt);
    ok(std::string("   "), std::nullopt);
    ok(std::string("  Desk  "), std::string("Desk"));
    // These 64 letters take 128 bytes, so a limit in bytes would refuse them.
    ok(text_repeat("\xc3\xa9", 64), text_repeat("\xc3\xa9", 64));
    // A control character inside a device name is an error here, whereas the cleaning above would
    // turn "a\nb" into "ab".
    for (const std::string& bad : {text_repeat("n", 65), std::string("a\tb"), std::string("a\xc2\x85" "b"),
                                  std::string("a\x7f")}) {
        auto read = validate_device_name(bad);
        ASSERT_FALSE(read.ok()) << bad;
        EXPECT_EQ(read.error().display(), "invalid link payload: invalid device name");
    }
}

TEST(LinkText, ProfileNormalisation) {
    const LinkProfile normalized = LinkProfile::normalize(LinkProfile{
        .name = "\x01 \x02",
        .platform = text_repeat("p", 40),
        .app_version = std::string("\x1f"),
        .cloud_device_id = std::string("dev_1-A"),
    });
    // The name held nothing but controls and a blank, so the default name takes its place; the app
    // version has no default and becomes empty.
    EXPECT_EQ(normalized.name, "Quorvale");
    EXPECT_EQ(normalized.platform, text_repeat("p", 32));
    EXPECT_EQ(normalized.app_version, std::nullopt);
    EXPECT_EQ(normalized.cloud_device_id, "dev_1-A");
    // An unfit id is dropped, not trimmed or cut: a shortened id of 65 characters would be a
    // different id.
    for (const std::string& bad : {std::string("a b"), std::string("a.b"), std::string("\xc3\xa9"), text_repeat("i", 65),
                                  std::string()}) {
        EXPECT_EQ(LinkProfile::normalize(LinkProfile{.name = "n", .cloud_device_id = bad}).cloud_device_id,
                  std::nullopt)
            << bad;
    }
    EXPECT_EQ(LinkProfile::normalize(LinkProfile{.name = text_repeat("a", 70)}).name, text_repeat("a", 64));
}

TEST(LinkText, ShortName) {
    // Keeps the first 12 characters and returns shorter input as it is.
    EXPECT_EQ(short_name("0123456789abcdef0123"), "0123456789ab");
    EXPECT_EQ(short_name("abc"), "abc");
}

}  // namespace
}  // namespace quorvale::link
