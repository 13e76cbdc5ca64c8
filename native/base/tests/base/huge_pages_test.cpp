// huge_pages_test.cpp: the advice about large blocks leaves their contents as they were.
#include "base/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvale {
namespace {

// A block whose front holds rows already and whose back is still empty, advised as the table load
// advises its room: from a point inside a page to a point inside another.
TEST(HugePages, AdviceKeepsWhatTheBlockHolds) {
    constexpr std::size_t kBytes = 6u << 20;
    std::vector<std::uint8_t> block(kBytes);
    constexpr std::size_t kFilled = (1u << 20) + 123;
    for (std::size_t i = 0; i < kFilled; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    prefer_huge_pages(block.data(), block.size());
    populate_pages(block.data() + kFilled, block.size() - kFilled - 77);
    populate_pages(block.data(), kFilled);
    for (std::size_t i = 0; i < kFilled; ++i) {
        ASSERT_EQ(block[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    }
    for (std::size_t i = kFilled; i < kBytes; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST(HugePages, BlocksTooSmallForAWholePageAreLeftAlone) {
    std::uint8_t bytes[100];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    prefer_huge_pages(bytes, sizeof bytes);
    populate_pages(bytes, sizeof bytes);
    populate_pages(bytes + 10, 0);
    for (std::size_t i = 0; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], i);
}

}  // namespace
}  // namespace quorvale
