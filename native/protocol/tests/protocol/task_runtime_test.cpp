/*
 * Checks the runtime sample of a task, its segments and the lists of segment details and nodes
 * that come with engine progress. The same text goes through the value reader and the content
 * reader, and their errors are compared as text, with "" for success. Samples are also read as a
 * map by key, which fails as a whole if one sample does. Writers append to a string that the
 * caller opens and closes, and their output is compared byte for byte.
 */
#include "protocol/task_runtime.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_round_trip;
using record_test::expect_reads;
using record_test::written;

// Holds just the members a sample cannot do without; the remaining ones fall back to zero or to an
// absent value.
constexpr const char* kMinimal = R"({"taskId":"t","sampledAtMs":1,"totalBytes":-1,"segments":[]})";

// Absent and null are different things here: the counts and sourceBytes accept both,
// sampleSequence may be absent but not null. In an array the reported length is the index of the
// first element that cannot be left out, not the array's size. For ["t",1] index 2,
// sampleSequence, takes its default and index 3, activeTransfers, is missed, so the error says 3.
// Seven elements stop at segments, index 7; eight are enough because sourceBytes at the end may be
// dropped. A segment's active may be missing in an object but needs at least a null in an array.
TEST(TaskRuntimeDto, ReadingRules) {
    expect_reads<TaskRuntimeDto>({
        {"required members only", kMinimal, "", ""},
        {"empty object", "{}", "missing field `taskId`", "missing field `taskId`"},
        {"no segments", R"({"taskId":"t","sampledAtMs":1,"totalBytes":-1})", "missing field `segments`",
         "missing field `segments`"},
        {"no totalBytes, no segments", R"({"taskId":"t","sampledAtMs":1})", "missing field `totalBytes`",
         "missing field `totalBytes`"},
        {"negative count", R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[],"activeTransfers":-1})",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
        {"count beyond u32", R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[],"connectedPeers":4294967296})",
         "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
        {"null counts and sourceBytes",
         R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[],"activeTransfers":null,"sourceBytes":null})", "", ""},
        {"sampleSequence null", R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[],"sampleSequence":null})",
         "invalid type: null, expected u64", "invalid type: null, expected u64"},
        {"segments null", R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":null})",
         "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
        {"segment active as a number",
         R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[{"index":0,"startByte":0,"endByte":9,"downloadedBytes":1,"active":1}]})",
         "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
        {"segment without active",
         R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[{"index":0,"startByte":0,"endByte":9,"downloadedBytes":1}]})",
         "", ""},
        {"segment without endByte",
         R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[{"index":0,"startByte":0,"downloadedBytes":1}]})",
         "missing field `endByte`", "missing field `endByte`"},
        {"segment as a short array", R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[[0,0,9,1]]})",
         "invalid length 4, expected struct TaskSegmentDto with 5 elements",
         "invalid length 4, expected struct TaskSegmentDto with 5 elements"},
        {"segment as a full array", R"({"taskId":"t","sampledAtMs":1,"totalBytes":0,"segments":[[0,0,9,1,null]]})", "", ""},
        {"repeated member", R"({"taskId":"t","sampledAtMs":1,"totalBytes":-1,"segments":[],"taskId":"u"})", "",
         "duplicate field `taskId`"},
        {"unknown members", R"({"taskId":"t","sampledAtMs":1,"totalBytes":-1,"segments":[],"x":{"y":[null]},"z":null})",
         "", ""},
        {"positional, two elements", R"(["t",1])", "invalid length 3, expected struct TaskRuntimeDto with 9 elements",
         "invalid length 3, expected struct TaskRuntimeDto with 9 elements"},
        {"positional, seven elements", R"(["t",1,7,null,null,null,5])",
         "invalid length 7, expected struct TaskRuntimeDto with 9 elements",
         "invalid length 7, expected struct TaskRuntimeDto with 9 elements"},
        {"positional, eight elements", R"(["t",1,7,null,null,null,5,[]])", "", ""},
        {"positional, nine elements", R"(["t",1,7,1,2,3,5,[],[1,2,3]])", "", ""},
        {"positional, ten elements", R"(["t",1,7,1,2,3,5,[],null,0])", "invalid length 10, expected fewer elements in array",
         "invalid length 10, expected 9 elements in sequence"},
        {"a string", R"("t")", R"(invalid type: string "t", expected struct TaskRuntimeDto)",
         R"(invalid type: string "t", expected struct TaskRuntimeDto)"},
    });
}

