/*
 * Pins the JSON form of the messages about queues, task order, missing files and selection
 * requests, plus the pong reply. Most checks go through WsServerMsg and the record_test helpers,
 * which compare whole texts or error wording; a few read a message directly to look at its typed
 * fields. The last test bypasses the message envelope and reads a list of FileMissingUpdateDto
 * from parsed Content. The literal constants are shared between tests, so a change to one must
 * suit both the golden texts and the cases derived from it.
 */
#include "protocol/engine_queue.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_event_samples.hpp"
#include "protocol/engine_message.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::edited;

// A bare queue object that callers wrap in a "queues" array. It is also the expected output for a
// queue read without its defaulted members, so uploadLimitKbps 0, isRunning true, scheduleEnabled
// false, the two empty schedule texts and scheduleDays 127 must stay equal to the defaults.
// Changing one of them here breaks that case.
constexpr const char* kQueue =
    R"({"queueId":"q1","name":"Main","speedLimitKbps":0,"uploadLimitKbps":0,"maxConcurrent":3,"defaultSaveDir":"/d",)"
    R"("position":0,"defaultSegments":8,"defaultUserAgent":"","isRunning":true,"scheduleEnabled":false,)"
    R"("scheduleStart":"","scheduleStop":"","scheduleDays":127})";
// The defaultIndex of 7 matches neither option, whose indexes are 0 and 1; the golden test relies
// on this to show that the value is carried through without a range check. The first option has
// totalBytes of -1, so a negative total must survive as well.
constexpr const char* kResolve =
    R"({"type":"resolveVariantRequest","taskId":"t1","defaultIndex":7,"options":[{"index":0,"label":"1080p",)"
    R"("container":"mp4","bandwidth":1,"width":1920,"height":1080,"totalBytes":-1},{"index":1,"label":"720p",)"
    R"("container":"webm","bandwidth":2,"width":1280,"height":720,"totalBytes":0}]})";
// Holds one update with each boolean value, so a reader or writer that fixed the flag to one value
// would fail the round trip.
constexpr const char* kFileMissing =
    R"({"type":"fileMissingChanged","updates":[{"taskId":"t1","missing":true},{"taskId":"t2","missing":false}]})";

// Both filled and empty lists appear, since an empty list must be written as [] and not left out.
// Negative numbers such as order -4 and autoPausedCount -1 must keep their sign, and the quotes in
// the file path must be escaped again on writing.
TEST(EngineQueueMessages, GoldenTexts) {
    const std::string goldens[] = {
        std::string(R"({"type":"queuesChanged","queues":[)") + kQueue + "]}",
        R"({"type":"queuesChanged","queues":[]})",
        R"({"type":"taskQueueChanged","taskId":"t1","queueId":"q1"})",
        R"({"type":"taskRouteChanged","taskId":"t1","route":"proxy:eu-1"})",
        R"({"type":"queuePositionsChanged","positions":[{"taskId":"t1","position":1,"order":10},)"
        R"({"taskId":"t2","position":2,"order":-4}]})",
        R"({"type":"queueOrderChanged","removed":["t3"],"added":[{"taskId":"t4","order":7}]})",
        R"({"type":"queueOrderChanged","removed":[],"added":[]})",
        kFileMissing,
        R"({"type":"fileMissingChanged","updates":[]})",
        R"({"type":"priorityTaskChanged","priorityTaskId":"","autoPausedCount":-1})",
        R"({"type":"hlsSelectionRequest","taskId":"t1","options":[{"index":0,"bandwidth":800000,"width":1280,"height":720}]})",
        R"({"type":"btSelectionRequest","taskId":"t1","files":[{"index":0,"path":"a/b \"c\".mkv","size":7}]})",
        kResolve,
        R"({"type":"pong"})",
    };
    for (const auto& golden : goldens) record_test::expect_round_trip<WsServerMsg>(golden);

    // The round trip compares only text, so the message is read once more to check the value
    // stored in the typed field.
    auto resolve = WsServerMsg::from_json(kResolve);
    // Stops the test on a failed read, because the next line reaches into the result.
    ASSERT_TRUE(resolve.ok());
    // std::get throws if the text was read as another message type, so this line checks the
    // variant too.
    EXPECT_EQ(std::get<WsServerMsg::ResolveVariantRequest>(resolve->message).default_index, 7);  // beyond the options
}

