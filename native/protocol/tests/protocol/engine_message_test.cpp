/*
 * Checks how the tagged union WsServerMsg is read, written and wrapped in a DaemonEvent. Messages
 * are read along two routes, from a parsed value and from buffered Content, which agree except on
 * numeric and repeated tags. One table, kVariants, drives the loops: its row number is the variant
 * index, and its name and member count build the expected errors. Sample messages come from
 * record_test::Sampler, and results are compared as written text. A new variant needs its row at
 * the matching position.
 */
#include "protocol/engine_message.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "daemon_event_samples.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::error_of;
using record_test::read_errors;
using record_test::written;

// Forms the tail of the unknown-variant messages, so the order and punctuation must match the
// reader's output exactly. The tags stand in the same order as in kVariants.
constexpr const char* kEngineMessageTags =
    "`taskProgress`, `tasksSnapshot`, `segmentProgress`, `segmentSplit`, `taskCdnEvent`, `taskMetaProbed`, "
    "`queuesChanged`, `taskQueueChanged`, `taskRouteChanged`, `queuePositionsChanged`, `queueOrderChanged`, "
    "`fileMissingChanged`, `priorityTaskChanged`, `hlsSelectionRequest`, `btSelectionRequest`, "
    "`resolveVariantRequest`, `pong`, `pluginAutoDisabled`, `duplicateTorrent`, `pluginHookActivity`, "
    "`pluginsChanged`, `groupsChanged`, `rssSourcesChanged`, `rssItemsChanged`, `rssFeedValidated`, "
    "`componentProgress`, `componentResult`, `linkIncomingPairing`, `linkDevicesChanged`, "
    "`webhookDeliveriesChanged`";

// The thirty variants in declaration order: tag, type name, member count.
struct VariantRow {
    const char* tag;
    // Appears in the message for an array that is too short, after `WsServerMsg::`.
    const char* type_name;
    // Counts the members without the tag; the written object has one more.
    std::size_t members;
};

// Row positions matter: a row's index is passed to the sampler and compared with the variant's
// index, so swapping two rows fails even though the total stays the same.
constexpr VariantRow kVariants[] = {
    {"taskProgress", "TaskProgress", 14},
    {"tasksSnapshot", "TasksSnapshot", 1},
    {"segmentProgress", "SegmentProgress", 4},
    {"segmentSplit", "SegmentSplit", 8},
    {"taskCdnEvent", "TaskCdnEvent", 10},
    {"taskMetaProbed", "TaskMetaProbed", 3},
    {"queuesChanged", "QueuesChanged", 1},
    {"taskQueueChanged", "TaskQueueChanged", 2},
    {"taskRouteChanged", "TaskRouteChanged", 2},
    {"queuePositionsChanged", "QueuePositionsChanged", 1},
    {"queueOrderChanged", "QueueOrderChanged", 2},
    {"fileMissingChanged", "FileMissingChanged", 1},
    {"priorityTaskChanged", "PriorityTaskChanged", 2},
    {"hlsSelectionRequest", "HlsSelectionRequest", 2},
    {"btSelectionRequest", "BtSelectionRequest", 2},
    {"resolveVariantRequest", "ResolveVariantRequest", 3},
    {"pong", "Pong", 0},
    {"pluginAutoDisabled", "PluginAutoDisabled", 2},
    {"duplicateTorrent", "DuplicateTorrent", 3},
    {"pluginHookActivity", "PluginHookActivity", 3},
    {"pluginsChanged", "PluginsChanged", 0},
    {"groupsChanged", "GroupsChanged", 1},
    {"rssSourcesChanged", "RssSourcesChanged", 1},
    {"rssItemsChanged", "RssItemsChanged", 3},
    {"rssFeedValidated", "RssFeedValidated", 5},
    {"componentProgress", "ComponentProgress", 3},
    {"componentResult", "ComponentResult", 3},
    {"linkIncomingPairing", "LinkIncomingPairing", 4},
    {"linkDevicesChanged", "LinkDevicesChanged", 0},
    {"webhookDeliveriesChanged", "WebhookDeliveriesChanged", 1},
};

