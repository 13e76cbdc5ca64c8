/*
 * Checks how task notices and task activity entries are read from JSON and written back, and which
 * event names raise a sound. The reading tables give each text two expected errors, first for the
 * reader that works on a parsed value, then for the one on buffered content, with "" for a text
 * that reads well. The two differ for repeated members and overlong arrays. Writing is compared as
 * exact text, so member order counts too.
 */
#include "protocol/task_notice.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_round_trip;
using record_test::expect_reads;

// Has no braces and leaves out queueName, so that a row can add it, omit it or put more behind it.
// The members stand in the order in which they are written.
constexpr const char* kNoticeMembers = R"("deliveryId":"d1","event":"queue.drained","timestampMs":5,"queueId":"q")";
constexpr const char* kTaskPart =
    R"({"id":"t","fileName":"f","url":"u","saveDir":"/d","totalBytes":-1,"status":-4,"errorMessage":""})";

// Adds no comma itself: members is either empty or starts with one.
std::string notice_with(std::string_view members) {
    return "{" + std::string(kNoticeMembers) + std::string(members) + "}";
}

// task may be absent or null, and as the last element it may also be left off an array, so five
// elements read but three do not. Inside the task part errorMessage is required, so six of its
// seven elements fail. The repeated event passes on the value path because parsing has already
// folded it into one member; content still holds both and reports the duplicate.
TEST(TaskNoticeDto, ReadingRules) {
    expect_reads<TaskNoticeDto>({
        {"without a task part", notice_with(R"(,"queueName":"Q")"), "", ""},
        {"task null", notice_with(R"(,"queueName":"Q","task":null)"), "", ""},
        {"with a task part", notice_with(R"(,"queueName":"Q","task":)" + std::string(kTaskPart)), "", ""},
        {"no queueName", notice_with(""), "missing field `queueName`", "missing field `queueName`"},
        {"empty object", "{}", "missing field `deliveryId`", "missing field `deliveryId`"},
        {"queueId null", R"({"deliveryId":"d","event":"e","timestampMs":1,"queueId":null,"queueName":"Q"})",
         "invalid type: null, expected a string", "invalid type: null, expected a string"},
        {"task part without errorMessage",
         notice_with(R"(,"queueName":"Q","task":{"id":"t","fileName":"f","url":"u","saveDir":"/d","totalBytes":1,"status":1})"),
         "missing field `errorMessage`", "missing field `errorMessage`"},
        {"task part as a short array", notice_with(R"(,"queueName":"Q","task":["t","f","u","/d",1,1])"),
         "invalid length 6, expected struct TaskNoticeTaskDto with 7 elements",
         "invalid length 6, expected struct TaskNoticeTaskDto with 7 elements"},
        {"task part as a string", notice_with(R"(,"queueName":"Q","task":"t")"),
         R"(invalid type: string "t", expected struct TaskNoticeTaskDto)",
         R"(invalid type: string "t", expected struct TaskNoticeTaskDto)"},
        {"positional, five elements", R"(["d","task.failed",5,"q","Q"])", "", ""},
        {"positional, three elements", R"(["d","task.failed",5])",
         "invalid length 3, expected struct TaskNoticeDto with 6 elements",
         "invalid length 3, expected struct TaskNoticeDto with 6 elements"},
        {"positional, seven elements", R"(["d","task.failed",5,"q","Q",null,1])",
         "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
        {"repeated member", notice_with(R"(,"queueName":"Q","event":"x")"), "", "duplicate field `event`"},
    });
}

TEST(TaskNoticeDto, WritesTheTaskPartOrNull) {
    auto without = TaskNoticeDto::from_json(notice_with(R"(,"queueName":"Q")"));
    ASSERT_TRUE(without.ok());
    EXPECT_FALSE(without->task);
    // An absent task is written as null, so the output is longer than the input and the same
    // whether the task was left out or given as null.
    EXPECT_EQ(record_test::written(*without), notice_with(R"(,"queueName":"Q","task":null)"));

    auto positional = TaskNoticeDto::from_json(R"(["d1","queue.drained",5,"q","Q"])");
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(*positional, *without);

    // An event outside the sound table is carried unchanged.
    const auto with_task = expect_round_trip<TaskNoticeDto>(
        R"({"deliveryId":"d","event":"task.paused","timestampMs":-5,"queueId":"","queueName":"Q\u001f","task":)" +
        std::string(kTaskPart) + "}");
    // The record is read through this optional below, so the test has to stop here if the part was
    // lost.
    ASSERT_TRUE(with_task.task);
    EXPECT_EQ(with_task.task->status, -4);
    EXPECT_EQ(with_task.task->error_message, "");
}

// Names match exactly, including case and trailing blanks. The sound queue_finished belongs to
// queue.drained, while the event queue.finished has none; an unknown or empty name gives an empty
// optional rather than an error.
TEST(TaskNoticeDto, FiveEventsRaiseSounds) {
    const struct {
        const char* event;
        std::optional<NoticeSound> sound;
    } cases[] = {
        {"task.started", NoticeSound::task_started},
        {"task.completed", NoticeSound::task_completed},
        {"task.failed", NoticeSound::task_failed},
        {"queue.started", NoticeSound::queue_started},
        {"queue.drained", NoticeSound::queue_finished},
        {"queue.finished", std::nullopt},
        {"Task.started", std::nullopt},
        {"task.started ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(notice_sound(c.event), c.sound);
    }
}

// status may be absent or null in an object, but an array has to spell it out: five elements fail
// and six with a null read. This is stricter than the notice, whose last element may be dropped.
// 2147483648 is one past the largest i32.
TEST(TaskActivityDto, ReadingRulesAndWriting) {
    expect_reads<TaskActivityDto>({
        {"without status", R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m"})", "", ""},
        {"status null", R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m","status":null})", "", ""},
        {"no message", R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k"})", "missing field `message`",
         "missing field `message`"},
        {"fractional id", R"({"id":1.5,"taskId":"t","timestampMs":2,"kind":"k","message":"m"})",
         "invalid type: floating point `1.5`, expected i64", "invalid type: floating point `1.5`, expected i64"},
        {"status beyond i32", R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m","status":2147483648})",
         "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
        {"positional without status", R"([1,"t",2,"k","m"])", "invalid length 5, expected struct TaskActivityDto with 6 elements",
         "invalid length 5, expected struct TaskActivityDto with 6 elements"},
        {"positional, status null", R"([1,"t",2,"k","m",null])", "", ""},
    });

    auto entry = TaskActivityDto::from_json(R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m"})");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(record_test::written(*entry), R"({"id":1,"taskId":"t","timestampMs":2,"kind":"k","message":"m","status":null})");
    // Uses the smallest 64-bit id and the smallest 32-bit status, where a sign or width mistake
    // would show.
    expect_round_trip<TaskActivityDto>(
        R"({"id":-9223372036854775808,"taskId":"t","timestampMs":0,"kind":"retry","message":"a\\b","status":-2147483648})");
}

}  // namespace
}  // namespace quorvale::protocol
