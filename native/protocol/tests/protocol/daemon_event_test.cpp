/*
 * Tests how a DaemonEvent is read from JSON and written back, including the exact error texts.
 * Tables of input and expected error go through expect_errors, which reads each input as a parsed
 * value and as buffered content, since the two paths differ in a few places. Further tests compare
 * the written form of events that were read or built in code. The round-trip test uses the
 * generated samples to cover each variant with the tag first and last. The tag list, the variant
 * indexes and the payload order have to stay in step for all of this to hold.
 */
#include "protocol/daemon_event.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "daemon_event_samples.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::error_of;
using record_test::read_errors;
using record_test::written_text;

// The tags stand in variant order, because the error text lists them that way:
// `taskRuntimeChanged` is index 0, `taskDeleted` 7, `webhooksCleared` 16 and `pluginToast` 23. A
// new or moved variant has to change this list as well as the numeric indexes used further down.
constexpr const char* kAllTags =
    "`taskRuntimeChanged`, `taskActivityAdded`, `snapshotReplaced`, `tablesReloading`, `engine`, `taskChanged`, "
    "`tasksChanged`, `taskDeleted`, `tasksDeleted`, `queuesChanged`, `groupsChanged`, `configChanged`, "
    "`rssChanged`, `pluginsChanged`, `componentsChanged`, `webhooksChanged`, `webhooksCleared`, "
    "`runtimeStatsChanged`, `selectionPending`, `selectionResolved`, `taskNotice`, `pluginViewFrame`, "
    "`pluginViewClosed`, `pluginToast`";

// Builds the full error for an unrecognised tag, so that rows name just the offending tag. The tag
// is quoted exactly as it came in, with its case kept.
std::string unknown(const char* tag) {
    return std::string("unknown variant `") + tag + "`, expected one of " + kAllTags;
}

// One row: the error text on the parsed-value path, and on the buffered-content path where it
// differs (nullptr: the same text).
struct ErrorCase {
    // Shown in the failure trace, since the rows share one assertion site.
    const char* name;
    std::string json;
    // Empty means that the input is expected to read without error.
    std::string value_error;
    // A null pointer and an empty string differ here: null repeats value_error, while "" says that
    // the buffered path succeeds although the parsed value fails. The row "tag as a number" relies
    // on this.
    const char* content_error = nullptr;
};

// Reads one row on both paths and compares each error on its own. The checks are EXPECTs, so a
// mismatch on one path does not hide the other, and the caller's loop goes on to the next row.
void expect_errors(const ErrorCase& c) {
    SCOPED_TRACE(c.name);
    const auto errors = read_errors<DaemonEvent>(c.json);
    EXPECT_EQ(errors.value, c.value_error);
    EXPECT_EQ(errors.content, c.content_error ? std::string(c.content_error) : c.value_error);
}