// The reader's messages use the singular for one, as in "1 element", but "0 elements" for none.
std::string elements(std::size_t n) { return n == 1 ? "1 element" : std::to_string(n) + " elements"; }

// The positional form of a message written as an object: the tag, then its members' values in order.
json::array message_positional(const std::string& object_text) {
    // Held in a local so that the object being looped over stays alive.
    const json::value parsed = *json_text::parse_value(object_text);
    json::array array;
    // Relies on the object text having the tag first and the members in declaration order, as the
    // writer produces them.
    for (const auto& member : parsed.as_object()) array.push_back(member.value());
    return array;
}

std::string text_of(const json::value& value) {
    std::string out;
    json_writer::value(out, value);
    return out;
}

// In the object form the tag may stand anywhere, while in the array form it must be the first
// element. Lengths in the array errors leave the tag out: `["taskMetaProbed","t","f",5,6]` has
// five elements but is reported as length 4 against 3. Undeclared members are ignored in an
// object, yet an extra array element is an error even for pong.
TEST(WsServerMsg, UnionReadingRules) {
    const struct {
        const char* name;
        const char* json;
        std::string value_error;
        const char* content_error = nullptr;  // nullptr: as on the parsed value
    } cases[] = {
        {"type first", R"({"type":"taskMetaProbed","taskId":"t","fileName":"f","totalBytes":5})", ""},
        {"type last", R"({"taskId":"t","fileName":"f","totalBytes":5,"type":"taskMetaProbed"})", ""},
        {"type between", R"({"taskId":"t","type":"taskMetaProbed","fileName":"f","totalBytes":5})", ""},
        {"pong", R"({"type":"pong"})", ""},
        {"pong with members", R"({"x":1,"type":"pong","y":[{}]})", ""},
        {"pong alone in an array", R"(["pong"])", ""},
        {"pong with an element", R"(["pong",1])", "invalid length 1, expected 0 elements in sequence"},
        {"the type name for a tag", R"({"type":"TaskProgress"})",
         std::string("unknown variant `TaskProgress`, expected one of ") + kEngineMessageTags},
        {"tag as a number", R"({"type":5,"taskId":"t","fileName":"f","totalBytes":5})",
         "invalid type: integer `5`, expected variant identifier", ""},
        {"tag number beyond the variants", R"({"type":30})", "invalid type: integer `30`, expected variant identifier",
         "invalid value: integer `30`, expected variant index 0 <= i < 30"},
        {"tag as an object", R"({"type":{"pong":null}})",
         "invalid type: map, expected variant identifier"},
        {"no type", R"({"taskId":"t"})", "missing field `type`"},
        {"empty array", "[]", "missing field `type`"},
        {"array form", R"(["taskMetaProbed","t","f",5])", ""},
        {"array with a fifth element", R"(["taskMetaProbed","t","f",5,6])",
         "invalid length 4, expected 3 elements in sequence"},
        {"array one short", R"(["taskMetaProbed","t","f"])",
         "invalid length 2, expected struct variant WsServerMsg::TaskMetaProbed with 3 elements"},
        {"array with a numeric tag", R"([5,"t","f",5])", "invalid type: integer `5`, expected variant identifier", ""},
        {"a number", "5", "invalid type: integer `5`, expected internally tagged enum WsServerMsg"},
        {"a string", R"("pong")", R"(invalid type: string "pong", expected internally tagged enum WsServerMsg)"},
        {"null", "null", "invalid type: null, expected internally tagged enum WsServerMsg"},
    };
    // Numeric tags are where the two routes part. The parsed value refuses them, while Content
    // takes them as an index: 5 selects taskMetaProbed, and 30 is just past the last index, 29.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto errors = read_errors<WsServerMsg>(c.json);
        EXPECT_EQ(errors.value, c.value_error);
        // The test is for a null pointer, not for an empty string. An empty content_error means
        // that this route succeeds although the other one fails.
        EXPECT_EQ(errors.content, c.content_error ? std::string(c.content_error) : c.value_error);
    }
}