TEST(TaskRuntimeDto, RequiredMembersOnlyWriteEveryMemberWithNulls) {
    auto sample = TaskRuntimeDto::from_json(kMinimal);
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(sample->sample_sequence, 0u);
    // Tests whether the optionals are present, not their numbers: a count that was read as 0 would
    // fail here.
    EXPECT_FALSE(sample->active_transfers || sample->connected_peers || sample->parallelism_limit);
    EXPECT_FALSE(sample->source_bytes);
    // Every member is written even when it was not in the input. The missing sequence comes out as
    // 0, the other absent members as null.
    EXPECT_EQ(written(*sample),
              R"({"taskId":"t","sampledAtMs":1,"sampleSequence":0,"activeTransfers":null,"connectedPeers":null,)"
              R"("parallelismLimit":null,"totalBytes":-1,"segments":[],"sourceBytes":null})");
}

// The array follows the written member order, so 7 lands in the sequence, the three nulls in the
// counts and 5 in totalBytes.
TEST(TaskRuntimeDto, PositionalFormTakesTheSequenceAndLeavesTheRestAbsent) {
    auto sample = TaskRuntimeDto::from_json(R"(["t",1,7,null,null,null,5,[]])");
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(sample->sample_sequence, 7u);
    EXPECT_FALSE(sample->active_transfers);
    EXPECT_FALSE(sample->source_bytes);
    EXPECT_EQ(sample->total_bytes, 5);
}

TEST(TaskRuntimeDto, WritesBackWhatItRead) {
    const auto sample = expect_round_trip<TaskRuntimeDto>(
        R"({"taskId":"t\n\"x\"","sampledAtMs":-9223372036854775808,"sampleSequence":18446744073709551615,)"
        R"("activeTransfers":4294967295,"connectedPeers":0,"parallelismLimit":null,"totalBytes":9223372036854775807,)"
        R"("segments":[{"index":-1,"startByte":0,"endByte":10,"downloadedBytes":5,"active":true},)"
        R"({"index":2147483647,"startByte":10,"endByte":20,"downloadedBytes":0,"active":false},)"
        R"({"index":3,"startByte":20,"endByte":30,"downloadedBytes":0,"active":null}],)"
        R"("sourceBytes":{"cdnBytes":0,"proxyBytes":0,"nicBytes":0}})");
    // Has to stop the test on a wrong size, since the next lines index up to 2.
    ASSERT_EQ(sample.segments.size(), 3u);
    EXPECT_EQ(sample.segments[0].active, true);
    // An empty optional does not equal false, so this also proves that the written false was kept
    // apart from null.
    EXPECT_EQ(sample.segments[1].active, false);
    EXPECT_FALSE(sample.segments[2].active.has_value());
    // A present sourceBytes of three zeros stays present: unlike a task, a sample never drops it.
    EXPECT_TRUE(sample.source_bytes.has_value());
}

TEST(TaskRuntimeDto, MapReadersKeepEveryKeyInByteOrder) {
    const std::string sample_b = R"({"taskId":"b","sampledAtMs":2,"totalBytes":0,"segments":[]})";
    const std::string sample_a = R"({"taskId":"not-a","sampledAtMs":1,"totalBytes":0,"segments":[]})";
    const std::string json = R"({"b":)" + sample_b + R"(,"a":)" + sample_a + R"(,"B":)" + sample_b + "}";
    // The parsed value is a temporary that is gone after this statement, while the map is used
    // further down, so the samples have to own their strings.
    auto by_value = TaskRuntimeDto::map_from_value(*json_text::parse_value(json));
    auto by_content = TaskRuntimeDto::map_from_content(*Content::parse(json));
    ASSERT_TRUE(by_value.ok() && by_content.ok());
    EXPECT_EQ(*by_value, *by_content);
    std::vector<std::string> keys;
    for (const auto& [key, sample] : *by_value) keys.push_back(key);
    // Order is by byte, not alphabetical without case: "B" is 0x42 and comes before "a" at 0x61,
    // although the text lists b first.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
    // The key is the task id; the sample's own is not compared with it.
    EXPECT_EQ(by_value->at("a").task_id, "not-a");

    // Names the two map readers in place of the default pair. The last row shows that one bad
    // sample fails the whole map, with an error that does not tell the key.
    expect_reads<TaskRuntimeDto, &TaskRuntimeDto::map_from_value, &TaskRuntimeDto::map_from_content>({
        {"empty object", "{}", "", ""},
        {"an array", "[]", "invalid type: sequence, expected a map", "invalid type: sequence, expected a map"},
        {"null", "null", "invalid type: null, expected a map", "invalid type: null, expected a map"},
        {"one failing sample", R"({"a":)" + sample_a + R"(,"b":{"taskId":"b"}})", "missing field `sampledAtMs`",
         "missing field `sampledAtMs`"},
    });

    // Buffered content keeps a repeated key; the later value counts.
    auto repeated = TaskRuntimeDto::map_from_content(*Content::parse(R"({"a":)" + sample_a + R"(,"a":)" + sample_b + "}"));
    ASSERT_TRUE(repeated.ok());
    // Two pairs in the content become one entry; its task id "b" shows that sample_b replaced
    // sample_a.
    ASSERT_EQ(repeated->size(), 1u);
    EXPECT_EQ(repeated->at("a").task_id, "b");
}

