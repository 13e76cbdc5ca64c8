// Reading a pull answer: its items in order, each element that does not read as an item left out,
// alike whether the answer arrives parsed or as text.
#include "sync/wire.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"

namespace quorvale::agent::sync {
namespace {

namespace json = boost::json;

// Feeds one sample pull answer through both readers and holds the results to the same checks, then
// covers repeated members, push answers and wrong item lists. A PullResult keeps an entry for each
// element, either an item or the element with its error; decode_items then drops the failed ones
// and logs a warning for a malformed item. Push conflicts are filtered in the same way, so a bad
// conflict does not fail the answer.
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
    // All five elements are kept, the three bad ones too; the filtering down to two items happens
    // in decode_items. Both size checks are fatal because the indexes below rely on them.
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
    // The value is JSON text inside a string and stays a string; it is not parsed a second time.
    EXPECT_EQ(items[1].value, json::value("{\"name\":\"Ocean\"}"));
    EXPECT_TRUE(items[1].deleted);
    EXPECT_EQ(items[1].version, 9u);
    // Absent members get defaults: deviceId an empty string, editedAt no value.
    EXPECT_EQ(items[1].device_id, "");
    EXPECT_EQ(items[1].edited_at, std::nullopt);
    // The elements left out are kept as they came, with the reason.
    EXPECT_FALSE(pull.items[1].item.has_value());
    EXPECT_EQ(pull.items[1].element.to_value(), json::parse(R"({"key": "bt.enabled", "version": "seven"})"));
    EXPECT_FALSE(pull.items[1].error.empty());
    EXPECT_EQ(pull.items[2].element.to_value(), json::value(17));
    // The last element has no key, which is enough to reject it.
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
        // Leaves elements 1, 2 and 4; read on their own they have to fail with the same message.
        if (pulled.item) continue;
        const auto direct = SyncItem::from_value(pulled.element.to_value());
        ASSERT_FALSE(direct);
        EXPECT_EQ(pulled.error, direct.error().display());
    }
}

// Read from the answer's text, an item that names a member twice is malformed: it is logged with
// every pair it holds and skipped, never applied with its last value. A push answer's conflicts
// are read the same way.
TEST(SyncWire, AnItemWithARepeatedMemberIsSkippedAsMalformed) {
    // A boost::json object holds unique keys, so the repeat can be seen only while the answer is
    // still text; both readers are therefore given strings here.
    const std::string repeated = R"({"key":"general.locale","value":"de","version":7,"value":"fr"})";
    const std::string fine = R"({"key":"bt.enabled","value":true,"version":3})";
    // Has to be alive before decode_items runs, so that the warning is captured.
    log::ScopedCapture logs;
    const auto pull = PullResult::from_json(R"({"revision":5,"items":[)" + repeated + "," + fine + "]}");
    ASSERT_TRUE(pull) << pull.error().display();
    const auto items = decode_items(pull->items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].key, "bt.enabled");
    ASSERT_EQ(logs.count("skipping malformed sync item"), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::warn);
    EXPECT_EQ(logs.records()[0].field("error"), "duplicate field `value`");
    // The logged item is the raw text with both values, de and fr.
    EXPECT_EQ(logs.records()[0].field("item"), repeated);

    const auto pushed = read_push_answer(R"({"revision":8,"conflicts":[)" + repeated + "," + fine + "]}");
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->revision, 8u);
    ASSERT_EQ(pushed->conflicts.size(), 1u);
    EXPECT_EQ(pushed->conflicts[0].key, "bt.enabled");
    // The capture spans both reads: one warning from the pull and one from the push.
    EXPECT_EQ(logs.count("skipping malformed sync item"), 2u);
}

TEST(SyncWire, PushAnswerNeedsARevisionAndReadsConflictsOnlyFromAList) {
    // Conflicts that are not a list count as none, and in the list with 17 the number is skipped,
    // leaving 1. The revision has to be a non-negative integer; an array or empty text as the
    // whole answer fails with the same message as a missing revision.
    const struct {
        const char* text;
        std::optional<std::uint64_t> revision;  // none: "sync push returned no revision"
        std::size_t conflicts;
    } rows[] = {
        {R"({"revision":4})", 4, 0},
        {R"({"revision":4,"conflicts":{}})", 4, 0},
        {R"({"revision":4,"conflicts":[17,{"key":"k","version":1}]})", 4, 1},
        {R"({"revision":"4"})", std::nullopt, 0},
        {R"({"revision":-1})", std::nullopt, 0},
        {R"({"revision":1.5})", std::nullopt, 0},
        {R"({"conflicts":[]})", std::nullopt, 0},
        {"[4]", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto read = read_push_answer(row.text);
        if (!row.revision) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), "sync push returned no revision");
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->revision, *row.revision);
        EXPECT_EQ(read->conflicts.size(), row.conflicts);
    }
}

// A missing list reads as an empty one, but items of the wrong type fail the whole answer, unlike
// the conflicts of a push answer.
TEST(SyncWire, AnswerWithoutItemsOrWithItemsNotAListFails) {
    const auto empty = PullResult::from_value(json::parse(R"({"revision": 3})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(PullResult::from_value(json::parse(R"({"revision": 3, "items": {}})")));
    EXPECT_FALSE(PullResult::from_json(R"({"revision": 3, "items": 5})"));
}

}  // namespace
}  // namespace quorvale::agent::sync
