// dispatch_test.cpp: the task list's compaction and the reply cap that keeps it within what a
// browser accepts.
#include <gtest/gtest.h>

#include "nmh/dispatch.hpp"

namespace quorvale::agent::nmh {
namespace {

// Status 3 counts as completed in these tests, while 0 and 1 are kept with the running tasks.
protocol::TaskDto listed_task(std::string id, std::int32_t status, std::string name = "f") {
    protocol::TaskDto task{};
    task.task_id = std::move(id);
    task.status = status;
    task.file_name = std::move(name);
    return task;
}

// Unfinished tasks come first and keep their order; the completed ones follow by descending id,
// cut to ten.
TEST(NmhTaskList, RunningInEngineOrderThenTheTenLargestCompletedIds) {
    std::vector<protocol::TaskDto> tasks;
    // 7 and 25 share no factor, so this gives each id from 100 to 124 once, in mixed order: 100,
    // 107, 114, 121, 103 and so on. The list can then come out sorted only if the code sorts it.
    for (int i = 0; i < 25; ++i) tasks.push_back(listed_task(std::to_string(100 + i * 7 % 25), 3));
    tasks.insert(tasks.begin() + 5, listed_task("r-b", 1));
    // Inserted later but further forward, so "r-a" stands before "r-b" in the input, as the
    // expected order requires.
    tasks.insert(tasks.begin() + 2, listed_task("r-a", 1));
    tasks.push_back(listed_task("r-c", 0));
    const auto kept = compact_task_list(tasks);
    std::vector<std::string> ids;
    for (const auto& task : kept) ids.push_back(task.task_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r-a", "r-b", "r-c", "124", "123", "122", "121", "120", "119", "118",
                                             "117", "116", "115"}));
}

// "+3" is read as 3 and follows 9. "abc" and "-5" both count as zero and keep their input order.
TEST(NmhTaskList, IdsThatAreNotNumbersCountAsZero) {
    const auto kept = compact_task_list(
        {listed_task("abc", 3), listed_task("12", 3), listed_task("-5", 3), listed_task("9", 3), listed_task("+3", 3)});
    std::vector<std::string> ids;
    for (const auto& task : kept) ids.push_back(task.task_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"12", "9", "+3", "abc", "-5"}));
}

// Past what one frame holds the list is cut, and the reply says how many of how many it shows.
TEST(NmhTaskList, AListCutToFitTheFrameSaysSo) {
    struct Row {
        const char* name;
        std::size_t tasks;
        std::size_t name_size;
        bool cut;
    };
    const Row rows[] = {
        {"a few", 3, 200, false},
        {"a megabyte of names", 20000, 200, true},
        {"one name larger than a frame", 1, kMaxFrameBody, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<protocol::TaskDto> tasks;
        for (std::size_t i = 0; i < row.tasks; ++i) {
            tasks.push_back(listed_task("t" + std::to_string(i), 1, std::string(row.name_size, 'n')));
        }
        // The largest 64-bit message id takes 20 digits, so the size check runs with the longest
        // id the envelope can carry.
        const PipeReply reply = task_list_reply(tasks, 18446744073709551615ull);
        ASSERT_TRUE(reply.tasks);
        EXPECT_TRUE(reply.success);
        const std::size_t size = write_pipe_reply(reply).size();
        EXPECT_LE(size, kMaxFrameBody);
        // A list that fits must be whole and carry no message, since a message is the sign of a
        // cut.
        if (!row.cut) {
            EXPECT_EQ(reply.tasks->size(), tasks.size());
            EXPECT_FALSE(reply.message);
            continue;
        }
        // For the single oversized name this means an empty list: the reply still succeeds and
        // says it shows 0 of 1.
        EXPECT_LT(reply.tasks->size(), tasks.size());
        EXPECT_EQ(reply.message, cut_task_list_message(reply.tasks->size(), tasks.size()));
        if (!reply.tasks->empty()) {
            // Entries are about 300 bytes: the cap leaves less than one entry and the message's room unused.
            EXPECT_GT(size, kMaxFrameBody - 500);
            // Ids count up from t0, so the last one kept proves that the list was cut at its end,
            // with nothing skipped.
            EXPECT_EQ(reply.tasks->back().task_id, "t" + std::to_string(reply.tasks->size() - 1));
        }
    }
    // Pins the wording itself, as the rows above compare against the same function.
    EXPECT_EQ(cut_task_list_message(3, 20000), "showing 3 of 20000 tasks: the rest do not fit one reply");
}

TEST(NmhReply, AbsentMembersAreLeftOut) {
    EXPECT_EQ(write_pipe_reply(PipeReply{.success = false, .msg_id = 2}), R"({"success":false,"msg_id":2})");
    PipeReply full{.success = true, .message = "m", .msg_id = 1, .tasks = std::vector<NmhTask>{NmhTask{.task_id = "1"}}};
    // A `data` that holds a JSON null is present and is written as null, unlike the unset one
    // above, which is left out. Task entries write all their members, even empty ones.
    full.data = boost::json::value(nullptr);
    EXPECT_EQ(write_pipe_reply(full),
              R"({"success":true,"message":"m","msg_id":1,"tasks":[{"taskId":"1","fileName":"","status":0,)"
              R"("downloadedBytes":0,"totalBytes":0,"speed":0,"errorMessage":"","createdAt":""}],"data":null})");
}

// `action` and `msg_id` are taken out of the payload wherever they stand, and the rest keep their
// order.
TEST(NmhRequest, PayloadKeepsTheOtherMembersInOrder) {
    auto read = read_pipe_message(R"({"z":1,"action":"task_op","msg_id":3,"op":"pause","taskId":"a"})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().msg_id, 3u);
    EXPECT_EQ(read.value().action, "task_op");
    EXPECT_EQ(boost::json::serialize(read.value().payload), R"({"z":1,"op":"pause","taskId":"a"})");
}

TEST(NmhRequest, NestingWithinTheReaderLimitReachesThePayload) {
    // 100 nested arrays are accepted, while the 5,000 below must come back as an error and not
    // exhaust the stack.
    std::string nested = R"({"action":"ping","deep":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(read_pipe_message(nested).ok());
    std::string too_deep = R"({"action":"ping","deep":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    auto refused = read_pipe_message(too_deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "recursion limit exceeded");
    // The error carries a position in the text; a line of 0 would mean there was none.
    EXPECT_GT(refused.error().line(), 0u);
}

}  // namespace
}  // namespace quorvale::agent::nmh
