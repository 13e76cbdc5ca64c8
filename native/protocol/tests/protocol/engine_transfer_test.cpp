/*
 * Pins the JSON form of the messages about running transfers: progress, snapshots, segments, CDN
 * nodes and probed metadata. Three full literals act as bases, and edited alters one member at a
 * time to derive faulty or loosely formed texts from them. WsServerMsg reads each text, and the
 * record_test helpers check the error or the text written back. The numbers in the literals are
 * only carried through, not checked against each other.
 */
#include "protocol/engine_transfer.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_event_samples.hpp"
#include "protocol/engine_message.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::edited;

// Mixes signed and extreme values: -1 for totalBytes, -3 for seedingStatus and the largest i64 for
// seedingTimeSecs. A narrower or unsigned member would not bring these back unchanged.
constexpr const char* kProgress =
    R"({"type":"taskProgress","taskId":"t1","status":1,"downloadedBytes":512,"totalBytes":-1,"speed":2048,)"
    R"("uploadSpeed":0,"fileName":"a.iso","saveDir":"/d","url":"https://h.example/a.iso","errorMessage":"",)"
    R"("uploadedBytes":0,"seedingStatus":-3,"seedingMessage":"","seedingTimeSecs":9223372036854775807})";
// The count says 3 while two segments are listed, and the golden test depends on that mismatch.
// The ranges 0 to 1023 and 1024 to 4095 add up to the 4096 total when endByte is taken as
// inclusive.
constexpr const char* kSegments =
    R"({"type":"segmentProgress","taskId":"t1","totalBytes":4096,"segmentCount":3,"segments":[)"
    R"({"index":0,"startByte":0,"endByte":1023,"downloadedBytes":512},)"
    R"({"index":1,"startByte":1024,"endByte":4095,"downloadedBytes":0}]})";
// The empty "ip" is a real value: leaving the member out or setting it to null is an error. The
// candidates and alive numbers don't match the single node listed, and they are still read as
// given.
constexpr const char* kCdn =
    R"({"type":"taskCdnEvent","taskId":"t1","kind":"switch","host":"cdn.example","nodes":[{"ip":"10.0.0.1",)"
    R"("origin":"dns","bytes":100,"ewmaBps":5,"active":1}],"ip":"","reason":"","candidates":4,"alive":3,"cap":8,)"
    R"("autoCap":false})";

// One literal text per variant, members in declaration order: read on both paths and written back unchanged.
TEST(EngineTransferMessages, GoldenTexts) {
    // Plain pointers are enough here because none of the texts is joined at run time.
    const char* goldens[] = {
        kProgress,
        R"({"type":"tasksSnapshot","tasks":[{"taskId":"t1","url":"u","fileName":"f","saveDir":"d","status":0,)"
        R"("downloadedBytes":0,"totalBytes":0,"createdAt":"c"}]})",
        R"({"type":"tasksSnapshot","tasks":[]})",
        kSegments,
        R"({"type":"segmentSplit","taskId":"t1","parentIndex":0,"parentNewEnd":2047,"childIndex":1,"childStart":2048,)"
        R"("childEnd":4095,"isProactive":true,"totalSegments":2})",
        kCdn,
        R"({"type":"taskMetaProbed","taskId":"t1","fileName":"a.iso","totalBytes":0})",
    };
    for (const char* golden : goldens) record_test::expect_round_trip<WsServerMsg>(golden);

    // A second read gives access to the typed fields, which the text comparison alone doesn't
    // show.
    auto segments = WsServerMsg::from_json(kSegments);
    ASSERT_TRUE(segments.ok());
    // The reference points into the result above, so that result has to stay alive while it is
    // used.
    const auto& progress = std::get<WsServerMsg::SegmentProgress>(segments->message);
    EXPECT_EQ(progress.segment_count, 3);  // not compared with the two entries
    EXPECT_EQ(progress.segments.size(), 2u);
}

