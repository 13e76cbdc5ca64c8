/*
 * Checks the lenient reading of a batch of downloads, in which an item that does not read is
 * dropped and the others survive. `valid_items` collects the survivors from a parsed array or from
 * a `Content`, and `deserialize` hands them out one at a time through an iterator. The last test
 * fixes the position that each tested member name maps to.
 */
#include "protocol/api_bodies.hpp"

#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol::download_request {
namespace {

// The urls are enough to show which items survived and in what order. The text must be a
// well-formed array, because the parse result is used unchecked.
std::vector<std::string> urls_of(const char* items_json) {
    std::vector<std::string> urls;
    for (const auto& item : valid_items(json_text::parse_value(items_json)->as_array())) urls.push_back(item.url);
    return urls;
}

// One wrong member drops its whole item. A null `filename` is wrong, though null is fine for the
// optional members, and unfamiliar members are ignored. An array item may hold up to 11 elements,
// so the one with 12 goes.
TEST(DownloadItems, InvalidItemsArePassedOver) {
    const struct {
        const char* name;
        const char* items;
        std::vector<std::string> urls;
    } cases[] = {
        {"the four items of a batch", R"([{"url":"a"},5,{"filename":"f"},{"url":"d","fileSize":-1}])", {"a", "d"}},
        {"null filename", R"([{"url":"a","filename":null},{"url":"b"}])", {"b"}},
        {"null optional members", R"([{"url":"a","mimeType":null,"headers":null,"body":null,"fileSize":null}])", {"a"}},
        {"extra member", R"([{"url":"a","extra":{"x":1}}])", {"a"}},
        {"url given twice collapses in a parsed value", R"([{"url":"a","url":"b"}])", {"b"}},
        {"array item", R"([["a"],["b","f","/d","r","c",{"k":"v"},1,"m","GET",null,"au"]])", {"a", "b"}},
        {"array item too long", R"([["a","f","/d","r","c",null,1,"m","GET",null,"au",0]])", {}},
        {"headers must hold texts", R"([{"url":"a","headers":{"k":1}},{"url":"b","headers":{"k":"v"}}])", {"b"}},
        {"file size beyond i64", R"([{"url":"a","fileSize":9223372036854775808},{"url":"b","fileSize":-9223372036854775808}])", {"b"}},
        {"fractional file size", R"([{"url":"a","fileSize":1.5}])", {}},
        {"bad body", R"([{"url":"a","body":{"kind":"zip"}},{"url":"b","body":{"kind":"urlencoded","raw":"x=1"}}])", {"b"}},
        {"empty batch", "[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(urls_of(c.items), c.urls);
    }
}

TEST(DownloadItems, IteratorResumesAfterTheYieldedItem) {
    // Held as a local copy because the iterators below point into it across several calls.
    const json::array items = json_text::parse_value(R"([1,{"url":"a"},{},{"url":"b","mimeType":"text/plain"}])")->as_array();
    auto next = items.begin();
    auto first = deserialize(next, items.end());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->url, "a");
    // The iterator moves past the yielded item: the 1 at index 0 is skipped, index 1 is yielded,
    // and 2 is next.
    EXPECT_EQ(next - items.begin(), 2);
    auto second = deserialize(next, items.end());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->mime_type, std::optional<std::string>("text/plain"));
    EXPECT_FALSE(second->file_size.has_value());
    EXPECT_EQ(second->filename, "");
    EXPECT_FALSE(deserialize(next, items.end()).has_value());
    // Asking again at the end is allowed and still gives nothing.
    EXPECT_FALSE(deserialize(next, items.end()).has_value());
}

// `Content` keeps repeated members, so an item with two urls is dropped here, whereas a parsed
// value keeps the last one.
TEST(DownloadItems, RepeatedMemberIsSeenInContent) {
    const auto items = valid_items(*Content::parse(R"([{"url":"a","url":"b"},{"url":"c","extra":[{"url":1}]},7])"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].url, "c");
    EXPECT_TRUE(valid_items(*Content::parse(R"({"url":"a"})")).empty());
}

// The numbers match the order of an array item, from `url` at 0 to `audioUrl` at 10. Names match
// by exact case.
TEST(DownloadItems, MemberPositions) {
    EXPECT_EQ(headers_and_cookies("url"), 0u);
    EXPECT_EQ(headers_and_cookies("filename"), 1u);
    EXPECT_EQ(headers_and_cookies("cookies"), 4u);
    EXPECT_EQ(headers_and_cookies("headers"), 5u);
    EXPECT_EQ(headers_and_cookies("audioUrl"), 10u);
    EXPECT_EQ(headers_and_cookies("fileName"), kSkippedMember);
    EXPECT_EQ(headers_and_cookies(""), kSkippedMember);
}

}  // namespace
}  // namespace quorvale::protocol::download_request
