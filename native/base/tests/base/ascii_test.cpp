#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvale::text {
namespace {

TEST(AsciiCase, LowersOnlyAsciiCapitals) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"empty", "", ""},
        {"mixed", "HTTPS://Example.ORG/Path", "https://example.org/path"},
        {"neighbours of the range", "@[`{", "@[`{"},
        {"digits and marks", "A1-_.Z", "a1-_.z"},
        {"UTF-8 capitals stay", "\u00c9T\u00c9 \u0130", "\u00c9t\u00c9 \u0130"},
        {"any bytes", std::string("\x00\xC1\xFFQ", 4), std::string("\x00\xC1\xFFq", 4)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(to_ascii_lower(row.input), row.expected);
        for (std::size_t i = 0; i < row.input.size(); ++i) EXPECT_EQ(ascii_lower(row.input[i]), row.expected[i]);
    }
    static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('[') == '[');
}

TEST(AsciiCase, ComparesAndMatchesPrefixesButForAsciiCase) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
        bool a_starts_with_b;
    };
    const Row rows[] = {
        {"", "", true, true},
        {"Content-Length", "content-length", true, true},
        {"HTTPS://host", "https://", false, true},
        {"http", "https", false, false},
        {"https", "http", false, true},
        {"[", "{", false, false},  // 0x5B and 0x7B are 0x20 apart but not letters
        {"@", "`", false, false},
        {"\u00c9", "\u00e9", false, false},  // only ASCII folds
        {"localhost", "LOCALHOST", true, true},
        {"local", "localhost", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + row.b);
        EXPECT_EQ(equals_ignoring_ascii_case(row.a, row.b), row.equal);
        EXPECT_EQ(equals_ignoring_ascii_case(row.b, row.a), row.equal);
        EXPECT_EQ(starts_with_ignoring_ascii_case(row.a, row.b), row.a_starts_with_b);
    }
}

}  // namespace
}  // namespace quorvale::text
