// The background effects' memory of the task table and the timing of a completion batch.
#include "background_effects/task_status.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::background_effects {
namespace {

using namespace std::chrono_literals;

// Only the id and status are required. The default folder "/dl" is absolute and "f.bin" is a plain
// name, so a task built from the defaults yields a path once it completes.
protocol::TaskDto status_task(std::string id, std::int32_t status, std::string name = "f.bin", std::string dir = "/dl") {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.status = status;
    task.file_name = std::move(name);
    task.save_dir = std::move(dir);
    return task;
}

TEST(CompletedDownloadTest, APathOnlyForAnAbsoluteFolderAndAPlainName) {
    struct Row {
        const char* dir;
        const char* name;
        std::optional<std::string> path;
    };
    // The join adds a slash only where the folder lacks one. A relative or empty folder, or a name
    // that holds a slash or is empty, "." or "..", gives no path, while the name itself is still
    // kept.
    const Row rows[] = {
        {"/dl", "a.iso", "/dl/a.iso"},   {"/dl/", "a.iso", "/dl/a.iso"}, {"dl", "a.iso", std::nullopt},
        {"", "a.iso", std::nullopt},     {"/dl", "x/a.iso", std::nullopt}, {"/dl", "..", std::nullopt},
        {"/dl", ".", std::nullopt},      {"/dl", "", std::nullopt},      {"/dl", "/etc/passwd", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.dir) + " + " + row.name);
        const auto completed = CompletedDownload::of(status_task("t", 3, row.name, row.dir));
        EXPECT_EQ(completed.name, row.name);
        EXPECT_EQ(completed.path, row.path);
    }
}

TEST(TaskStatusMapTest, UpdatesCountActiveTasksAndReportKnownCompletions) {
    TaskStatusMap map;
    std::vector<CompletedDownload> done;
    // Status 3 counts as completed, and only a change to it from another recorded status is
    // reported. Status 1 and status 5 below both count as active.
    const auto seen = status_task("seen-done", 3);
    map.update("seen-done", &seen, true, done);
    EXPECT_TRUE(done.empty()) << "a task first seen completed is no completion";

    auto a = status_task("a", 1, "a.iso");
    map.update("a", &a, true, done);
    auto b = status_task("b", 5);
    map.update("b", &b, true, done);
    EXPECT_EQ(map.active(), 2u);

    a.status = 1;  // the same status again changes nothing
    map.update("a", &a, true, done);
    EXPECT_EQ(map.active(), 2u);
    a.status = 3;
    map.update("a", &a, true, done);
    EXPECT_EQ(done, (std::vector<CompletedDownload>{{"a.iso", "/dl/a.iso"}}));
    EXPECT_EQ(map.active(), 1u);
    map.update("a", &a, true, done);
    EXPECT_EQ(done.size(), 1u) << "completed once";

    b.status = 3;
    map.update("b", &b, false, done);
    EXPECT_EQ(done.size(), 1u) << "no completion while notifications are off";
    EXPECT_EQ(map.status_of("b"), 3) << "the status is still recorded";
    EXPECT_EQ(map.active(), 0u);

    auto c = status_task("c", 1);
    map.update("c", &c, true, done);
    // A null task means the row is gone. The second call finds no record to remove and must not
    // lower the count again.
    map.update("c", nullptr, true, done);
    map.update("c", nullptr, true, done);
    EXPECT_EQ(map.status_of("c"), std::nullopt);
    EXPECT_EQ(map.active(), 0u) << "a deleted active task leaves the count, which never goes below 0";
}

TEST(TaskStatusMapTest, RebuildReportsCompletionsOfKnownTasksInTableOrder) {
    TaskStatusMap map;
    std::vector<CompletedDownload> done;
    map.rebuild({status_task("a", 1, "a"), status_task("b", 3, "b")}, true, done);
    EXPECT_TRUE(done.empty()) << "an empty map records no completions";
    EXPECT_EQ(map.active(), 1u);

    // Only "a" goes from a recorded 1 to 3: "new" was unknown and "b" was already 3. Of the two
    // "c" rows the later one stands, so its 1 is recorded and it counts once.
    map.rebuild({status_task("new", 3, "new"), status_task("b", 3, "b"), status_task("a", 3, "a"),
                 status_task("c", 5, "c"), status_task("c", 1, "c")},
                true, done);
    EXPECT_EQ(done, (std::vector<CompletedDownload>{{"a", "/dl/a"}}));
    EXPECT_EQ(map.active(), 1u) << "one row per id";
    EXPECT_EQ(map.status_of("c"), 1);
}

TEST(CompletionBatchTest, EachCompletionPushesTheFlushButNeverPastThreeSeconds) {
    const async::Clock::time_point t0{};
    CompletionBatch batch;
    batch.add({}, "en", t0);
    EXPECT_FALSE(batch.flush_at.has_value()) << "nothing added, nothing to flush";
    // The flush time is the earlier of now + 800 ms and the first completion + 3 s. At i = 4 now
    // is 2 s, giving 2.8 s; at i = 5 now is 2.5 s, and 3.3 s is cut to 3 s, where it stays.
    for (int i = 0; i < 10; ++i) {
        const auto now = t0 + i * 500ms;
        // Path and locale follow the latest call even when it brings none: i = 9 is odd and not
        // below 5, so both end up missing.
        batch.add({{"f" + std::to_string(i), i % 2 == 0 ? std::optional<std::string>("/dl/f") : std::nullopt}},
                  i < 5 ? std::optional<std::string>("zh") : std::nullopt, now);
        EXPECT_EQ(batch.first_at, t0);
        EXPECT_EQ(batch.flush_at, std::min(now + 800ms, t0 + 3s)) << i;
    }
    EXPECT_EQ(batch.names.size(), 10u);
    EXPECT_EQ(batch.names.back(), "f9");
    EXPECT_EQ(batch.path, std::nullopt) << "the last completion had no path";
    EXPECT_EQ(batch.locale, std::nullopt);
}

}  // namespace
}  // namespace quorvale::agent::background_effects
