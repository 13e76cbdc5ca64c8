/*
 * Checks how a task is read from JSON text, a parsed value and buffered content, and how it is
 * written back. A table lists what each of the two tree readers accepts or reports. The writing
 * tests rest on one rule: a member at its default is left out, and reading puts that default back,
 * so a written task has to read back equal. A task with its members filled in is then sent through
 * the reading and writing paths, and lists are read and written last.
 */
#include "protocol/task.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Stands in written order, because the tests compare the writer's output with this text exactly.
constexpr const char* kTaskRequired =
    R"("taskId":"t1","url":"https://example.test/a","fileName":"a.bin","saveDir":"/d","status":0,)"
    R"("downloadedBytes":1,"totalBytes":2,"createdAt":"2024-01-01")";

// Puts the comma in itself, so extra starts directly with a member; with an empty extra the object
// ends after the required ones.
std::string task_with(std::string_view extra) {
    std::string json = "{";
    json += kTaskRequired;
    if (!extra.empty()) json += ",";
    json += extra;
    json += "}";
    return json;
}

// The reading of `json` through the parsed value and through buffered content.
struct Reads {
    Result<TaskDto, ReadError> value;
    Result<TaskDto, ReadError> content;
};
// json has to be well-formed, since both results are dereferenced in the return. ASSERT cannot be
// used here because the function returns a value.
Reads read_task_both(const std::string& json) {
    auto value = json_text::parse_value(json);
    auto content = Content::parse(json);
    EXPECT_TRUE(value.ok() && content.ok());
    return {TaskDto::from_value(*value), TaskDto::from_content(*content)};
}

std::string text_of(const Result<TaskDto, ReadError>& read) { return read.ok() ? "" : read.error().display(); }

