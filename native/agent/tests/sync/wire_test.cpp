// Reading a pull answer: its items in order, each element that does not read as an item left out,
// alike whether the answer arrives parsed or as text.
#include "sync/wire.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quorvale::agent::sync {
namespace {

namespace json = boost::json;

constexpr const char* kWirePullAnswer = R"({
    "revision": 42, "resync": true,
    "items": [
        {"key": "general.locale", "value": "de", "version": 7, "deviceId": "other", "editedAt": 1760000000000},
        {"key": "bt.enabled", "version": "seven"},
        17,
        {"key": "appearance.custom_themes.ocean", "value": "{\"name\":\"Ocean\"}", "deleted": true, "version": 9},
        {"value": 1, "version": 1}
    ]
})";

void wire_expect_read(const PullResult& pull) {
    EXPECT_EQ(pull.revision, 42u);
    EXPECT_TRUE(pull.resync);
    ASSERT_EQ(pull.items.size(), 5u);
    const auto items = decode_items(pull.items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].key, "general.locale");
    EXPECT_EQ(items[0].value, json::value("de"));
    EXPECT_FALSE(items[0].deleted);
    EXPECT_EQ(items[0].version, 7u);
    EXPECT_EQ(items[0].device_id, "other");
    EXPECT_EQ(items[0].edited_at, std::optional<std::uint64_t>(1760000000000));
    EXPECT_EQ(items[1].key, "appearance.custom_themes.ocean");
    EXPECT_EQ(items[1].value, json::value("{\"name\":\"Ocean\"}"));
    EXPECT_TRUE(items[1].deleted);
    EXPECT_EQ(items[1].version, 9u);
    EXPECT_EQ(items[1].device_id, "");
    EXPECT_EQ(items[1].edited_at, std::nullopt);
    // The elements left out are kept as they came, with the reason.
    EXPECT_FALSE(pull.items[1].item.has_value());
    EXPECT_EQ(pull.items[1].element, json::parse(R"({"key": "bt.enabled", "version": "seven"})"));
    EXPECT_FALSE(pull.items[1].error.empty());
    EXPECT_EQ(pull.items[2].element, json::value(17));
    EXPECT_FALSE(pull.items[4].error.empty());
}

TEST(SyncWire, PulledItemsFromAParsedAnswer) {
    const auto pull = PullResult::from_value(json::parse(kWirePullAnswer));
    ASSERT_TRUE(pull) << pull.error().display();
    wire_expect_read(pull.value());
}

TEST(SyncWire, PulledItemsFromAnswerText) {
    const auto pull = PullResult::from_json(kWirePullAnswer);
    ASSERT_TRUE(pull) << pull.error().display();
    wire_expect_read(pull.value());
}

TEST(SyncWire, ElementErrorsMatchTheItemReader) {
    const auto pull = PullResult::from_value(json::parse(kWirePullAnswer));
    ASSERT_TRUE(pull);
    for (const auto& pulled : pull->items) {
        if (pulled.item) continue;
        const auto direct = SyncItem::from_value(pulled.element);
        ASSERT_FALSE(direct);
        EXPECT_EQ(pulled.error, direct.error().display());
    }
}

TEST(SyncWire, AnswerWithoutItemsOrWithItemsNotAListFails) {
    const auto empty = PullResult::from_value(json::parse(R"({"revision": 3})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(PullResult::from_value(json::parse(R"({"revision": 3, "items": {}})")));
    EXPECT_FALSE(PullResult::from_json(R"({"revision": 3, "items": 5})"));
}

}  // namespace
}  // namespace quorvale::agent::sync
