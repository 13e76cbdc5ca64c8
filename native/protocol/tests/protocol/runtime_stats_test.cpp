/*
 * Checks the record of daemon runtime statistics: which members may be missing or null, the
 * integer range of each, and its object and array forms. A row of the reading table holds a name,
 * the text and one expected error for each of two ways of reading, the empty string meaning that
 * it reads. Writing is checked against complete texts, since the writer puts out the optional
 * members as well.
 */
#include "protocol/runtime_stats.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_round_trip;
using record_test::expect_reads;

// The bare members without braces, in written order, so that other texts can be built around them.
// They are also the first four elements of the array form.
constexpr const char* kFourCounts = R"("activeTasks":1,"pendingTasks":0,"totalDownloadBps":2048,"totalUploadBps":0)";

// The members passed in must bring their own leading comma, or be empty, because they follow the
// last count directly.
std::string stats_with(std::string_view members) { return "{" + std::string(kFourCounts) + std::string(members) + "}"; }

// Two members may be missing, with different rules for null: diskFreeBytes accepts it,
// retryPendingTasks does not. In the array form saveDir is sixth and retryPendingTasks seventh, so
// six elements are enough and five are not. A repeated member and an array of eight elements are
// the cases where the two ways of reading differ, in outcome or in wording.
TEST(DaemonRuntimeStatsDto, ReadingRules) {
    expect_reads<DaemonRuntimeStatsDto>({
        {"empty object", "{}", "missing field `activeTasks`", "missing field `activeTasks`"},
        {"no saveDir", stats_with(""), "missing field `saveDir`", "missing field `saveDir`"},
        {"required members", stats_with(R"(,"saveDir":"/d")"), "", ""},
        {"diskFreeBytes null", stats_with(R"(,"saveDir":"/d","diskFreeBytes":null)"), "", ""},
        {"diskFreeBytes -1", stats_with(R"(,"saveDir":"/d","diskFreeBytes":-1)"),
         "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
        {"activeTasks beyond u32", R"({"activeTasks":4294967296})", "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        {"fractional rate", R"({"activeTasks":1,"pendingTasks":0,"totalDownloadBps":1.5})",
         "invalid type: floating point `1.5`, expected i64", "invalid type: floating point `1.5`, expected i64"},
        {"retryPendingTasks null", stats_with(R"(,"saveDir":"/d","retryPendingTasks":null)"),
         "invalid type: null, expected u32", "invalid type: null, expected u32"},
        {"saveDir null", stats_with(R"(,"saveDir":null)"), "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"repeated member", stats_with(R"(,"saveDir":"/d","activeTasks":2)"), "", "duplicate field `activeTasks`"},
        {"positional, six elements", R"([1,0,2048,0,null,"/d"])", "", ""},
        {"positional, seven elements", R"([1,0,2048,0,7,"/d",3])", "", ""},
        {"positional, four elements", "[1,0,2048,0]", "invalid length 4, expected struct DaemonRuntimeStatsDto with 7 elements",
         "invalid length 4, expected struct DaemonRuntimeStatsDto with 7 elements"},
        {"positional, five elements", "[1,0,2048,0,null]",
         "invalid length 5, expected struct DaemonRuntimeStatsDto with 7 elements",
         "invalid length 5, expected struct DaemonRuntimeStatsDto with 7 elements"},
        {"positional, eight elements", R"([1,0,2048,0,null,"/d",3,0])", "invalid length 8, expected fewer elements in array",
         "invalid length 8, expected 7 elements in sequence"},
        {"a number", "1", "invalid type: integer `1`, expected struct DaemonRuntimeStatsDto",
         "invalid type: integer `1`, expected struct DaemonRuntimeStatsDto"},
    });
}

TEST(DaemonRuntimeStatsDto, WritesEveryMemberWithNullAndZero) {
    auto by_object = DaemonRuntimeStatsDto::from_json(stats_with(R"(,"saveDir":"/d")"));
    auto by_array = DaemonRuntimeStatsDto::from_json(R"([1,0,2048,0,null,"/d"])");
    ASSERT_TRUE(by_object.ok() && by_array.ok());
    // The array gives null for the free space and the object leaves it out; the records must be
    // equal, so the two cannot be told apart after reading.
    EXPECT_EQ(*by_object, *by_array);
    EXPECT_FALSE(by_object->disk_free_bytes);
    EXPECT_EQ(by_object->retry_pending_tasks, 0u);
    // A missing free space is written as null, while a missing retry count has become 0 and is
    // written as that number. Both stand in their fixed places around saveDir.
    EXPECT_EQ(record_test::written(*by_object), stats_with(R"(,"diskFreeBytes":null,"saveDir":"/d","retryPendingTasks":0)"));

    // The numbers sit at the ends of their types: 4294967295 for u32, 18446744073709551615 for u64
    // and 9223372036854775807 for i64. The rates are signed, so -1 is kept.
    expect_round_trip<DaemonRuntimeStatsDto>(
        R"({"activeTasks":4294967295,"pendingTasks":0,"totalDownloadBps":-1,"totalUploadBps":9223372036854775807,)"
        R"("diskFreeBytes":18446744073709551615,"saveDir":"C:\\d\u001f","retryPendingTasks":7})");

    std::string event = R"({"type":"runtimeStatsChanged")";
    // Adds the comma, the given name and the record to an object that is still open. The closing
    // brace is left to the caller, so the expected text has none for the event.
    by_object->write_json_field(event, "data");
    EXPECT_EQ(event, R"({"type":"runtimeStatsChanged","data":)" + record_test::written(*by_object));
}

}  // namespace
}  // namespace quorvale::protocol