// A member with a default may be absent but not null, as fileMissing shows. Values are checked
// while reading, before missing members are looked for, so the status beyond i32 is reported
// although createdAt is missing too. With seven array elements, index 7, errorMessage, takes its
// default and index 8, createdAt, cannot, so the error says 8; the ninth element completes the
// task. sourceBytes is looser: its counters all have defaults, so {} and [7] both read. A repeated
// status is folded by value parsing, but content reports it.
TEST(TaskDto, ReadingRules) {
    const struct {
        const char* name;
        std::string json;
        std::string value;
        std::string content;
    } cases[] = {
        {"empty object", "{}", "missing field `taskId`", "missing field `taskId`"},
        {"required members only", task_with(""), "", ""},
        {"fileMissing null", task_with(R"("fileMissing":null)"), "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
        {"errorMessage null", task_with(R"("errorMessage":null)"), "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"status beyond i32", R"({"taskId":"t","url":"u","fileName":"f","saveDir":"d","status":4294967295})",
         "invalid value: integer `4294967295`, expected i32", "invalid value: integer `4294967295`, expected i32"},
        {"sourceBytes empty object", task_with(R"("sourceBytes":{})"), "", ""},
        {"sourceBytes short array", task_with(R"("sourceBytes":[7])"), "", ""},
        {"sourceBytes array of four", task_with(R"("sourceBytes":[1,2,3,4])"),
         "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
        {"sourceBytes string", task_with(R"("sourceBytes":"x")"),
         R"(invalid type: string "x", expected struct TaskSourceBytesDto)",
         R"(invalid type: string "x", expected struct TaskSourceBytesDto)"},
        {"createdAt missing", R"({"taskId":"t","url":"u","fileName":"f","saveDir":"d","status":1,"downloadedBytes":1,"totalBytes":2})",
         "missing field `createdAt`", "missing field `createdAt`"},
        {"repeated member", task_with(R"("status":3)"), "", "duplicate field `status`"},
        {"unknown members of any kind", task_with(R"("future":{"a":[1]},"other":null)"), "", ""},
        {"positional, seven elements", R"(["t","u","f","d",1,2,3])",
         "invalid length 8, expected struct TaskDto with 32 elements",
         "invalid length 8, expected struct TaskDto with 32 elements"},
        {"positional, empty", "[]", "invalid length 0, expected struct TaskDto with 32 elements",
         "invalid length 0, expected struct TaskDto with 32 elements"},
        {"positional, nine elements", R"(["t","u","f","d",1,2,3,"","c"])", "", ""},
        {"positional, thirty-three elements",
         R"(["t","u","f","d",1,2,3,"","c","","","",false,false,"","","","","","",{},0,0,0,0,"",0,-2,-2,-2,-2,0,0])",
         "invalid length 33, expected fewer elements in array", "invalid length 33, expected 32 elements in sequence"},
        {"neither object nor array", "true", "invalid type: boolean `true`, expected struct TaskDto",
         "invalid type: boolean `true`, expected struct TaskDto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reads reads = read_task_both(c.json);
        EXPECT_EQ(text_of(reads.value), c.value);
        EXPECT_EQ(text_of(reads.content), c.content);
    }
}

TEST(TaskDto, RequiredMembersOnlyGiveDefaultsAndWriteBackExactly) {
    auto task = TaskDto::from_json(task_with(""));
    ASSERT_TRUE(task.ok());
    // The limits default to -2, not 0, so a plain zero-initialised task would not equal one read
    // from text.
    EXPECT_EQ(task->seed_ratio_limit_milli, -2);
    EXPECT_EQ(task->seed_time_limit_minutes, -2);
    EXPECT_EQ(task->source_bytes, TaskSourceBytesDto{});
    std::string out;
    task->write_json(out);
    // Nothing is added for the absent members, in contrast to the records that write null for
    // them.
    EXPECT_EQ(out, task_with(""));
}

// A member is left out when it equals its own default, not when it is zero: a seed ratio of 0 or
// -1 differs from -2 and is written. sourceBytes goes as a whole, so a single counter of 5 brings
// the two zeros along, while three zeros drop the member.
TEST(TaskDto, WritingLeavesDefaultsOut) {
    TaskDto task = *TaskDto::from_json(task_with(""));
    const struct {
        const char* name;
        void (*change)(TaskDto&);
        const char* written;  // the members after the required ones; "" = none
    } cases[] = {
        {"defaults", [](TaskDto&) {}, ""},
        {"seed ratio -1 is written", [](TaskDto& t) { t.seed_ratio_limit_milli = -1; }, R"("seedRatioLimitMilli":-1)"},
        {"seed ratio 0 is written", [](TaskDto& t) { t.seed_ratio_limit_milli = 0; }, R"("seedRatioLimitMilli":0)"},
        {"ignoreTlsErrors true", [](TaskDto& t) { t.ignore_tls_errors = true; }, R"("ignoreTlsErrors":true)"},
        {"sourceBytes with one counter", [](TaskDto& t) { t.source_bytes.proxy_bytes = 5; },
         R"("sourceBytes":{"cdnBytes":0,"proxyBytes":5,"nicBytes":0})"},
        {"queueOrder -1", [](TaskDto& t) { t.queue_order = -1; }, R"("queueOrder":-1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that one change does not carry over into the next.
        TaskDto changed = task;
        c.change(changed);
        std::string out;
        changed.write_json(out);
        std::string expected = task_with("");
        // Inserts at size() - 1, just before the closing brace; the comma is added here because
        // the table holds bare members.
        if (*c.written != '\0') expected.insert(expected.size() - 1, std::string(",") + c.written);
        EXPECT_EQ(out, expected);
        auto back = TaskDto::from_json(out);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, changed);
    }
}

// Moves each of the 32 members away from its default. A member left at the default would not be
// written, and the round trip would then say nothing about it. Quotes, a tab, a newline,
// backslashes and a non-ASCII letter exercise the escaping, and the largest and smallest integers
// the number ranges.
TaskDto full_task() {
    TaskDto t;
    t.task_id = "t-\u00e9\"1\"";
    t.url = "magnet:?xt=urn:btih:abc&dn=a b";
    t.file_name = "file\tname";
    t.save_dir = "C:\\Downloads";
    t.status = 7;
    t.downloaded_bytes = -1;
    t.total_bytes = std::numeric_limits<std::int64_t>::max();
    t.error_message = "line\nbreak";
    t.created_at = "c";
    t.proxy_url = "socks5://127.0.0.1:1080";
    t.queue_id = "q";
    t.checksum = "sha256=00";
    t.ignore_tls_errors = true;
    t.file_missing = true;
    t.completed_at = "d";
    t.referrer = "r";
    t.group_id = "g";
    t.rss_source_id = "rss";
    t.origin_url = "o";
    t.auto_route = "cdn";
    t.source_bytes = {1, 2, 3};
    t.queue_order = std::numeric_limits<std::int32_t>::min();
    t.uploaded_bytes = 4;
    t.uploaded_at_completion = 5;
    t.seeding_status = 1;
    t.seeding_message = "seeding";
    t.seeding_time_secs = 6;
    t.seed_ratio_limit_milli = 1500;
    t.seed_post_ratio_limit_milli = -1;
    t.seed_time_limit_minutes = 0;
    t.seed_inactive_time_limit_minutes = 9;
    t.seed_upload_limit_bps = 10;
    return t;
}

TEST(TaskDto, RoundTripsByteForByteOnEveryPath) {
    const TaskDto task = full_task();
    std::string written;
    task.write_json(written);

    std::string via_value;
    // Writing through a value tree has to give the same bytes, so to_value must add the members in
    // the order write_json uses.
    json_writer::value(via_value, task.to_value());
    EXPECT_EQ(via_value, written);

    auto from_text = TaskDto::from_json(written);
    auto parsed = json_text::parse_value(written);
    auto content = Content::parse(written);
    ASSERT_TRUE(from_text.ok() && parsed.ok() && content.ok());
    auto from_value = TaskDto::from_value(*parsed);
    auto from_content = TaskDto::from_content(*content);
    ASSERT_TRUE(from_value.ok() && from_content.ok());
    // Points into the three results, which outlive the loop, so no task is copied.
    for (const TaskDto* read : {&*from_text, &*from_value, &*from_content}) {
        EXPECT_EQ(*read, task);
        std::string again;
        read->write_json(again);
        EXPECT_EQ(again, written);
    }
}

TEST(TaskDto, ListFormsFailWholeAndWriteUnderTheCallersName) {
    const std::string good = "[" + task_with("") + "," + task_with("") + "]";
    auto list = TaskDto::vec_from_value(*json_text::parse_value(good));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u);

    // The second element has only a taskId, so url is the next required member missed. The good
    // first element is not returned, and the error does not tell which element failed.
    const std::string bad = "[" + task_with("") + ",{\"taskId\":\"x\"}]";
    auto by_value = TaskDto::vec_from_value(*json_text::parse_value(bad));
    auto by_content = TaskDto::vec_from_content(*Content::parse(bad));
    ASSERT_FALSE(by_value.ok());
    ASSERT_FALSE(by_content.ok());
    EXPECT_EQ(by_value.error().display(), "missing field `url`");
    EXPECT_EQ(by_content.error().display(), "missing field `url`");
    auto not_a_list = TaskDto::vec_from_value(*json_text::parse_value("{}"));
    ASSERT_FALSE(not_a_list.ok());
    EXPECT_EQ(not_a_list.error().display(), "invalid type: map, expected a sequence");

    std::string out = "{\"type\":\"tasksChanged\"";
    // The list's name comes from the caller here. The writer adds the comma after the type member,
    // and the caller closes the object.
    TaskDto::write_json_list_field(out, "data", *list);
    out += "}";
    // good can be reused as the expected text because a task with only required members writes
    // back exactly as it was read.
    EXPECT_EQ(out, "{\"type\":\"tasksChanged\",\"data\":" + good + "}");
}

}  // namespace
}  // namespace quorvale::protocol
