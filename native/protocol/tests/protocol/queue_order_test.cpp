/*
 * Checks how queue order records are read from JSON, written as list fields and applied to a
 * queue. Reading is tested on parsed values and on buffered Content, whose errors differ for
 * repeated members and surplus array elements. The order-change test writes queues as short specs
 * such as "a=10,b=20", turns them into records, applies the change in place and converts the
 * result back for comparison. Positions stay out of the specs and are checked separately.
 */
#include "protocol/queue_order.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::error_of;
using record_test::expect_list_reads;

// Neither member has a default, and null does not count as a value. The largest i64 is
// 9223372036854775807, so the last row is exactly one too high.
TEST(QueueOrderEntryDto, BothMembersRequired) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"taskId":"t","order":-5})", ""},
        {R"({"taskId":"t"})", "missing field `order`"},
        {R"({"order":1})", "missing field `taskId`"},
        {R"(["t"])", "invalid length 1, expected struct QueueOrderEntryDto with 2 elements"},
        {R"(["t",1])", ""},
        {R"(["t",1,2])", "invalid length 3, expected fewer elements in array"},
        {R"({"taskId":"t","order":null})", "invalid type: null, expected i64"},
        {R"({"taskId":"t","order":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(error_of(QueueOrderEntryDto::from_value(*json_text::parse_value(c.json))), c.error);
    }
    // Goes through Content because that path reports a repeated member.
    auto repeated = QueueOrderEntryDto::vec_from_content(*Content::parse(R"([{"taskId":"t","order":1,"order":2}])"));
    EXPECT_EQ(error_of(repeated), "duplicate field `order`");

    std::string out = "{";
    // The writer appends to text already begun. After a bare `{` it adds no comma, but after an
    // earlier member, as in the second call, it does. The closing brace is left to the caller.
    QueueOrderEntryDto::write_json_list_field(out, {});
    out += "}";
    EXPECT_EQ(out, R"({"added":[]})");
    out = R"({"removed":["a"])";
    QueueOrderEntryDto::write_json_list_field(out, {{"t", -5}, {"u", 0}});
    EXPECT_EQ(out, R"({"removed":["a"],"added":[{"taskId":"t","order":-5},{"taskId":"u","order":0}])");
}

