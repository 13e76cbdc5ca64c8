// task_tables_test.cpp: the bookkeeping of loading the daemon's tables page by page.
#include "daemon_client/task_tables.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvale::agent::daemon_client {
namespace {

using protocol::TableSection;

// Only the id and the status are filled in: the loading tests tell rows apart by id, and the
// status matters to the ReplaceTasks test alone.
protocol::TaskDto task(std::string id, std::int32_t status = 0) {
    protocol::TaskDto dto;
    dto.task_id = std::move(id);
    dto.status = status;
    return dto;
}

// Puts the ids into the list of the given section and leaves the other list empty. The announced
// total of 99 has nothing to do with the rows passed, so a test that depends on the total
// overwrites it; the default epoch "e" is the one the loads here are started with.
protocol::TablePage page(TableSection section, std::optional<std::string> next, std::vector<std::string> ids = {},
                         std::string epoch = "e") {
    protocol::TablePage p{.epoch = std::move(epoch), .sequence = 1, .section = section, .total = 99};
    for (auto& id : ids) {
        if (section == TableSection::tasks) {
            p.tasks.push_back(task(id));
        } else {
            // The order value is the same for each queue row, because the loading tests check ids
            // and counts, not sorting.
            p.queue.push_back({id, 1});
        }
    }
    // No cursor marks the last page of its section, which is what moves a load on to the next one.
    p.next_cursor = std::move(next);
    return p;
}

TEST(TaskTables, TasksAreLoadedCompletelyBeforeTheQueue) {
    // The two flags choose the tables: the first asks for tasks, the second for the queue.
    auto load = TaskTables::start("e", 1, true, true);
    auto first = load.next_page_request();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->section, TableSection::tasks);
    EXPECT_FALSE(first->cursor.has_value());
    EXPECT_FALSE(first->limit.has_value());
    ASSERT_TRUE(load.apply_page(page(TableSection::tasks, "c1", {"a", "b"})).ok());

    auto second = load.next_page_request();
    EXPECT_EQ(second->cursor, std::optional<std::string>("c1"));
    // A page may be empty and still move on.
    ASSERT_TRUE(load.apply_page(page(TableSection::tasks, "c2")).ok());
    // The empty page moved the cursor from c1 to c2. Running out of rows does not end a section;
    // only a page without a next cursor does.
    EXPECT_EQ(load.next_page_request()->cursor, std::optional<std::string>("c2"));
    ASSERT_TRUE(load.apply_page(page(TableSection::tasks, std::nullopt, {"c"})).ok());

    auto queue = load.next_page_request();
    EXPECT_EQ(queue->section, TableSection::queue);
    // The queue starts from its own beginning; the last tasks cursor, c2, must not leak into it.
    EXPECT_FALSE(queue->cursor.has_value());
    ASSERT_TRUE(load.apply_page(page(TableSection::queue, std::nullopt, {"q"})).ok());
    // Both sections have had their last page, so there is nothing left to ask for and the rows can
    // be taken.
    EXPECT_FALSE(load.next_page_request().has_value());

    // Taking the rows consumes the load, hence the move; the load is not used after this.
    auto rows = std::move(load).take_page();
    ASSERT_TRUE(rows.tasks);
    ASSERT_EQ(rows.tasks->size(), 3u);
    // Index 2 holds "c": the first page gave a and b, the second nothing, the third c.
    EXPECT_EQ((*rows.tasks)[2].task_id, "c");
    ASSERT_TRUE(rows.queue);
    EXPECT_EQ(rows.queue->size(), 1u);
}

TEST(TaskTables, ALoadOfOnlyTheQueueAsksForTheQueueFirstAndLeavesTasksAbsent) {
    auto load = TaskTables::start("e", 1, false, true);
    EXPECT_EQ(load.next_page_request()->section, TableSection::queue);
    ASSERT_TRUE(load.apply_page(page(TableSection::queue, std::nullopt, {"q"})).ok());
    EXPECT_FALSE(load.next_page_request());
    auto rows = std::move(load).take_page();
    // A table that was not asked for is absent, not empty. An empty list would instead read as a
    // table that was loaded and had no rows.
    EXPECT_FALSE(rows.tasks.has_value());
    EXPECT_TRUE(rows.queue.has_value());
}

