// ready_choice_test.cpp: the choice among ready inputs lands only on ready ones and, drawn
// often, on each of them.
#include "async/ready_choice.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace quorvale::async {
namespace {

TEST(ReadyChoice, OnlyReadyInputsAndEachOfThemInTurn) {
    std::minstd_rand random(7);
    const std::array<bool, 5> ready = {false, true, false, true, true};
    std::set<std::size_t> chosen;
    for (int i = 0; i < 200; ++i) {
        const std::size_t at = pick_ready(ready, random);
        ASSERT_TRUE(ready[at]) << at;
        chosen.insert(at);
    }
    EXPECT_EQ(chosen, (std::set<std::size_t>{1, 3, 4}));
    for (std::size_t only = 0; only < 4; ++only) {
        std::array<bool, 4> single{};
        single[only] = true;
        EXPECT_EQ(pick_ready(single, random), only);
    }
}

}  // namespace
}  // namespace quorvale::async