// Covers the outer shape alone: the tag, the data member and the array form. The tag may follow
// the data, and unrelated members are ignored. A unit variant accepts missing or null data in an
// object, yet its array form still needs both elements, so ["webhooksCleared"] fails with length
// 1.
TEST(DaemonEvent, UnionReadingRules) {
    // The paths part ways on a numeric tag. Buffered content takes 7 as a variant index, which is
    // taskDeleted, and so reads the event; a parsed value refuses any of the numbers tried. With
    // 24, one past the last index 23, both fail, but with different texts. An array of three
    // elements also fails on both with its own wording on each.
    const ErrorCase cases[] = {
        {"type before data", R"({"type":"taskDeleted","data":{"taskId":"t1"}})", ""},
        {"data before type", R"({"data":{"taskId":"t1"},"type":"taskDeleted"})", ""},
        {"members beside type and data", R"({"seq":1,"type":"taskDeleted","note":[1],"data":{"taskId":"t1"},"x":{}})", ""},
        {"unit variant without data", R"({"type":"webhooksCleared"})", ""},
        {"unit variant with null", R"({"type":"webhooksCleared","data":null})", ""},
        {"unit variant with null first", R"({"data":null,"type":"webhooksCleared"})", ""},
        {"unit variant with an object", R"({"type":"webhooksCleared","data":{}})",
         "invalid type: map, expected unit variant DaemonEvent::WebhooksCleared"},
        {"unit variant with a number first", R"({"data":0,"type":"webhooksCleared"})",
         "invalid type: integer `0`, expected unit variant DaemonEvent::WebhooksCleared"},
        {"value variant without data", R"({"type":"taskChanged"})", "missing field `data`"},
        {"struct variant without data", R"({"type":"tablesReloading"})", "missing field `data`"},
        {"data alone", R"({"data":{"taskId":"t1"}})", "missing field `type`"},
        {"neither member", R"({"kind":"taskDeleted"})", "missing field `type`"},
        {"empty object", "{}", "missing field `type`"},
        {"tag in another case", R"({"type":"TaskChanged","data":{}})", unknown("TaskChanged")},
        {"tag in another case, data first", R"({"data":{},"type":"taskchanged"})", unknown("taskchanged")},
        {"tag as a one-member object", R"({"type":{"taskDeleted":null},"data":{"taskId":"t1"}})", ""},
        {"tag object of two members", R"({"type":{"taskDeleted":null,"x":null},"data":{"taskId":"t1"}})",
         "invalid value: map, expected map with a single key"},
        {"tag object with a value", R"({"type":{"taskDeleted":1},"data":{"taskId":"t1"}})",
         "invalid type: integer `1`, expected unit variant"},
        {"tag object naming no variant", R"({"type":{"gone":null},"data":{}})", unknown("gone")},
        {"tag as a number", R"({"type":7,"data":{"taskId":"t1"}})", "invalid type: integer `7`, expected variant identifier",
         ""},
        {"tag number beyond the variants", R"({"type":24,"data":{}})",
         "invalid type: integer `24`, expected variant identifier",
         "invalid value: integer `24`, expected variant index 0 <= i < 24"},
        {"tag as a boolean", R"({"type":true,"data":{}})", "invalid type: boolean `true`, expected variant identifier"},
        {"array form", R"(["taskDeleted",{"taskId":"t1"}])", ""},
        {"array of the unit variant", R"(["webhooksCleared",null])", ""},
        {"array of one element", R"(["taskDeleted"])", "invalid length 1, expected adjacently tagged enum DaemonEvent"},
        {"array of one unit element", R"(["webhooksCleared"])",
         "invalid length 1, expected adjacently tagged enum DaemonEvent"},
        {"empty array", "[]", "invalid length 0, expected adjacently tagged enum DaemonEvent"},
        {"array of three", R"(["taskDeleted",{"taskId":"t1"},null])", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        {"a string", R"("taskDeleted")", R"(invalid type: string "taskDeleted", expected adjacently tagged enum DaemonEvent)"},
        {"null", "null", "invalid type: null, expected adjacently tagged enum DaemonEvent"},
    };
    for (const auto& c : cases) expect_errors(c);
}

// Variants with members of their own take their data as an object only: ["t1"] is refused for
// taskDeleted, although the records carried by other variants can be given as arrays. The tag's
// position makes no difference to that error.
TEST(DaemonEvent, StructVariantPayloads) {
    // The two reload counts are optional, so a missing member and a null one both read. A value
    // that is present must still fit u64: -1 is an invalid value, 1.5 an invalid type, and
    // 18446744073709551615, the largest u64, is accepted.
    const ErrorCase cases[] = {
        {"task deleted without its id", R"({"type":"taskDeleted","data":{}})", "missing field `taskId`"},
        {"task deleted as an array", R"({"type":"taskDeleted","data":["t1"]})",
         "invalid type: sequence, expected struct variant DaemonEvent::TaskDeleted"},
        {"task deleted as an array, data first", R"({"data":["t1"],"type":"taskDeleted"})",
         "invalid type: sequence, expected struct variant DaemonEvent::TaskDeleted"},
        {"task deleted with a numeric id", R"({"type":"taskDeleted","data":{"taskId":5}})",
         "invalid type: integer `5`, expected a string"},
        {"reload with null", R"({"type":"tablesReloading","data":null})",
         "invalid type: null, expected struct variant DaemonEvent::TablesReloading"},
        {"reload of nothing", R"({"type":"tablesReloading","data":{}})", ""},
        {"reload with null tasks", R"({"type":"tablesReloading","data":{"tasks":null,"queue":5}})", ""},
        {"reload of -1 tasks", R"({"type":"tablesReloading","data":{"tasks":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {"reload of 1.5 tasks", R"({"type":"tablesReloading","data":{"queue":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {"reload of the largest count", R"({"type":"tablesReloading","data":{"tasks":18446744073709551615}})", ""},
        {"tasks deleted without ids", R"({"type":"tasksDeleted","data":{}})", "missing field `taskIds`"},
        {"tasks deleted with null ids", R"({"type":"tasksDeleted","data":{"taskIds":null}})",
         "invalid type: null, expected a sequence"},
        {"tasks deleted with a numeric id", R"({"type":"tasksDeleted","data":{"taskIds":["a",1]}})",
         "invalid type: integer `1`, expected a string"},
        {"rss changed without revision", R"({"type":"rssChanged","data":{"sourceId":"s"}})",
         "missing field `itemRevision`"},
        {"rss changed with a negative revision", R"({"type":"rssChanged","data":{"sourceId":"s","itemRevision":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {"selection resolved with a numeric id", R"({"type":"selectionResolved","data":{"requestId":7}})",
         "invalid type: integer `7`, expected a string"},
        {"view closed without reason", R"({"type":"pluginViewClosed","data":{"session":"s"}})",
         "missing field `reason`"},
        {"toast without text", R"({"type":"pluginToast","data":{"identity":"p","level":"whatever"}})",
         "missing field `text`"},
        {"toast as an array", R"({"type":"pluginToast","data":["p","info","hi"]})",
         "invalid type: sequence, expected struct variant DaemonEvent::PluginToast"},
    };
    for (const auto& c : cases) expect_errors(c);
}

// Here the data is handed to the payload's own reader, so the errors name the inner type, such as
// TaskDto or WsServerMsg, and not a DaemonEvent variant. Nested errors come through as they are,
// without the path to the element that failed.
TEST(DaemonEvent, ValuePayloadsAreReadByTheirRecords) {
    // The length in these errors is not a plain count of the input: ["t",1] has two elements but
    // reports 3 for TaskRuntimeDto, and an empty snapshot reports 4. Changing which members may be
    // left out can therefore change these numbers. A choice of two variants is worded with "or",
    // unlike the long tag list with "one of".
    const ErrorCase cases[] = {
        {"task list given as an object", R"({"type":"tasksChanged","data":{}})", "invalid type: map, expected a sequence"},
        {"task list element of the wrong kind", R"({"type":"tasksChanged","data":[5]})",
         "invalid type: integer `5`, expected struct TaskDto"},
        {"queue list element of the wrong kind", R"({"type":"queuesChanged","data":["q"]})",
         R"(invalid type: string "q", expected struct QueueDto)"},
        {"config without revision", R"({"type":"configChanged","data":{"values":{}}})", "missing field `revision`"},
        {"unknown component", R"({"type":"componentsChanged","data":[{"component":"vlc","status":{}}]})",
         "unknown variant `vlc`, expected `ffmpeg` or `ytdlp`"},
        {"empty snapshot sequence", R"({"type":"snapshotReplaced","data":[]})",
         "invalid length 4, expected struct DaemonSnapshot with 16 elements"},
        {"runtime statistics without members", R"({"type":"runtimeStatsChanged","data":{}})",
         "missing field `activeTasks`"},
        {"empty selection sequence", R"({"type":"selectionPending","data":[]})",
         "invalid length 0, expected struct SelectionRequestDto with 5 elements"},
        {"engine message of the wrong kind", R"({"type":"engine","data":5})",
         "invalid type: integer `5`, expected internally tagged enum WsServerMsg"},
        {"engine message without its type", R"({"type":"engine","data":{"taskId":"t"}})", "missing field `type`"},
        {"engine message with its type last",
         R"({"type":"engine","data":{"taskId":"t","fileName":"f","totalBytes":1,"type":"taskMetaProbed"}})", ""},
        {"runtime sample with -1 transfers",
         R"({"type":"taskRuntimeChanged","data":{"taskId":"t","sampledAtMs":1,"activeTransfers":-1,"totalBytes":0,"segments":[]}})",
         "invalid value: integer `-1`, expected u32"},
        {"runtime sample with segments as an object",
         R"({"type":"taskRuntimeChanged","data":{"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":{}}})",
         "invalid type: map, expected a sequence"},
        {"runtime sample of two elements", R"({"type":"taskRuntimeChanged","data":["t",1]})",
         "invalid length 3, expected struct TaskRuntimeDto with 9 elements"},
        {"runtime segment of four elements",
         R"({"type":"taskRuntimeChanged","data":{"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[[0,0,9,4]]}})",
         "invalid length 4, expected struct TaskSegmentDto with 5 elements"},
        {"runtime segment active as text",
         R"({"type":"taskRuntimeChanged","data":{"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[{"index":0,"startByte":0,"endByte":9,"downloadedBytes":4,"active":"yes"}]}})",
         R"(invalid type: string "yes", expected a boolean)"},
    };
    for (const auto& c : cases) expect_errors(c);
}

