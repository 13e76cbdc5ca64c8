/*
 * Checks how remote task records are read and written, through a parsed value, through buffered
 * content and straight from text. The three readers agree on most input but differ in how short an
 * array may be and in a few lenient cases, so the table keeps a separate expected error for each
 * of the first two, and the text reader has a test of its own. Further tests cover status names
 * outside the known set, progress that is not finite, and the order of a list turned into a JSON
 * value.
 */
#include "protocol/remote_task.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_list_reads;
using record_test::expect_round_trip;
using record_test::written;
using record_test::written_via_value;

// The written form of a task that has an id and nothing else. saveDir, totalBytes and error are
// null when absent, while the other texts are empty strings, and progress keeps its fraction as
// 0.0. Two tests compare against it byte for byte.
constexpr const char* kOnlyId =
    R"({"id":"r","fromDevice":"","toDevice":"","url":"","saveDir":null,"fileName":"","status":"pending",)"
    R"("totalBytes":null,"downloadedBytes":0,"speed":0,"progress":0.0,"error":null,"createdAt":"","updatedAt":""})";

TEST(RemoteTaskDto, IdAloneWritesBackAllFourteenMembers) {
    const RemoteTaskDto task = expect_round_trip<RemoteTaskDto>(kOnlyId);
    // The shortest object the text reader takes: it must give the same record as the full form, so
    // omitted members and written defaults mean the same.
    EXPECT_EQ(*RemoteTaskDto::from_json(R"({"id":"r"})"), task);
    EXPECT_EQ(task.status, RemoteTaskStatus::pending);
    EXPECT_EQ(task.progress, 0.0);
}

// A progress that is not finite would be written as null, which no reader takes back: the next
// start would set the whole state file aside. It is written as 0 instead.
TEST(RemoteTaskDto, ProgressIsAlwaysWrittenAsANumber) {
    for (double progress : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(progress);
        RemoteTaskDto task;
        task.id = "r";
        task.progress = progress;
        // Equality with the id-only text shows that progress became 0.0 and that no other member
        // was touched, both when written directly and by way of a JSON value.
        EXPECT_EQ(written(task), kOnlyId);
        EXPECT_EQ(written_via_value(task), kOnlyId);
        auto back = RemoteTaskDto::from_json(written(task));
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(back->progress, 0.0);
    }
    RemoteTaskDto half;
    half.id = "r";
    // A whole number must still be written with a fraction, as 42.0 and not 42.
    half.progress = 42;
    EXPECT_NE(written(half).find(R"("progress":42.0)"), std::string::npos);
}

