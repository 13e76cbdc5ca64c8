#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace quorvale {
namespace {

TEST(Uuid, HasTheVersionFourFormInBothSpellings) {
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::new_v4();
        const std::string text = id.hyphenated();
        ASSERT_TRUE(std::regex_match(text, hyphenated)) << text;
        ASSERT_TRUE(std::regex_match(id.simple(), simple)) << id.simple();
        std::string without_hyphens = text;
        std::erase(without_hyphens, '-');
        EXPECT_EQ(without_hyphens, id.simple());
    }
}

TEST(Uuid, DoesNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Uuid::new_v4().simple()).second);
}

TEST(RandomBytes, FillsBuffersToTheirLastByte) {
    // The kernel answers a request past 32 MiB in parts: the tail must be filled as well. Sixteen
    // zero bytes from a working generator are as good as impossible.
    for (const std::size_t size : {std::size_t{16}, std::size_t{257}, std::size_t{1} << 16, (std::size_t{32} << 20) + 4096}) {
        std::vector<std::uint8_t> buffer(size, 0);
        random_bytes(buffer);
        EXPECT_FALSE(std::all_of(buffer.end() - 16, buffer.end(), [](std::uint8_t b) { return b == 0; })) << size;
        EXPECT_FALSE(std::all_of(buffer.begin(), buffer.begin() + 16, [](std::uint8_t b) { return b == 0; })) << size;
    }
}

}  // namespace
}  // namespace quorvale
