/*
 * Checks how queue records are read from JSON lists and written back. A table of inputs pins the
 * exact error text for two readers, one working on a parsed value and one on buffered content,
 * which differ in a few cases. The other tests compare the records both readers give, check the
 * defaults of omitted members, and feed written output back to a reader. Expected texts are
 * compared byte for byte, so member order and error wording are part of what is tested.
 */
#include "protocol/queue.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_list_reads;

// Eight members without braces and without a trailing comma, so more can be appended.
// uploadLimitKbps is left out although it is not among the later members, because it has a
// default.
constexpr const char* kRequired =
    R"("queueId":"q1","name":"Main","speedLimitKbps":-1,"maxConcurrent":3,"defaultSaveDir":"/d","position":2,)"
    R"("defaultSegments":8,"defaultUserAgent":"ua")";

// `members` must be empty or begin with a comma, since it is pasted straight after the last
// required member.
std::string queue_with(std::string_view members) { return "{" + std::string(kRequired) + std::string(members) + "}"; }
std::string list_of(const std::string& element) { return "[" + element + "]"; }

TEST(QueueDto, ReadingRules) {
    // A missing member is reported in declaration order, so `name` comes before `position`, while
    // a bad value ends the read before missing members are looked for. In array form
    // uploadLimitKbps sits at index 3 and may be passed over: `["q","n",0]` stops at index 4,
    // maxConcurrent, hence "invalid length 4" for three elements. A repeated member fails on
    // buffered content alone, because the parsed value holds one entry per name.
    expect_list_reads<QueueDto>({
        {"empty list", "[]", "", ""},
        {"required members", list_of(queue_with("")), "", ""},
        {"no position",
         R"([{"queueId":"q","name":"n","speedLimitKbps":0,"maxConcurrent":1,"defaultSaveDir":"d","defaultSegments":1,"defaultUserAgent":"u"}])",
         "missing field `position`", "missing field `position`"},
        {"neither name nor position",
         R"([{"queueId":"q","speedLimitKbps":0,"maxConcurrent":1,"defaultSaveDir":"d","defaultSegments":1,"defaultUserAgent":"u"}])",
         "missing field `name`", "missing field `name`"},
        {"isRunning null", list_of(queue_with(R"(,"isRunning":null)")), "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
        {"scheduleStart null", list_of(queue_with(R"(,"scheduleStart":null)")), "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"maxConcurrent beyond i32", R"([{"queueId":"q","name":"n","speedLimitKbps":0,"maxConcurrent":2147483648}])",
         "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
        {"fractional speed limit", R"([{"queueId":"q","name":"n","speedLimitKbps":1.5}])",
         "invalid type: floating point `1.5`, expected i64", "invalid type: floating point `1.5`, expected i64"},
        {"repeated defaulted member", list_of(queue_with(R"(,"scheduleDays":1,"scheduleDays":2)")), "",
         "duplicate field `scheduleDays`"},
        {"positional, nine elements", R"([["q","n",0,0,1,"d",1,1,"u"]])", "", ""},
        {"positional, eight elements", R"([["q","n",0,0,1,"d",1,1]])",
         "invalid length 8, expected struct QueueDto with 14 elements",
         "invalid length 8, expected struct QueueDto with 14 elements"},
        {"positional, three elements", R"([["q","n",0]])", "invalid length 4, expected struct QueueDto with 14 elements",
         "invalid length 4, expected struct QueueDto with 14 elements"},
        {"positional, fifteen elements", R"([["q","n",0,0,1,"d",1,1,"u",true,false,"","",127,0]])",
         "invalid length 15, expected fewer elements in array", "invalid length 15, expected 14 elements in sequence"},
        {"an element of the wrong kind", "[true]", "invalid type: boolean `true`, expected struct QueueDto",
         "invalid type: boolean `true`, expected struct QueueDto"},
        {"not a list", "{}", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
        {"one bad element fails the list", "[" + queue_with("") + R"(,{"queueId":"q"}])", "missing field `name`",
         "missing field `name`"},
    });
}

TEST(QueueDto, RequiredMembersOnlyWriteBackWithEveryDefault) {
    // The `future` member has no counterpart in the record; it must be skipped by both readers and
    // be gone from the output.
    const std::string json = list_of(queue_with(R"(,"future":{"x":1})"));
    auto by_value = QueueDto::vec_from_value(*json_text::parse_value(json));
    auto by_content = QueueDto::vec_from_content(*Content::parse(json));
    // Stops here on a failed read, because the lines below dereference both results.
    ASSERT_TRUE(by_value.ok() && by_content.ok());
    EXPECT_EQ(*by_value, *by_content);
    ASSERT_EQ(by_value->size(), 1u);
    const QueueDto& queue = by_value->front();
    EXPECT_TRUE(queue.is_running);
    EXPECT_FALSE(queue.schedule_enabled);
    EXPECT_EQ(queue.schedule_days, 127);
    EXPECT_EQ(queue.speed_limit_kbps, -1);

    // write_json_list_field appends a name and a list to an object that is already open, so the
    // caller supplies both braces.
    std::string out = "{";
    QueueDto::write_json_list_field(out, "queues", *by_value);
    out += "}";
    EXPECT_EQ(out,
              R"({"queues":[{"queueId":"q1","name":"Main","speedLimitKbps":-1,"uploadLimitKbps":0,"maxConcurrent":3,)"
              R"("defaultSaveDir":"/d","position":2,"defaultSegments":8,"defaultUserAgent":"ua","isRunning":true,)"
              R"("scheduleEnabled":false,"scheduleStart":"","scheduleStop":"","scheduleDays":127}]})");

    // The same queue in array form. The 0 at index 3 is uploadLimitKbps, which has to be given
    // here to reach the members after it; the five members after the ninth take their defaults.
    auto positional = QueueDto::vec_from_value(*json_text::parse_value(R"([["q1","Main",-1,0,3,"/d",2,8,"ua"]])"));
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(*positional, *by_value);

    // An empty list is still written as `[]`, not left out. The expected text has no closing brace
    // because the writer adds none.
    std::string empty = "{";
    QueueDto::write_json_list_field(empty, "data", {});
    EXPECT_EQ(empty, R"({"data":[])");
}

TEST(QueueDto, EveryMemberWritesBackUnchanged) {
    // Filled in declaration order, with values unlike the defaults where a lost member would
    // otherwise go unseen: isRunning is false instead of true and scheduleDays 0 instead of 127.
    // Negative numbers and the quote in the name must survive too.
    QueueDto queue{"q", "n\"", -5, 9, -1, "/d", -2, 0, "", false, true, "08:00", "17:30", 0};
    std::string out = "{";
    QueueDto::write_json_list_field(out, "queues", {queue});
    out += "}";
    EXPECT_EQ(out,
              R"({"queues":[{"queueId":"q","name":"n\"","speedLimitKbps":-5,"uploadLimitKbps":9,"maxConcurrent":-1,)"
              R"("defaultSaveDir":"/d","position":-2,"defaultSegments":0,"defaultUserAgent":"","isRunning":false,)"
              R"("scheduleEnabled":true,"scheduleStart":"08:00","scheduleStop":"17:30","scheduleDays":0}]})");
    // Cuts the bare list out of the object: `{"queues":` is 10 characters, and the closing brace
    // makes the 11 that are taken off the length.
    const std::string list = out.substr(10, out.size() - 11);
    auto back = QueueDto::vec_from_content(*Content::parse(list));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, std::vector<QueueDto>{queue});
    // With one element in the list, dropping the first and last character removes the brackets and
    // leaves that record's own text.
    EXPECT_EQ(record_test::written_via_value(queue), list.substr(1, list.size() - 2));
}

}  // namespace
}  // namespace quorvale::protocol