// The two tags name different variants, so the result shows which one won. A parsed object holds a
// key only once and keeps the later value, so the read succeeds as taskMetaProbed, and the
// duplicate can no longer be noticed there.
TEST(WsServerMsg, ARepeatedTypeKeepsItsLastValueOnTheParsedValue) {
    const char* text = R"({"type":"pong","taskId":"t","fileName":"f","totalBytes":1,"type":"taskMetaProbed"})";
    auto read = WsServerMsg::from_value(*json_text::parse_value(text));
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_TRUE(std::holds_alternative<WsServerMsg::TaskMetaProbed>(read->message));
    // Buffered content made from the text itself still sees both.
    EXPECT_EQ(error_of(WsServerMsg::from_content(*Content::parse(text))), "duplicate field `type`");
}

TEST(WsServerMsg, TextsIntegersAndBooleansAreWrittenCompactly) {
    WsServerMsg message{WsServerMsg::ComponentResult{"a\x01/\xc3\xa9\"\\\x7f", false, "\b\t\n\f\r\x1f"}};
    EXPECT_EQ(written(message),
              "{\"type\":\"componentResult\",\"component\":\"a\\u0001/\xc3\xa9\\\"\\\\\x7f\",\"ok\":false,"
              "\"message\":\"\\b\\t\\n\\f\\r\\u001f\"}");
    // Negative and zero counts are written as plain integers and are not left out.
    WsServerMsg progress{WsServerMsg::ComponentProgress{"ffmpeg", -5, 0}};
    EXPECT_EQ(written(progress), R"({"type":"componentProgress","component":"ffmpeg","downloadedBytes":-5,"totalBytes":0})");
    EXPECT_EQ(written(WsServerMsg{WsServerMsg::Pong{}}), R"({"type":"pong"})");
    EXPECT_EQ(progress.tag(), "componentProgress");
}

// Ties three things to one index: the lookup by name, the kTags array and the table above. The
// match is case-sensitive, so the type name `Pong` is not accepted for `pong`.
TEST(WsServerMsg, TagsMapToTheirIndex) {
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
        SCOPED_TRACE(kVariants[i].tag);
        auto index = WsServerMsg::variant_from_str(kVariants[i].tag);
        ASSERT_TRUE(index.ok());
        EXPECT_EQ(*index, i);
        EXPECT_EQ(WsServerMsg::kTags[i], kVariants[i].tag);
    }
    EXPECT_EQ(error_of(WsServerMsg::variant_from_str("Pong")),
              std::string("unknown variant `Pong`, expected one of ") + kEngineMessageTags);
}

// Every variant, generated member by member: written with the tag first, read back with the tag
// first and last, alone and as the payload of a daemon event with either of its members first.
TEST(WsServerMsg, EveryVariantRoundTripsWithTheTagAnywhere) {
    // Stops the build when the variant gains or loses an alternative without a matching row. It
    // checks the number only; the order is checked at run time below.
    static_assert(std::variant_size_v<decltype(WsServerMsg::message)> == std::size(kVariants));
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
        SCOPED_TRACE(kVariants[i].tag);
        // The argument differs by row and by test: row 3 gets 103 here, and 203 and 303 in the two
        // tests that follow.
        record_test::Sampler sampler(static_cast<int>(i) + 100);
        const WsServerMsg message = sampler.engine_message(i);
        // Makes sure that the sample really is the variant of this row before its member count is
        // compared.
        ASSERT_EQ(message.message.index(), i);
        const std::string text = written(message);
        EXPECT_EQ(json_text::parse_value(text)->as_object().size(), kVariants[i].members + 1);
        // Guards the helper: if it left the tag in front, the second order would repeat the first.
        // A message without members has only the tag, so moving it changes nothing and the check
        // would fail.
        if (kVariants[i].members > 0) {
            EXPECT_NE(record_test::with_member_last(text, "type"), text);
        }
        record_test::expect_round_trip_both_orders(message, "type");
        // Wraps the same message in an event, whose own `type` is then the one moved.
        record_test::expect_round_trip_both_orders(DaemonEvent{message}, "type");
    }
}