// Each case starts a fresh load, brings it into a state with prepare, and applies one page that
// must be refused with the given error and leave the tasks list empty.
TEST(TaskTables, RefusedPagesLeaveNoRows) {
    struct Row {
        std::string name;
        // Sets up what is outstanding before the page arrives. A page is only accepted as the
        // answer to a request, so most cases make one first and drop its content.
        std::function<void(TaskTables&)> prepare;
        protocol::TablePage page;
        TableLoadError error;
    };
    // In the last case the first page hands out the cursor "same", the next request carries it,
    // and the answer names "same" again. Following it would fetch the same page for ever, so the
    // load reports Stalled.
    const std::vector<Row> rows = {
        {"another epoch", [](TaskTables& l) { (void)l.next_page_request(); },
         page(TableSection::tasks, std::nullopt, {"a"}, "other"), TableLoadError::EpochChanged},
        {"nothing outstanding", [](TaskTables&) {}, page(TableSection::tasks, std::nullopt, {"a"}),
         TableLoadError::UnexpectedSection},
        {"the other section", [](TaskTables& l) { (void)l.next_page_request(); },
         page(TableSection::queue, std::nullopt, {"a"}), TableLoadError::UnexpectedSection},
        {"a cursor that does not move",
         [](TaskTables& l) {
             (void)l.next_page_request();
             (void)l.apply_page(page(TableSection::tasks, "same", {}));
             (void)l.next_page_request();
         },
         page(TableSection::tasks, "same", {"a"}), TableLoadError::Stalled},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto load = TaskTables::start("e", 1, true, true);
        row.prepare(load);
        auto applied = load.apply_page(row.page);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error(), row.error);
        auto taken = std::move(load).take_page();
        // Tasks were asked for, so the list is there even though no row was kept. The page
        // accepted in the stalled case had no rows, so empty is right there too.
        EXPECT_TRUE(taken.tasks->empty());
    }
    EXPECT_EQ(table_load_error_name(TableLoadError::Stalled), "Stalled");
}

// Rows of many pages come out in page order whatever total the pages announce, one the engine got
// wrong included (the room made ahead follows the total, the rows do not); a page refused in the
// middle adds none of its rows and takes none of those before it.
TEST(TaskTables, RowsOfManyPagesKeepPageOrderWhateverTotalIsAnnounced) {
    // The load really brings 12 task rows and 2 queue rows. Totals of 0, 2 and 7 are too small for
    // the tasks, and the largest 64-bit value could never be reserved as announced, so the total
    // can only be a hint.
    for (const std::uint64_t total : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{7},
                                      std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(total);
        auto load = TaskTables::start("e", 1, true, true);
        std::vector<std::string> expected;
        for (int p = 0; p < 4; ++p) {
            (void)load.next_page_request();
            std::vector<std::string> ids;
            for (int r = 0; r < 3; ++r) ids.push_back("t" + std::to_string(p) + "-" + std::to_string(r));
            expected.insert(expected.end(), ids.begin(), ids.end());
            // Pages 0 to 2 lead on to c0, c1 and c2; page 3 has no cursor and closes the tasks.
            const auto cursor = p == 3 ? std::nullopt : std::optional<std::string>("c" + std::to_string(p));
            auto next = page(TableSection::tasks, cursor, ids);
            next.total = total;
            ASSERT_TRUE(load.apply_page(std::move(next)).ok());
            if (p == 1) {
                (void)load.next_page_request();
                // Comes when 6 of the 12 rows are in. The refusal uses up the outstanding request,
                // so the next turn of the loop has to ask again before page 2 is applied.
                ASSERT_FALSE(load.apply_page(page(TableSection::tasks, "x", {"refused"}, "other")).ok());
            }
        }
        for (int p = 0; p < 2; ++p) {
            (void)load.next_page_request();
            const auto cursor = p == 1 ? std::nullopt : std::optional<std::string>("q");
            auto next = page(TableSection::queue, cursor, {"q" + std::to_string(p)});
            next.total = total;
            ASSERT_TRUE(load.apply_page(std::move(next)).ok());
        }
        EXPECT_FALSE(load.next_page_request());
        auto rows = std::move(load).take_page();
        ASSERT_TRUE(rows.tasks);
        std::vector<std::string> ids;
        for (const auto& row : *rows.tasks) ids.push_back(row.task_id);
        // The 12 ids run from t0-0 to t3-2, with "refused" nowhere among them.
        EXPECT_EQ(ids, expected);
        ASSERT_TRUE(rows.queue);
        ASSERT_EQ(rows.queue->size(), 2u);
        EXPECT_EQ((*rows.queue)[0].task_id, "q0");
        EXPECT_EQ((*rows.queue)[1].task_id, "q1");
    }
}