// Each text is read as both types, which shows what a reader notices first. Unknown members are
// skipped, so a segment read as a node fails only for the missing ip, and a repeated index is a
// duplicate for segments but goes unnoticed for nodes. Array elements are checked from the left:
// [1,2,3] is too short for a segment, but as a node it already fails on 1, which is not a string.
// A node's active is an i32, so true is refused.
TEST(EngineProgressRecords, ListReadersFromContent) {
    const struct {
        const char* name;
        const char* json;
        const char* segments;  // read as SegmentDetailDto
        const char* nodes;     // read as CdnNodeDto
    } cases[] = {
        {"empty list", "[]", "", ""},
        {"a map", "{}", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
        {"a segment", R"([{"index":1,"startByte":-1,"endByte":2,"downloadedBytes":3}])", "",
         "missing field `ip`"},
        {"a node", R"([{"ip":"10.0.0.1","origin":"edge","bytes":1,"ewmaBps":-2,"active":3}])", "missing field `index`", ""},
        {"node active as a boolean", R"([{"ip":"i","origin":"o","bytes":1,"ewmaBps":2,"active":true}])",
         "missing field `index`", "invalid type: boolean `true`, expected i32"},
        {"node without origin", R"([{"ip":"i","bytes":1,"ewmaBps":2,"active":0}])", "missing field `index`",
         "missing field `origin`"},
        {"short segment array", R"([[1,2,3]])", "invalid length 3, expected struct SegmentDetailDto with 4 elements",
         "invalid type: integer `1`, expected a string"},
        {"short node array", R"([["i","o",1]])", R"(invalid type: string "i", expected i32)",
         "invalid length 3, expected struct CdnNodeDto with 5 elements"},
        {"a bare number", "[5]", "invalid type: integer `5`, expected struct SegmentDetailDto",
         "invalid type: integer `5`, expected struct CdnNodeDto"},
        {"repeated member", R"([{"index":1,"index":1,"startByte":0,"endByte":0,"downloadedBytes":0}])",
         "duplicate field `index`", "missing field `ip`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = Content::parse(c.json);
        ASSERT_TRUE(content.ok());
        // A successful read has to compare equal to "", the same convention as in the table.
        EXPECT_EQ(record_test::error_of(SegmentDetailDto::vec_from_content(*content)), c.segments);
        EXPECT_EQ(record_test::error_of(CdnNodeDto::vec_from_content(*content)), c.nodes);
    }
}

// Each writer brings its own member name and places the comma: none directly after the opening
// brace, one before a later member. Segment details and task segments both use "segments", so that
// name appears twice in this text. The braced numbers fill the fields in written order.
TEST(EngineProgressRecords, ListWritersUseTheirMemberNames) {
    std::string out = "{";
    SegmentDetailDto::write_json_list_field(out, {{0, 1, 2, 3}, {-1, -2, -3, -4}});
    CdnNodeDto::write_json_list_field(out, {{"::1", "o\"", -5, 6, -7}});
    TaskSegmentDto::write_json_list_field(out, {});
    out += "}";
    EXPECT_EQ(out,
              R"({"segments":[{"index":0,"startByte":1,"endByte":2,"downloadedBytes":3},)"
              R"({"index":-1,"startByte":-2,"endByte":-3,"downloadedBytes":-4}],)"
              R"("nodes":[{"ip":"::1","origin":"o\"","bytes":-5,"ewmaBps":6,"active":-7}],"segments":[]})");
    std::string empty = "{";
    CdnNodeDto::write_json_list_field(empty, {});
    // An empty list is still written, as [], and the closing brace is left to the caller.
    EXPECT_EQ(empty, R"({"nodes":[])");
}

}  // namespace
}  // namespace quorvale::protocol