// The array form of every variant: the tag, then the members by position.
TEST(WsServerMsg, EveryVariantReadsItsPositionalForm) {
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
        const VariantRow& row = kVariants[i];
        SCOPED_TRACE(row.tag);
        record_test::Sampler sampler(static_cast<int>(i) + 200);
        const WsServerMsg message = sampler.engine_message(i);
        const std::string object_text = written(message);
        json::array array = message_positional(object_text);

        // The same array goes through both routes, once as a value tree and once as text parsed
        // into Content.
        auto by_value = WsServerMsg::from_value(array);
        auto by_content = WsServerMsg::from_content(*Content::parse(text_of(array)));
        ASSERT_EQ(error_of(by_value), "");
        ASSERT_EQ(error_of(by_content), "");
        // Writing produces the object form whichever form was read, so the original text serves as
        // the expected result.
        EXPECT_EQ(written(*by_value), object_text);
        EXPECT_EQ(written(*by_content), object_text);
        // The array form must also be accepted as the `data` of an engine event.
        const std::string event_text = R"({"type":"engine","data":)" + text_of(array) + "}";
        auto event = DaemonEvent::from_value(*json_text::parse_value(event_text));
        ASSERT_EQ(error_of(event), "");
        EXPECT_EQ(written(*event), R"({"type":"engine","data":)" + object_text + "}");

        json::array longer = array;
        // One null too many. The count is checked against the variant's size, so with three
        // members the message reads "invalid length 4, expected 3 elements in sequence".
        longer.emplace_back(nullptr);
        const std::string too_many =
            "invalid length " + std::to_string(row.members + 1) + ", expected " + elements(row.members) + " in sequence";
        EXPECT_EQ(read_errors<WsServerMsg>(text_of(longer)).value, too_many);
        EXPECT_EQ(read_errors<WsServerMsg>(text_of(longer)).content, too_many);

        // Without members the array is just the tag, and removing the last element would remove
        // that and cause a different error.
        if (row.members == 0) continue;
        json::array shorter = array;
        shorter.pop_back();
        // The shortened array has lost its last member but kept the tag. For taskMetaProbed this
        // gives "invalid length 2, expected struct variant WsServerMsg::TaskMetaProbed with 3
        // elements".
        const std::string too_few = "invalid length " + std::to_string(row.members - 1) +
                                    ", expected struct variant WsServerMsg::" + row.type_name + " with " +
                                    elements(row.members);
        EXPECT_EQ(read_errors<WsServerMsg>(text_of(shorter)).value, too_few);
        EXPECT_EQ(read_errors<WsServerMsg>(text_of(shorter)).content, too_few);
    }
}

// Members of the object form that the variant does not declare are skipped and not written back.
TEST(WsServerMsg, UndeclaredMembersAreDropped) {
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
        SCOPED_TRACE(kVariants[i].tag);
        record_test::Sampler sampler(static_cast<int>(i) + 300);
        const WsServerMsg message = sampler.engine_message(i);
        const std::string text = written(message);
        json::object extended = json_text::parse_value(text)->as_object();
        // emplace leaves an existing key untouched, so a variant that does declare `requestId`
        // keeps its sampled value and the comparison still holds.
        extended.emplace("requestId", "r");
        extended.emplace("undeclared", json::array{1, "x", nullptr});
        auto read = WsServerMsg::from_value(extended);
        ASSERT_EQ(error_of(read), "");
        // Equality with the text from before the additions shows both that the extra members were
        // dropped and that the declared ones were not disturbed.
        EXPECT_EQ(written(*read), text);
    }
}

}  // namespace
}  // namespace quorvale::protocol