// The first page of a large table makes room for the rest of it, and that room, just past the
// page's rows, is handed out once for its pages to be faulted in ahead; a small table makes none.
TEST(TaskTables, TheRoomForALargeTableIsHandedOutOnce) {
    auto load = TaskTables::start("e", 1, true, true);
    // No page has announced a total yet, so there is no room to hand out.
    EXPECT_FALSE(load.take_new_room());
    (void)load.next_page_request();
    auto first = page(TableSection::tasks, "c1", {"a", "b"});
    first.total = 1000;
    ASSERT_TRUE(load.apply_page(std::move(first)).ok());
    auto room = load.take_new_room();
    ASSERT_TRUE(room);
    // 1000 rows announced less the 2 the page brought leaves room for 998.
    EXPECT_EQ(room->bytes, 998 * sizeof(protocol::TaskDto));
    EXPECT_FALSE(load.take_new_room());
    (void)load.next_page_request();
    auto second = page(TableSection::tasks, std::nullopt, {"c"});
    second.total = 1000;
    ASSERT_TRUE(load.apply_page(std::move(second)).ok());
    // The second page fits into the room already made, so nothing new is reserved.
    EXPECT_FALSE(load.take_new_room());
    (void)load.next_page_request();
    auto queue = page(TableSection::queue, std::nullopt, {"a"});
    queue.total = 1;
    ASSERT_TRUE(load.apply_page(std::move(queue)).ok());
    // One row announced and one row delivered: the queue needs no room beyond its first page.
    EXPECT_FALSE(load.take_new_room());
    auto rows = std::move(load).take_page();
    ASSERT_TRUE(rows.tasks);
    // The third row went into the reserved room without the list being reallocated. Had it moved,
    // the address handed out earlier would point into freed memory.
    ASSERT_EQ(rows.tasks->size(), 3u);
    // The room began right after the first page's rows, in the list that kept them.
    EXPECT_EQ(room->data, static_cast<void*>(rows.tasks->data() + 2));
    EXPECT_EQ((*rows.tasks)[2].task_id, "c");
}