// Absent members are not treated alike across the record types: QueueOrderEntryDto needs "order",
// whereas QueuePositionDto needs "position" and can do without "order". A null is refused for the
// lists and texts tried here and is not taken as empty. If several members are absent, the error
// names the first declared one, as with taskId before queueId.
TEST(EngineQueueMessages, ReadingErrors) {
    const std::string resolve = kResolve;
    // Base for the update cases; edited replaces the whole "updates" list, so each case shows only
    // the element that is at fault.
    const std::string missing = kFileMissing;
    // The length in an array error depends on the level. In ["resolveVariantRequest","t",1] the
    // type is not counted, which leaves 2 of 3, while a nested record such as ["t"] has no type
    // and counts from its first element. The position error for ["t"] says 3 elements although two
    // are enough, because it states the full member count. The swapped order lists fail at the
    // first list, where a text is expected and a map is found.
    const struct {
        const char* name;
        std::string json;
        // Integer members take no fractional notation: 1.0 is refused as a floating point even
        // though it is whole, and 2147483648 is refused as one past the largest i32.
        const char* error;
    } cases[] = {
        {"queue move without queue", R"({"type":"taskQueueChanged","taskId":"t"})", "missing field `queueId`"},
        {"queue move without either member", R"({"type":"taskQueueChanged"})", "missing field `taskId`"},
        {"route as a number", R"({"type":"taskRouteChanged","taskId":"t","route":1})",
         "invalid type: integer `1`, expected a string"},
        {"paused count beyond i32", R"({"type":"priorityTaskChanged","priorityTaskId":"t","autoPausedCount":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"paused count 1.0", R"({"type":"priorityTaskChanged","priorityTaskId":"t","autoPausedCount":1.0})",
         "invalid type: floating point `1.0`, expected i32"},
        {"priority task null", R"({"type":"priorityTaskChanged","priorityTaskId":null,"autoPausedCount":0})",
         "invalid type: null, expected a string"},
        {"order lists swapped", R"(["queueOrderChanged",[{"taskId":"t2","order":1}],["t1"]])",
         "invalid type: map, expected a string"},
        {"removed null", R"({"type":"queueOrderChanged","removed":null,"added":[]})",
         "invalid type: null, expected a sequence"},
        {"order entry without order", R"({"type":"queueOrderChanged","removed":[],"added":[{"taskId":"t"}]})",
         "missing field `order`"},
        {"order entry of the wrong kind", R"({"type":"queueOrderChanged","removed":[],"added":[5]})",
         "invalid type: integer `5`, expected struct QueueOrderEntryDto"},
        {"position without position", R"({"type":"queuePositionsChanged","positions":[{"taskId":"t","order":1}]})",
         "missing field `position`"},
        {"position of one element", R"({"type":"queuePositionsChanged","positions":[["t"]]})",
         "invalid length 1, expected struct QueuePositionDto with 3 elements"},
        {"position of the wrong kind", R"({"type":"queuePositionsChanged","positions":[true]})",
         "invalid type: boolean `true`, expected struct QueuePositionDto"},
        {"positions null", R"({"type":"queuePositionsChanged","positions":null})",
         "invalid type: null, expected a sequence"},
        {"update missing as 1", edited(missing, "updates", R"([{"taskId":"t","missing":1}])"),
         "invalid type: integer `1`, expected a boolean"},
        {"update missing as text", edited(missing, "updates", R"([{"taskId":"t","missing":"yes"}])"),
         R"(invalid type: string "yes", expected a boolean)"},
        {"update without missing", edited(missing, "updates", R"([{"taskId":"t"}])"), "missing field `missing`"},
        {"update without either member", edited(missing, "updates", "[{}]"), "missing field `taskId`"},
        {"update of the wrong kind", edited(missing, "updates", "[5]"),
         "invalid type: integer `5`, expected struct FileMissingUpdateDto"},
        {"update of one element", edited(missing, "updates", R"([["t"]])"),
         "invalid length 1, expected struct FileMissingUpdateDto with 2 elements"},
        {"update of three elements", edited(missing, "updates", R"([["t",true,1]])"),
         "invalid length 3, expected 2 elements in sequence"},
        {"request one short", R"(["resolveVariantRequest","t",1])",
         "invalid length 2, expected struct variant WsServerMsg::ResolveVariantRequest with 3 elements"},
        {"option without total", edited(resolve, "options", R"([{"index":0,"label":"l","container":"c","bandwidth":1,"width":2,"height":3}])"),
         "missing field `totalBytes`"},
        {"files null", R"({"type":"btSelectionRequest","taskId":"t","files":null})",
         "invalid type: null, expected a sequence"},
        {"file without path", R"({"type":"btSelectionRequest","taskId":"t","files":[{"index":0,"size":1}]})",
         "missing field `path`"},
        {"hls option of three elements", R"({"type":"hlsSelectionRequest","taskId":"t","options":[[0,1,2]]})",
         "invalid length 3, expected struct HlsQualityOptionDto with 4 elements"},
        {"queue list element of the wrong kind", R"({"type":"queuesChanged","queues":[1]})",
         "invalid type: integer `1`, expected struct QueueDto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same wording is expected from both ways of reading, so the two can't drift apart in
        // how they report a fault.
        record_test::expect_error_on_both_paths<WsServerMsg>(c.json, c.error);
    }
}

// A position read without "order" is written with "order":0, so the output can hold more members
// than the input. This holds by name and by position: ["t",2] gives taskId "t", position 2 and
// order 0.
TEST(EngineQueueMessages, WrittenInDeclarationOrderWithEveryMember) {
    const std::string resolve = kResolve;
    // The selection request case shows that requestId and deadlineUnixMs are not part of
    // hlsSelectionRequest: they are accepted on reading and lost on writing. The queue case leaves
    // out six members and expects the full kQueue text back.
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"request with members in another order",
         R"({"options":[],"type":"resolveVariantRequest","taskId":"t","defaultIndex":2})",
         R"({"type":"resolveVariantRequest","taskId":"t","defaultIndex":2,"options":[]})"},
        {"order lists by position", R"(["queueOrderChanged",["t1"],[["t2",5]]])",
         R"({"type":"queueOrderChanged","removed":["t1"],"added":[{"taskId":"t2","order":5}]})"},
        {"position without order", R"({"type":"queuePositionsChanged","positions":[{"position":1,"taskId":"t"}]})",
         R"({"type":"queuePositionsChanged","positions":[{"taskId":"t","position":1,"order":0}]})"},
        {"position of two elements", R"({"type":"queuePositionsChanged","positions":[["t",2]]})",
         R"({"type":"queuePositionsChanged","positions":[{"taskId":"t","position":2,"order":0}]})"},
        {"update by position", R"({"type":"fileMissingChanged","updates":[["t",false]]})",
         R"({"type":"fileMissingChanged","updates":[{"taskId":"t","missing":false}]})"},
        {"selection request with a request id",
         R"({"type":"hlsSelectionRequest","requestId":"r1","taskId":"t","options":[],"deadlineUnixMs":5})",
         R"({"type":"hlsSelectionRequest","taskId":"t","options":[]})"},
        {"pong with members", R"({"type":"pong","nonce":5})", R"({"type":"pong"})"},
        {"queue without its defaulted members",
         R"({"type":"queuesChanged","queues":[{"queueId":"q1","name":"Main","speedLimitKbps":0,"maxConcurrent":3,)"
         R"("defaultSaveDir":"/d","position":0,"defaultSegments":8,"defaultUserAgent":""}]})",
         std::string(R"({"type":"queuesChanged","queues":[)") + kQueue + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Input and output are both whole messages, so a nested record is checked within its
        // envelope.
        record_test::expect_written_as<WsServerMsg>(c.input, c.output);
    }
}

// Covers the list reader without a surrounding message, with null still refused instead of giving
// an empty list.
TEST(FileMissingUpdateDto, ReadsItsListOnItsOwn) {
    // One list mixes both record forms, by position and by name, and the named one has its members
    // reversed; each element is read by its own form.
    auto updates = FileMissingUpdateDto::vec_from_content(*Content::parse(R"([["a",true],{"missing":false,"taskId":"b"}])"));
    ASSERT_TRUE(updates.ok());
    // Must hold before the elements are indexed, so it ends the test on a mismatch.
    ASSERT_EQ(updates->size(), 2u);
    EXPECT_EQ((*updates)[0], (FileMissingUpdateDto{"a", true}));
    EXPECT_EQ((*updates)[1], (FileMissingUpdateDto{"b", false}));
    EXPECT_EQ(record_test::error_of(FileMissingUpdateDto::vec_from_content(*Content::parse("null"))),
              "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace quorvale::protocol
