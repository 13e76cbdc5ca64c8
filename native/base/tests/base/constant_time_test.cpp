#include "base/constant_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvale {
namespace {

TEST(ConstantTimeEquals, SameLengthAndEveryByte) {
    struct Row {
        std::string a;
        std::string b;
        bool equal;
    };
    const Row rows[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "Abc", false},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"", "a", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), "a", false},
        {std::string("\xFF\x00", 2), std::string("\xFF\x00", 2), true},
        {std::string(4096, 'x'), std::string(4095, 'x') + "y", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.a) + " / " + ::testing::PrintToString(row.b));
        EXPECT_EQ(constant_time_equals(row.a, row.b), row.equal);
        EXPECT_EQ(constant_time_equals(row.b, row.a), row.equal);
    }
}

}  // namespace
}  // namespace quorvale