// The way a link reads its pages: rows read straight onto the load's lists, the page itself empty.
// Applied, they are the page's; refused, or read onto the section not asked for, they are taken off
// again; rows read for an answer that never got applied are dropped before the next read.
TEST(TaskTables, RowsReadOntoTheLoadsListsBelongToThePageApplied) {
    auto load = TaskTables::start("e", 1, true, true);
    (void)load.next_page_request();
    // These point at the load's own lists, so pushing here changes the load before any page is
    // applied.
    auto rows = load.page_rows();
    rows.tasks->push_back(task("a"));
    rows.tasks->push_back(task("b"));
    // Tasks are outstanding, so this queue row belongs to no answer and must go when the tasks
    // page is applied; the last check of the test looks for it.
    rows.queue->push_back({"stray", 1});
    auto first = page(TableSection::tasks, "c1");
    first.total = 100;
    ASSERT_TRUE(load.apply_page(std::move(first)).ok());
    auto room = load.take_new_room();
    ASSERT_TRUE(room) << "rows read onto the list count as the first page's";
    // 100 announced less a and b, although the page object itself carried no rows.
    EXPECT_EQ(room->bytes, 98 * sizeof(protocol::TaskDto));

    // Read for an answer that was dropped (another call's), then the right one.
    (void)load.next_page_request();
    load.page_rows().tasks->push_back(task("dropped"));
    // Asking for the lists again discards what was read since the last applied page: "dropped"
    // goes, while a and b stay.
    rows = load.page_rows();
    EXPECT_EQ(rows.tasks->size(), 2u);
    rows.tasks->push_back(task("c"));
    // A page read apart brings its own rows, after those read onto the list.
    ASSERT_TRUE(load.apply_page(page(TableSection::tasks, "c2", {"d"})).ok());

    (void)load.next_page_request();
    // The row is already on the list when the page turns out to be of another epoch, so the
    // refusal has to cut the list back to its four accepted rows.
    load.page_rows().tasks->push_back(task("refused"));
    ASSERT_FALSE(load.apply_page(page(TableSection::tasks, "c3", {}, "other")).ok());

    // A second load covers the other refusal: a task row was read, but the answer that arrives is
    // for the queue.
    auto retry = TaskTables::start("e", 1, true, true);
    (void)retry.next_page_request();
    retry.page_rows().tasks->push_back(task("x"));
    EXPECT_EQ(retry.apply_page(page(TableSection::queue, std::nullopt)).error(), TableLoadError::UnexpectedSection);
    EXPECT_TRUE(std::move(retry).take_page().tasks->empty());

    auto taken = std::move(load).take_page();
    std::vector<std::string> ids;
    for (const auto& row : *taken.tasks) ids.push_back(row.task_id);
    // a and b came through the lists, c through the lists with the second page, and d inside that
    // page.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(taken.queue->empty()) << "rows read onto the queue while tasks were asked for";
}

TEST(TaskTables, CursorsThatComeRoundAgainStopTheLoad) {
    auto load = TaskTables::start("e", 1, true, true);
    (void)load.next_page_request();
    ASSERT_TRUE(load.apply_page(page(TableSection::tasks, "c1", {"a"})).ok());
    EXPECT_EQ(load.next_page_request()->cursor, std::optional<std::string>("c1"));
    ASSERT_TRUE(load.apply_page(page(TableSection::tasks, "c2", {"b"})).ok());
    EXPECT_EQ(load.next_page_request()->cursor, std::optional<std::string>("c2"));
    // Back to c1: paging on would go round for ever.
    auto cycled = load.apply_page(page(TableSection::tasks, "c1", {"a"}));
    // The request carried c2 and the answer names c1, so comparing with the latest cursor alone
    // would miss this. The load has to remember the earlier cursors of the section.
    ASSERT_FALSE(cycled.ok());
    EXPECT_EQ(cycled.error(), TableLoadError::Stalled);

    // Each section keeps its own cursors: the queue may use a text the tasks used.
    auto other = TaskTables::start("e", 1, true, true);
    (void)other.next_page_request();
    ASSERT_TRUE(other.apply_page(page(TableSection::tasks, "x", {"a"})).ok());
    (void)other.next_page_request();
    ASSERT_TRUE(other.apply_page(page(TableSection::tasks, std::nullopt, {"b"})).ok());
    // The tasks ended with the page without a cursor, so the text "x" now lies behind in another
    // section.
    EXPECT_EQ(other.next_page_request()->section, TableSection::queue);
    EXPECT_TRUE(other.apply_page(page(TableSection::queue, "x", {"q"})).ok());
}

// The first request carries no cursor, so whatever cursor the first answer names cannot be a
// repeat.
TEST(TaskTables, AFirstPageCanNeverStall) {
    auto load = TaskTables::start("e", 1, true, false);
    (void)load.next_page_request();
    EXPECT_TRUE(load.apply_page(page(TableSection::tasks, "c", {"a"})).ok());
}

TEST(TaskTables, AfterARefusalNothingIsOutstanding) {
    auto load = TaskTables::start("e", 1, true, false);
    (void)load.next_page_request();
    EXPECT_FALSE(load.apply_page(page(TableSection::queue, std::nullopt)).ok());
    // This page has the right section and epoch, yet it is refused: the earlier refusal used up
    // the request, and a new one must be made before a page can be applied.
    EXPECT_EQ(load.apply_page(page(TableSection::tasks, std::nullopt)).error(), TableLoadError::UnexpectedSection);
}

