#include "base/random.hpp"

#include <gtest/gtest.h>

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

TEST(RandomBytes, FillsLargeBuffersCompletely) {
    std::vector<std::uint8_t> buffer(1 << 16, 0);
    random_bytes(buffer);
    // 64 KiB of zeros from a working generator is as good as impossible.
    EXPECT_NE(std::count(buffer.begin(), buffer.end(), 0), static_cast<long>(buffer.size()));
}

}  // namespace
}  // namespace quorvale
