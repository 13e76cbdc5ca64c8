/*
 * Checks Result, which holds either a value or an error. The tests build both sides, read them,
 * and assign across sides with copyable and move-only types. Err marks a return or an initialiser
 * as the error side, and a plain value becomes the success side. Reading the side that is not held
 * ends the process, so callers test ok() first.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvale {
namespace {

// Gives both sides for the tests below: '7' yields 7, while 'x' yields an error naming the
// character.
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

// With equal types the side can't be told from the type, so only the Err wrapper decides it.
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
    // value() must be called on an rvalue here, because a unique_ptr can be moved out but not
    // copied.
    std::unique_ptr<int> taken = std::move(r).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 5);
}

// Assigning over a Result takes the other's side and value, whichever side each held.
TEST(Result, AssignmentTakesTheOtherSide) {
    using R = Result<std::string, std::string>;
    struct Case {
        R target;
        R source;
    };
    // The four rows cover each pairing of value and error as target and source.
    const std::vector<Case> cases = {
        {R(std::string("a")), R(std::string("b"))},
        {R(std::string("a")), R(Err(std::string("e")))},
        {R(Err(std::string("e"))), R(std::string("b"))},
        {R(Err(std::string("e"))), R(Err(std::string("f")))},
    };
    for (const auto& c : cases) {
        R copied = c.target;
        copied = c.source;
        R moved = c.target;
        // The move works on a copy, so c.source keeps its contents for the comparisons below.
        R source = c.source;
        moved = std::move(source);
        for (const R* r : {&copied, &moved}) {
            ASSERT_EQ(r->ok(), c.source.ok());
            if (c.source.ok()) EXPECT_EQ(r->value(), c.source.value());
            else EXPECT_EQ(r->error(), c.source.error());
        }
        // Going through a reference makes the next line a self-assignment, after which the Result
        // must still hold the same side.
        const R& self = copied;
        copied = self;
        EXPECT_EQ(copied.ok(), c.source.ok());
    }
}

TEST(Result, MoveOnlyErrorsAndValuesChangeSides) {
    using R = Result<std::unique_ptr<int>, std::unique_ptr<std::string>>;
    // A Result is copyable only if its types are; here both sides are move-only.
    static_assert(!std::is_copy_constructible_v<R> && !std::is_copy_assignable_v<R>);
    R r = std::make_unique<int>(1);
    // The old value has to be destroyed and an error of another type built in its place; line by
    // line the test then goes back to a value.
    r = R(Err(std::make_unique<std::string>("gone")));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(*r.error(), "gone");
    r = std::make_unique<int>(2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, 2);
    R taken = std::move(r);
    EXPECT_EQ(*taken.value(), 2);
}

TEST(Result, VoidSuccessAndFailure) {
    auto check = [](bool fine) -> Result<void, std::string> {
        if (!fine) return Err(std::string("broken"));
        // An empty brace list is the success of a Result without a value.
        return {};
    };
    EXPECT_TRUE(check(true).ok());
    auto failed = check(false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "broken");
}

// Each statement runs in a child process that must die, and the pattern is matched against its
// stderr. It is a regular expression, hence the escaped parentheses.
TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    Result<int, std::string> bad = Err(std::string("e"));
    EXPECT_DEATH((void)bad.value(), "value\\(\\) of a Result holding an error");
    Result<int, std::string> good = 1;
    EXPECT_DEATH((void)good.error(), "error\\(\\) of a Result holding a value");
}

}  // namespace
}  // namespace quorvale