// The records that travel only inside daemon events.
TEST(DaemonEvent, ActivityNoticeAndViewFramePayloads) {
    // These prefixes leave the outer object open, so each row appends its data and the closing
    // brace. The row that puts its data first has to spell out the whole text instead.
    const std::string activity = R"({"type":"taskActivityAdded","data":)";
    const std::string notice = R"({"type":"taskNotice","data":)";
    const std::string frame = R"({"type":"pluginViewFrame","data":)";
    // An optional member does not behave the same way in both forms for each record. An activity
    // may omit status as an object, but as an array it needs the sixth element, if only null. A
    // notice may omit its task in either form. Seven elements are reported differently by the two
    // paths while the tag comes first; with the data first, the parsed value gives the buffered
    // wording too. For status, 2147483648 is one past the i32 maximum and counts as an invalid
    // value, while 1.5 is an invalid type.
    const ErrorCase cases[] = {
        {"activity without status", activity + R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m"}})", ""},
        {"activity of five elements", activity + R"([1,"t",2,"k","m"]})",
         "invalid length 5, expected struct TaskActivityDto with 6 elements"},
        {"activity of six ending in null", activity + R"([1,"t",2,"k","m",null]})", ""},
        {"activity of seven elements", activity + R"([1,"t",2,"k","m",null,0]})",
         "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
        {"activity of seven elements, data first", R"({"data":[1,"t",2,"k","m",null,0],"type":"taskActivityAdded"})",
         "invalid length 7, expected 6 elements in sequence"},
        {"activity status beyond i32", activity + R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m","status":2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
        {"activity status 1.5", activity + R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m","status":1.5}})",
         "invalid type: floating point `1.5`, expected i32"},
        {"activity as a string", activity + R"("t"})", R"(invalid type: string "t", expected struct TaskActivityDto)"},
        {"notice with null task", notice + R"({"deliveryId":"d","event":"e","timestampMs":1,"queueId":"q","queueName":"n","task":null}})", ""},
        {"notice without task", notice + R"({"deliveryId":"d","event":"e","timestampMs":1,"queueId":"q","queueName":"n"}})", ""},
        {"notice of five elements", notice + R"(["d","e",1,"q","n"]})", ""},
        {"notice of four elements", notice + R"(["d","e",1,"q"]})",
         "invalid length 4, expected struct TaskNoticeDto with 6 elements"},
        {"notice task of six elements", notice + R"(["d","e",1,"q","n",["i","f","u","s",1,2]]})",
         "invalid length 6, expected struct TaskNoticeTaskDto with 7 elements"},
        {"view frame", frame + R"({"session":"s","seq":3,"ops":[{"op":"error","message":"m"}]}})", ""},
        {"view frame with seq -1", frame + R"({"session":"s","seq":-1,"ops":[]}})",
         "invalid value: integer `-1`, expected u64"},
        {"view frame without ops", frame + R"({"session":"s","seq":1}})", "missing field `ops`"},
        {"view frame with a number for an operation", frame + R"({"session":"s","seq":1,"ops":[5]}})",
         "invalid type: integer `5`, expected internally tagged enum ViewOp"},
    };
    for (const auto& c : cases) expect_errors(c);
}

// Input on the left, what the event writes after it was read (on every path) on the right.
TEST(DaemonEvent, WritesTheCompactCanonicalForm) {
    // Reading drops unknown members and writing restores the fixed member order, so one event has
    // one text however it arrived. Absent optionals are not written alike: a null reload count
    // disappears, while an activity's status and a notice's task are written as null. Toast levels
    // are kept as given, "LOUD" included. The control character stays escaped, while the slash and
    // the accented letter are written raw.
    const struct {
        const char* name;
        const char* input;
        const char* output;
    } cases[] = {
        {"data first, extra members", R"({"data":{"x":1,"taskId":"t1"},"y":2,"type":"taskDeleted"})",
         R"({"type":"taskDeleted","data":{"taskId":"t1"}})"},
        {"unit variant with null", R"({"type":"webhooksCleared","data":null})", R"({"type":"webhooksCleared"})"},
        {"unit variant as an array", R"(["webhooksCleared",null])", R"({"type":"webhooksCleared"})"},
        {"reload of nothing", R"({"type":"tablesReloading","data":{}})", R"({"type":"tablesReloading","data":{}})"},
        {"reload of the queue", R"({"type":"tablesReloading","data":{"tasks":null,"queue":5}})",
         R"({"type":"tablesReloading","data":{"queue":5}})"},
        {"tag object", R"({"type":{"selectionResolved":null},"data":{"requestId":"r"}})",
         R"({"type":"selectionResolved","data":{"requestId":"r"}})"},
        {"empty id list", R"({"type":"tasksDeleted","data":{"taskIds":[]}})",
         R"({"type":"tasksDeleted","data":{"taskIds":[]}})"},
        {"activity without status", R"({"type":"taskActivityAdded","data":[1,"t",-2,"k","m",null]})",
         R"({"type":"taskActivityAdded","data":{"id":1,"taskId":"t","timestampMs":-2,"kind":"k","message":"m","status":null}})"},
        {"notice without task", R"({"type":"taskNotice","data":["d","e",1,"q","n"]})",
         R"({"type":"taskNotice","data":{"deliveryId":"d","event":"e","timestampMs":1,"queueId":"q","queueName":"n","task":null}})"},
        {"engine message with its type last",
         R"({"data":{"totalBytes":5,"type":"taskMetaProbed","fileName":"f","taskId":"t"},"type":"engine"})",
         R"({"type":"engine","data":{"type":"taskMetaProbed","taskId":"t","fileName":"f","totalBytes":5}})"},
        {"toast texts as they came", R"({"type":"pluginToast","data":{"text":"a\u0001/é","level":"LOUD","identity":"p"}})",
         "{\"type\":\"pluginToast\",\"data\":{\"identity\":\"p\",\"level\":\"LOUD\",\"text\":\"a\\u0001/\xc3\xa9\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parse results are dereferenced unchecked on this line and the next, so each input in
        // the table must be well-formed JSON. A row for malformed text does not belong here.
        auto by_value = DaemonEvent::from_value(*json_text::parse_value(c.input));
        auto by_content = DaemonEvent::from_content(*Content::parse(c.input));
        auto by_text = DaemonEvent::from_json(c.input);
        // These three must be ASSERTs, because the events are dereferenced right after them.
        ASSERT_EQ(error_of(by_value), "");
        ASSERT_EQ(error_of(by_content), "");
        ASSERT_EQ(error_of(by_text), "");
        // Each path is compared with the same output, so a difference between the readers shows up
        // even when none of them reports an error.
        EXPECT_EQ(written_text(*by_value), c.output);
        EXPECT_EQ(written_text(*by_content), c.output);
        EXPECT_EQ(written_text(*by_text), c.output);
    }
}

TEST(DaemonEvent, BuiltEventsWriteTheirPayloads) {
    EXPECT_EQ(written_text(DaemonEvent{DaemonEvent::WebhooksCleared{}}), R"({"type":"webhooksCleared"})");
    // Both counts are unset, yet the variant still writes an empty data object; leaving data out
    // altogether is the unit variant's form.
    EXPECT_EQ(written_text(DaemonEvent{DaemonEvent::TablesReloading{}}), R"({"type":"tablesReloading","data":{}})");
    // The members are set by position, tasks first and queue second, so swapping them in the
    // struct would turn this 7 into a task count.
    EXPECT_EQ(written_text(DaemonEvent{DaemonEvent::TablesReloading{std::nullopt, 7}}),
              R"({"type":"tablesReloading","data":{"queue":7}})");
    // An empty list is written as [] and not dropped the way an unset count is.
    EXPECT_EQ(written_text(DaemonEvent{DaemonEvent::TasksDeleted{}}), R"({"type":"tasksDeleted","data":{"taskIds":[]}})");
    EXPECT_EQ(written_text(DaemonEvent{std::vector<GroupDto>{}}), R"({"type":"groupsChanged","data":[]})");
    // The nested braces make a list of one entry, with task "t1" at position 1 and order 0.
    WsServerMsg positions{WsServerMsg::QueuePositionsChanged{{{"t1", 1, 0}}}};
    // The engine message keeps its own type inside data, beside its members, so the text holds two
    // type members at different levels.
    EXPECT_EQ(written_text(DaemonEvent{positions}),
              R"({"type":"engine","data":{"type":"queuePositionsChanged","positions":[{"taskId":"t1","position":1,"order":0}]}})");
    // tag() names the outer variant, not the type of the engine message inside it.
    EXPECT_EQ(DaemonEvent{positions}.tag(), "engine");
}

// Walks the variants by index, so a new one is covered as soon as the sampler can fill its
// payload. For each it builds an event, checks the tag at the start of the text, and then reads
// the text back in both member orders.
TEST(DaemonEvent, EveryVariantRoundTripsWithEitherMemberFirst) {
    constexpr std::size_t kVariants = std::variant_size_v<decltype(DaemonEvent::payload)>;
    // Stops the build when the number of variants changes, as a reminder that the literal indexes
    // and the tag list in this file depend on it.
    static_assert(kVariants == 24);
    for (std::size_t i = 0; i < kVariants; ++i) {
        SCOPED_TRACE(DaemonEvent::kTags[i]);
        // The seed moves the sampler's counter to i * 1000, so variant 3 draws its numbers from
        // 3001 on and its texts differ from those of its neighbours.
        record_test::Sampler sampler(static_cast<int>(i));
        const DaemonEvent event = sampler.daemon_event(i);
        // Makes sure that the sampler built the variant asked for; otherwise the tag check below
        // would compare against the wrong entry.
        ASSERT_EQ(event.payload.index(), i);
        const std::string text = written_text(event);
        // rfind with position 0 can match at the very start only, so this is a prefix test: the
        // type must be the first member written.
        EXPECT_EQ(text.rfind(std::string(R"({"type":")") + std::string(DaemonEvent::kTags[i]) + "\"", 0), 0u);
        // Index 16 is webhooksCleared, which writes its type alone, so moving that member last
        // changes nothing. For the others the text must change, or the second reading order would
        // silently repeat the first.
        if (i != 16) {
            EXPECT_NE(record_test::with_member_last(text, "type"), text);
        }
        // Besides the two orders, this compares direct writing with writing through to_value, byte
        // for byte, and reads each text on three paths.
        record_test::expect_round_trip_both_orders(event, "type");
    }
}

TEST(DaemonEvent, TagsMapToTheirIndex) {
    auto first = DaemonEvent::variant_from_str("taskRuntimeChanged");
    auto last = DaemonEvent::variant_from_str("pluginToast");
    // Both results are dereferenced below, so a failed lookup has to end the test here.
    ASSERT_TRUE(first.ok() && last.ok());
    EXPECT_EQ(*first, 0u);
    EXPECT_EQ(*last, 23u);
    // The lookup respects case and gives the same error text as reading a whole event with that
    // tag.
    EXPECT_EQ(error_of(DaemonEvent::variant_from_str("PluginToast")), unknown("PluginToast"));
}

// These readers get the variant index and the bare data, with no enclosing object. The caller must
// have resolved the tag already, and the index follows the order of kTags.
TEST(DaemonEvent, PayloadReadersTakeTheDataAlone) {
    const std::string seven = R"([1,"t",2,"k","m",null,0])";
    // One element too many for the six of an activity, index 1. The two readers word it
    // differently here, just as they do for a whole event with its tag first.
    EXPECT_EQ(error_of(DaemonEvent::payload_from_value(1, *json_text::parse_value(seven))),
              "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(error_of(DaemonEvent::payload_from_content(1, *Content::parse(seven))),
              "invalid length 7, expected 6 elements in sequence");
    // Index 7 is taskDeleted. The result is a complete DaemonEvent and not just the payload, so
    // the variant is looked up in its payload member.
    auto deleted = DaemonEvent::payload_from_content(7, *Content::parse(R"({"taskId":"t9"})"));
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(std::get<DaemonEvent::TaskDeleted>(deleted->payload).task_id, "t9");
    // Index 16 is the unit variant, for which null stands for no data.
    auto cleared = DaemonEvent::payload_from_value(16, json::value(nullptr));
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(std::holds_alternative<DaemonEvent::WebhooksCleared>(cleared->payload));
    // The valid indexes end at 23, so 24 is the first one refused. It comes back as an ordinary
    // error, with the text that buffered content gives for a numeric tag of 24.
    EXPECT_EQ(error_of(DaemonEvent::payload_from_value(24, json::value(nullptr))),
              "invalid value: integer `24`, expected variant index 0 <= i < 24");
}

}  // namespace
}  // namespace quorvale::protocol