TEST(QueuePositionDto, ReadingRules) {
    // Unlike in QueueOrderEntryDto, order may be left out here, though an explicit null is still
    // refused. Position is an i32, so 2147483648 is one above its maximum. The two texts in each
    // row are for the parsed value and then for buffered content.
    expect_list_reads<QueuePositionDto>({
        {"without order", R"([{"taskId":"t","position":1}])", "", ""},
        {"no position", R"([{"taskId":"t","order":1}])", "missing field `position`", "missing field `position`"},
        {"order null", R"([{"taskId":"t","position":1,"order":null}])", "invalid type: null, expected i64",
         "invalid type: null, expected i64"},
        {"position beyond i32", R"([{"taskId":"t","position":2147483648}])",
         "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
        {"fractional order", R"([{"taskId":"t","position":1,"order":2.0}])",
         "invalid type: floating point `2.0`, expected i64", "invalid type: floating point `2.0`, expected i64"},
        {"positional, two elements", R"([["t",1]])", "", ""},
        {"positional, three elements", R"([["t",1,-5]])", "", ""},
        {"positional, one element", R"([["t"]])", "invalid length 1, expected struct QueuePositionDto with 3 elements",
         "invalid length 1, expected struct QueuePositionDto with 3 elements"},
        {"positional, four elements", R"([["t",1,2,3]])", "invalid length 4, expected fewer elements in array",
         "invalid length 4, expected 3 elements in sequence"},
        {"repeated member", R"([{"taskId":"t","position":1,"position":2}])", "", "duplicate field `position`"},
        {"element of the wrong kind", "[1]", "invalid type: integer `1`, expected struct QueuePositionDto",
         "invalid type: integer `1`, expected struct QueuePositionDto"},
    });
}

TEST(QueuePositionDto, WritesOrderAlways) {
    // The first record has no order and must be written with 0. The second uses the array form,
    // which is relayed as an object.
    auto read = QueuePositionDto::vec_from_value(*json_text::parse_value(R"([{"taskId":"t","position":3},["u",-1,-5]])"));
    ASSERT_TRUE(read.ok());
    std::string out = "{";
    QueuePositionDto::write_json_list_field(out, "positions", *read);
    out += "}";
    EXPECT_EQ(out, R"({"positions":[{"taskId":"t","position":3,"order":0},{"taskId":"u","position":-1,"order":-5}]})");
}

// "a=10,b=20" as position records (positions 0: the change must number them), and back.
std::vector<QueuePositionDto> positions_of(std::string_view spec) {
    std::vector<QueuePositionDto> list;
    std::istringstream in{std::string(spec)};
    // An empty spec yields no items, and so an empty list.
    for (std::string item; std::getline(in, item, ',');) {
        const auto eq = item.find('=');
        // Everything after the `=` goes to stoll, so negative orders such as "x=-1" work, and text
        // that isn't a number throws.
        list.push_back({item.substr(0, eq), 0, std::stoll(item.substr(eq + 1))});
    }
    return list;
}
// Shares the spec syntax with positions_of and drops the position, which these rows do not have.
std::vector<QueueOrderEntryDto> rows_of(std::string_view spec) {
    std::vector<QueueOrderEntryDto> rows;
    for (auto& p : positions_of(spec)) rows.push_back({p.task_id, p.order});
    return rows;
}
// Leaves positions out, so a matching spec proves sequence and orders only.
std::string spec_of(const std::vector<QueuePositionDto>& list) {
    std::string spec;
    for (const auto& p : list) spec += (spec.empty() ? "" : ",") + p.task_id + "=" + std::to_string(p.order);
    return spec;
}

// A row goes before the first entry with a larger order, or last if there is none; the list itself
// is not sorted, so x=20 lands ahead of c=30 in "c=30,a=10". Old entries of removed or re-added
// tasks no longer count, which is how a=25 moves a behind b=20. Equal orders need care: x=10
// follows an existing a=10, yet new rows x=5,y=5,z=5 come out as z, y, x. Inserting them one by
// one with the first rule would give x, y, z.
TEST(QueuePositionDto, ApplyOrderChange) {
    const struct {
        const char* name;
        const char* before;
        std::vector<std::string> removed;
        const char* added;
        const char* after;
    } cases[] = {
        {"both lists empty keep an unsorted list as it is", "b=5,a=1", {}, "", "b=5,a=1"},
        {"empty list, empty change", "", {}, "", ""},
        {"removed only", "a=1,b=2,c=3", {"b"}, "", "a=1,c=3"},
        {"removed task that is not there", "a=1,b=2", {"x"}, "", "a=1,b=2"},
        {"a row between two entries", "a=10,c=30", {}, "x=20", "a=10,x=20,c=30"},
        {"a row before every entry", "a=10,c=30", {}, "x=-1", "x=-1,a=10,c=30"},
        {"a row after every entry goes last", "a=10,c=30", {}, "x=31", "a=10,c=30,x=31"},
        {"an entry with an equal order stays ahead of the row", "a=10,b=20", {}, "x=10", "a=10,x=10,b=20"},
        {"two rows for one task: the later counts", "a=10,b=20", {}, "x=5,x=25", "a=10,b=20,x=25"},
        {"a row both added and removed is inserted", "a=10,x=30,b=20", {"x"}, "x=15", "a=10,x=15,b=20"},
        {"a row moves a task already in the list", "a=10,b=20,c=30", {}, "a=25", "b=20,a=25,c=30"},
        {"rows with equal orders go in reverse", "a=10", {}, "x=5,y=5,z=5", "z=5,y=5,x=5,a=10"},
        {"rows are sorted among themselves", "a=10,b=20", {}, "y=30,x=15,w=1", "w=1,a=10,x=15,b=20,y=30"},
        {"rows into an empty list", "", {}, "y=2,x=1", "x=1,y=2"},
        {"an unsorted list takes a row before the first larger entry", "c=30,a=10", {}, "x=20", "x=20,c=30,a=10"},
        {"removed and added together", "a=1,b=2,c=3", {"a", "c"}, "d=0", "d=0,b=2"},
        {"everything removed", "a=1", {"a"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the change edits the list in place.
        auto list = positions_of(c.before);
        QueuePositionDto::apply_order_change(list, c.removed, rows_of(c.added));
        EXPECT_EQ(spec_of(list), c.after);
        // Positions must run from 1 without gaps. They all start at 0, so even the case with an
        // empty change needs its entries numbered 1 and 2.
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].position, static_cast<std::int32_t>(i + 1));
    }
}

}  // namespace
}  // namespace quorvale::protocol