TEST(SetQueueRows, SortsByOrderThenTaskIdAndNumbersFromOne) {
    protocol::DaemonSnapshot snapshot;
    // Set beforehand to show that the full list of rows replaces a bare total.
    snapshot.queue_total = 3;
    // -1 sorts before 5, and the three rows that share order 5 are settled by id as text: a, ab,
    // b. Positions then count 1 to 4 over the whole list, not per order value.
    set_queue_rows(snapshot, {{"b", 5}, {"z", -1}, {"a", 5}, {"ab", 5}});
    ASSERT_EQ(snapshot.queue_positions.size(), 4u);
    EXPECT_EQ(snapshot.queue_positions[0], (protocol::QueuePositionDto{"z", 1, -1}));
    EXPECT_EQ(snapshot.queue_positions[1], (protocol::QueuePositionDto{"a", 2, 5}));
    EXPECT_EQ(snapshot.queue_positions[2], (protocol::QueuePositionDto{"ab", 3, 5}));
    EXPECT_EQ(snapshot.queue_positions[3], (protocol::QueuePositionDto{"b", 4, 5}));
    // Once the rows themselves are known, the separate total is cleared.
    EXPECT_FALSE(snapshot.queue_total.has_value());
}

// Rows already in order, as the engine pages them, come out in that order and numbered the same.
TEST(SetQueueRows, RowsAlreadyInOrderKeepIt) {
    protocol::DaemonSnapshot snapshot;
    // The orders run -1, 5, 5, 5, 9 with ids rising among the equal ones, so sorting has nothing
    // to move and index 2 gets position 3.
    set_queue_rows(snapshot, {{"z", -1}, {"a", 5}, {"ab", 5}, {"b", 5}, {"c", 9}});
    ASSERT_EQ(snapshot.queue_positions.size(), 5u);
    EXPECT_EQ(snapshot.queue_positions[0], (protocol::QueuePositionDto{"z", 1, -1}));
    EXPECT_EQ(snapshot.queue_positions[2], (protocol::QueuePositionDto{"ab", 3, 5}));
    EXPECT_EQ(snapshot.queue_positions[4], (protocol::QueuePositionDto{"c", 5, 9}));
}

TEST(ReplaceTasks, RuntimeSamplesFollowTheNewTaskList) {
    protocol::DaemonSnapshot snapshot;
    // This equals the number of new tasks, so the total is cleared even where it would agree with
    // the list.
    snapshot.task_total = 4;
    auto sample = [](std::string id) {
        protocol::TaskRuntimeDto dto;
        dto.task_id = id;
        dto.active_transfers = 4;
        dto.connected_peers = 2;
        dto.segments = {protocol::TaskSegmentDto{.index = 0, .active = true}};
        return dto;
    };
    // Five samples against four new tasks: "gone" has no task to belong to.
    for (auto id : {"gone", "done", "running", "preparing", "paused"}) snapshot.task_runtime.emplace(id, sample(id));

    replace_tasks(snapshot, {task("done", protocol::task_status::kCompleted), task("running", protocol::task_status::kDownloading),
                             task("preparing", protocol::task_status::kPreparing), task("paused", protocol::task_status::kPaused)});

    EXPECT_FALSE(snapshot.task_total.has_value());
    EXPECT_EQ(snapshot.tasks.size(), 4u);
    EXPECT_FALSE(snapshot.task_runtime.contains("gone"));
    // A completed task is in the new list but still loses its sample, so being listed is not
    // enough to keep one.
    EXPECT_FALSE(snapshot.task_runtime.contains("done"));
    // Downloading and preparing tasks keep their samples unchanged in every member.
    EXPECT_EQ(snapshot.task_runtime.at("running"), sample("running"));
    EXPECT_EQ(snapshot.task_runtime.at("preparing"), sample("preparing"));
    // A paused task keeps its sample, but the live figures are reset: 4 transfers and 2 peers
    // become 0, and the segment stays in the list marked inactive.
    const auto& paused = snapshot.task_runtime.at("paused");
    EXPECT_EQ(paused.active_transfers, std::optional<std::uint32_t>(0));
    EXPECT_EQ(paused.connected_peers, std::optional<std::uint32_t>(0));
    EXPECT_EQ(paused.segments[0].active, std::optional<bool>(false));
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