// Integer faults fall into two kinds, depending on size. 9223372036854775808 is too big for an i64
// but still fits a u64, so it is reported as an integer out of range. 18446744073709551616 no
// longer fits a u64, is read as a floating point and is therefore reported as the wrong type,
// printed as 1.8446744073709552e19.
TEST(EngineTransferMessages, ReadingErrors) {
    // These copies are the bases for edited. Calls can be nested to change two members; url is
    // removed first and taskId second, yet the error names taskId, because declaration order
    // decides and not the order of the edits.
    const std::string progress = kProgress;
    const std::string cdn = kCdn;
    const std::string segments = kSegments;
    // Short and long arrays are worded differently: a node of 4 elements names CdnNodeDto with 5
    // elements, and one of 6 says only that 5 were expected in the sequence. Nested faults are
    // reported without the path to the element, so the case name is needed to place them.
    const struct {
        const char* name;
        std::string json;
        const char* error;
    } cases[] = {
        {"progress without seeding time", edited(progress, "seedingTimeSecs", std::nullopt),
         "missing field `seedingTimeSecs`"},
        {"progress without two members", edited(edited(progress, "url", std::nullopt), "taskId", std::nullopt),
         "missing field `taskId`"},
        {"status beyond i32", edited(progress, "status", "2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {"status below i32", edited(progress, "seedingStatus", "-2147483649"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"speed 1.5", edited(progress, "speed", "1.5"), "invalid type: floating point `1.5`, expected i64"},
        {"bytes beyond i64", edited(progress, "totalBytes", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"bytes beyond u64", edited(progress, "totalBytes", "18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"file name null", edited(progress, "fileName", "null"), "invalid type: null, expected a string"},
        {"proactive as 1",
         R"({"type":"segmentSplit","taskId":"t","parentIndex":0,"parentNewEnd":1,"childIndex":1,"childStart":2,)"
         R"("childEnd":3,"isProactive":1,"totalSegments":2})",
         "invalid type: integer `1`, expected a boolean"},
        {"auto cap as 1", edited(cdn, "autoCap", "1"), "invalid type: integer `1`, expected a boolean"},
        {"nodes null", edited(cdn, "nodes", "null"), "invalid type: null, expected a sequence"},
        {"node without active", edited(cdn, "nodes", R"([{"ip":"i","origin":"o","bytes":1,"ewmaBps":2}])"),
         "missing field `active`"},
        {"node of the wrong kind", edited(cdn, "nodes", "[5]"), "invalid type: integer `5`, expected struct CdnNodeDto"},
        {"node of four elements", edited(cdn, "nodes", R"([["i","o",1,2]])"),
         "invalid length 4, expected struct CdnNodeDto with 5 elements"},
        {"node of six elements", edited(cdn, "nodes", R"([["i","o",1,2,3,4]])"),
         "invalid length 6, expected 5 elements in sequence"},
        {"cdn event without ip", edited(cdn, "ip", std::nullopt), "missing field `ip`"},
        {"cdn event with ip null", edited(cdn, "ip", "null"), "invalid type: null, expected a string"},
        {"segment of three elements", edited(segments, "segments", "[[0,0,1023]]"),
         "invalid length 3, expected struct SegmentDetailDto with 4 elements"},
        {"segment of five elements", edited(segments, "segments", "[[0,0,1023,512,1]]"),
         "invalid length 5, expected 4 elements in sequence"},
        {"segment of the wrong kind", edited(segments, "segments", R"(["x"])"),
         R"(invalid type: string "x", expected struct SegmentDetailDto)"},
        {"segment index beyond i32", edited(segments, "segments", "[[2147483648,0,1,0]]"),
         "invalid value: integer `2147483648`, expected i32"},
        {"segment count 1.0", edited(segments, "segmentCount", "1.0"),
         "invalid type: floating point `1.0`, expected i32"},
        {"tasks null", R"({"type":"tasksSnapshot","tasks":null})", "invalid type: null, expected a sequence"},
        {"task of the wrong kind", R"({"type":"tasksSnapshot","tasks":[5]})",
         "invalid type: integer `5`, expected struct TaskDto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_test::expect_error_on_both_paths<WsServerMsg>(c.json, c.error);
    }
}

// Extra members are ignored wherever they stand: the node case puts "extra" first, and the others
// still find their places by name. In the array form the place decides, so [0,0,1023,512] becomes
// index 0, startByte 0, endByte 1023 and downloadedBytes 512.
TEST(EngineTransferMessages, WrittenInDeclarationOrderWithoutUndeclaredMembers) {
    const std::string progress = kProgress;
    const std::string cdn = kCdn;
    const std::string segments = kSegments;
    const struct {
        const char* name;
        std::string input;
        // The unaltered base can serve as the expected text when the input differs from it only in
        // something that writing drops, as with the extra node member.
        std::string output;
    } cases[] = {
        {"probe in another order", R"({"totalBytes":5,"type":"taskMetaProbed","fileName":"f","taskId":"t"})",
         R"({"type":"taskMetaProbed","taskId":"t","fileName":"f","totalBytes":5})"},
        {"snapshot with an undeclared member", R"({"type":"tasksSnapshot","tasks":[],"total":3})",
         R"({"type":"tasksSnapshot","tasks":[]})"},
        {"segment given by position", edited(segments, "segments", "[[0,0,1023,512]]"),
         edited(segments, "segments", R"([{"index":0,"startByte":0,"endByte":1023,"downloadedBytes":512}])")},
        {"node with an extra member",
         edited(cdn, "nodes", R"([{"extra":true,"ip":"10.0.0.1","origin":"dns","bytes":100,"ewmaBps":5,"active":1}])"),
         cdn},
        {"empty node list", edited(cdn, "nodes", "[]"), edited(cdn, "nodes", "[]")},
        {"empty error text", edited(progress, "errorMessage", R"("")"), progress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty node list has the same text on both sides, which shows that the list is written
        // as [] and not omitted.
        record_test::expect_written_as<WsServerMsg>(c.input, c.output);
    }
}

}  // namespace
}  // namespace quorvale::protocol