TEST(RemoteTaskDto, ReadingRules) {
    // Ends at index 11, which is `error`: the shortest array the buffered reader takes.
    const std::string twelve = R"(["r","a","b","u",null,"f","paused",null,1,2,0.5,null])";
    // In object form `id` is the one member that has to be there. A status may be a string or a
    // map with a single key whose value is null; buffered content also lets that value be `{}`. It
    // likewise takes a null fileName, though a null url fails on both paths. For arrays, `["r"]`
    // gives "invalid length 4" on buffered content because indexes 1 to 3 have defaults and
    // saveDir at index 4 has none; with eleven elements the first gap is `error` at index 11.
    expect_list_reads<RemoteTaskDto>({
        both("status object", R"([{"id":"r","status":{"paused":null}}])", ""),
        both("status in another case", R"([{"id":"r","status":"Paused"}])", ""),
        both("status empty object", R"([{"id":"r","status":{}}])", "invalid value: map, expected map with a single key"),
        {"status holding {}", R"([{"id":"r","status":{"paused":{}}}])", "invalid type: map, expected unit", ""},
        both("status holding 1", R"([{"id":"r","status":{"paused":1}}])", "invalid type: integer `1`, expected unit"),
        both("status of two names", R"([{"id":"r","status":{"paused":null,"failed":null}}])",
             "invalid value: map, expected map with a single key"),
        both("status null", R"([{"id":"r","status":null}])", "invalid type: null, expected string or map"),
        both("downloaded at -2^63", R"([{"id":"r","downloadedBytes":-9223372036854775808}])", ""),
        both("downloaded 1.5", R"([{"id":"r","downloadedBytes":1.5}])", "invalid type: floating point `1.5`, expected i64"),
        both("negative speed", R"([{"id":"r","speed":-5}])", ""),
        both("progress 1.0", R"([{"id":"r","progress":1.0}])", ""),
        both("a member of another name holding an object", R"([{"id":"r","hint":{"a":[1,{}]}}])", ""),
        both("a string for a record", R"(["r"])", R"(invalid type: string "r", expected struct RemoteTaskDto)"),
        both("an object for the list", R"({"id":"r"})", "invalid type: map, expected a sequence"),
        both("status number", R"([{"id":"r","status":3}])", "invalid type: integer `3`, expected string or map"),
        {"fileName null", R"([{"id":"r","fileName":null}])", "invalid type: null, expected a string", ""},
        both("url null", R"([{"id":"r","url":null}])", "invalid type: null, expected a string"),
        both("integral progress", R"([{"id":"r","progress":50}])", ""),
        // An older writer left null for a progress that was not finite.
        both("progress null", R"([{"id":"r","progress":null}])", ""),
        both("progress text", R"([{"id":"r","progress":"1"}])", R"(invalid type: string "1", expected f64)"),
        both("fractional speed", R"([{"id":"r","speed":1.5}])", "invalid type: floating point `1.5`, expected i64"),
        both("total beyond i64", R"([{"id":"r","totalBytes":9223372036854775808}])",
             "invalid value: integer `9223372036854775808`, expected i64"),
        both("without id", R"([{}])", "missing field `id`"),
        {"twice", R"([{"id":"r","id":"s"}])", "", "duplicate field `id`"},
        both("twelve elements", "[" + twelve + "]", ""),
        // A parsed cloud answer may end the array anywhere after `id`; buffered
        // content must reach `error`.
        {"eleven elements", R"([["r","a","b","u",null,"f","paused",null,1,2,0.5]])", "",
         "invalid length 11, expected struct RemoteTaskDto with 14 elements"},
        {"id alone", R"([["r"]])", "", "invalid length 4, expected struct RemoteTaskDto with 14 elements"},
        both("empty array", R"([[]])", "invalid length 0, expected struct RemoteTaskDto with 14 elements"),
        {"fifteen elements", R"([["r","","","",null,"","pending",null,0,0,0,null,"","",1]])",
         "invalid length 15, expected fewer elements in array", "invalid length 15, expected 14 elements in sequence"},
        both("second record bad", R"([{"id":"r"},{"speed":1}])", "missing field `id`"),
    });
    // Read from buffered content because the third record has a null fileName, which the
    // parsed-value reader refuses.
    auto statuses = RemoteTaskDto::vec_from_content(*Content::parse(
        R"([{"id":"a","status":"cancelled"},{"id":"b","status":{"paused":null}},{"id":"c","fileName":null,"progress":null}])"));
    // The records are indexed below, so a failed read has to stop the test here.
    ASSERT_TRUE(statuses.ok()) << statuses.error().display();
    // `cancelled` with two l's is not a known status; the known spelling is `canceled`. An
    // unfamiliar name gives `unknown` instead of failing the list.
    EXPECT_EQ((*statuses)[0].status, RemoteTaskStatus::unknown);
    // The original name is not kept: writing the record back gives `unknown`, so a read and write
    // changes such a status for good.
    EXPECT_NE(written((*statuses)[0]).find(R"("status":"unknown")"), std::string::npos);
    EXPECT_EQ((*statuses)[1].status, RemoteTaskStatus::paused);
    // Null is read as an empty string here and, for progress, as 0.0.
    EXPECT_EQ((*statuses)[2].file_name, "");
    EXPECT_EQ((*statuses)[2].progress, 0.0);
    // The table shows that this form is accepted; this confirms that the key still decides the
    // status.
    auto empty_map = RemoteTaskDto::vec_from_content(*Content::parse(R"([{"id":"a","status":{"paused":{}}}])"));
    ASSERT_TRUE(empty_map.ok()) << empty_map.error().display();
    EXPECT_EQ((*empty_map)[0].status, RemoteTaskStatus::paused);
    EXPECT_EQ(remote_task_status_from_str("canceled"), RemoteTaskStatus::canceled);
    EXPECT_EQ(remote_task_status_from_str("archived"), RemoteTaskStatus::unknown);
}

// The state file needs positions 0, 4 and 7 only: 8 to 11 elements read there,
// with `error` absent and every later member at its default.
TEST(RemoteTaskDto, StateFileArraysNeedEightElements) {
    // Arrays of 8, 9, 10 and 11 elements. The shortest ends at index 7, totalBytes, the last
    // position this reader insists on.
    for (const char* text : {R"(["r","a","b","u",null,"f","paused",null])", R"(["r","a","b","u",null,"f","paused",null,1])",
                             R"(["r","a","b","u",null,"f","paused",null,1,2])",
                             R"(["r","a","b","u",null,"f","paused",null,1,2,0.5])"}) {
        SCOPED_TRACE(text);
        auto read = RemoteTaskDto::from_json(text);
        // Has to hold before the record is used through `read` below.
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(read->id, "r");
        EXPECT_EQ(read->status, RemoteTaskStatus::paused);
        EXPECT_FALSE(read->error.has_value());
        EXPECT_EQ(read->updated_at, "");
    }
    // One element short: index 7 is the first required position without a value, and the error
    // gives that index as the length.
    auto seven = RemoteTaskDto::from_json(R"(["r","a","b","u",null,"f","paused"])");
    ASSERT_FALSE(seven.ok());
    EXPECT_EQ(seven.error().message(), "invalid length 7, expected struct RemoteTaskDto with 14 elements");
    // The same rule at index 4. A null saveDir is accepted in an array, but leaving it out is not.
    auto without_save_dir = RemoteTaskDto::from_json(R"(["r","a","b","u"])");
    ASSERT_FALSE(without_save_dir.ok());
    EXPECT_EQ(without_save_dir.error().message(), "invalid length 4, expected struct RemoteTaskDto with 14 elements");
}

TEST(RemoteTaskDto, ListValueFormKeepsTheOrder) {
    RemoteTaskDto a;
    a.id = "a";
    RemoteTaskDto b;
    b.id = "b";
    const json::value list = RemoteTaskDto::to_value_list({a, b});
    ASSERT_TRUE(list.is_array());
    // Guards the access to index 1 below.
    ASSERT_EQ(list.as_array().size(), 2u);
    EXPECT_EQ(list.as_array()[1].as_object().at("id"), "b");
    // No tasks give an empty array, not null.
    EXPECT_TRUE(RemoteTaskDto::to_value_list({}).as_array().empty());
}

}  // namespace
}  // namespace quorvale::protocol
