#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvale {
namespace {

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return Err(std::string("not a digit: ") + c);
    return c - '0';
}

TEST(Result, HoldsValueOrError) {
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    EXPECT_EQ(good.value_or(-1), 7);

    auto bad = parse_digit('x');
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.has_error());
    EXPECT_EQ(bad.error(), "not a digit: x");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameTypeOnBothSidesStaysDistinct) {
    Result<std::string, std::string> value = std::string("v");
    Result<std::string, std::string> error = Err(std::string("e"));
    EXPECT_TRUE(value.ok());
    EXPECT_EQ(value.value(), "v");
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.error(), "e");
}

TEST(Result, MovesOnlyTypesOut) {
    Result<std::unique_ptr<int>, int> r = std::make_unique<int>(5);
    std::unique_ptr<int> taken = std::move(r).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 5);
}

TEST(Result, VoidSuccessAndFailure) {
    auto check = [](bool fine) -> Result<void, std::string> {
        if (!fine) return Err(std::string("broken"));
        return {};
    };
    EXPECT_TRUE(check(true).ok());
    auto failed = check(false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "broken");
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    Result<int, std::string> bad = Err(std::string("e"));
    EXPECT_DEATH((void)bad.value(), "value\\(\\) of a Result holding an error");
    Result<int, std::string> good = 1;
    EXPECT_DEATH((void)good.error(), "error\\(\\) of a Result holding a value");
}

}  // namespace
}  // namespace quorvale
