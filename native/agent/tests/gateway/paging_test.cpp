// paging_test.cpp: the task and queue pages cut from the hub's mirrored tables, and the agent
// snapshot that leaves those tables out.
// Ids are compared as bytes; queue rows of one order never split across pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include <boost/json/parse.hpp>

#include "gateway/dispatch.hpp"
#include "gateway/paging.hpp"
#include "gateway_test_support.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

using protocol::TablePageParams;
using protocol::TableSection;

// Zero padding makes byte order equal number order up to 99999: task-00009 sorts before
// task-00010, while unpadded 9 would sort after 10. The text needs 11 bytes with its terminator,
// so the buffer has room.
std::string id_of(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "task-%05d", n);
    return text;
}

// Builds tasks 0 to count-1 in shuffled order, so that a page comes out sorted only if the paging
// code sorts it. The fixed seed gives the same order on each run.
protocol::DaemonSnapshot with_tasks(int count) {
    protocol::DaemonSnapshot snapshot;
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = i;
    // The hub keeps tasks in arrival order, not by id.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    for (int n : order) {
        protocol::TaskDto task;
        task.task_id = id_of(n);
        task.url = "https://example.com/" + task.task_id;
        snapshot.tasks.push_back(std::move(task));
    }
    return snapshot;
}

// Row i is named q followed by i and takes its order from the argument, so repeated values make
// ties and the ids still tell the tied rows apart.
protocol::DaemonSnapshot with_queue(std::vector<std::int64_t> orders) {
    protocol::DaemonSnapshot snapshot;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        snapshot.queue_positions.push_back({"q" + std::to_string(i), static_cast<std::int32_t>(i), orders[i]});
    }
    return snapshot;
}

// No cursor means from the start, and no limit means the default page size, which the first test
// shows to be 2000.
TablePageParams tasks_after(std::optional<std::string> cursor, std::optional<std::uint32_t> limit = std::nullopt) {
    return TablePageParams{TableSection::tasks, std::move(cursor), limit};
}

// Here the cursor is an order written as a decimal number, where the tasks section takes an id.
TablePageParams queue_after(std::optional<std::string> cursor, std::optional<std::uint32_t> limit = std::nullopt) {
    return TablePageParams{TableSection::queue, std::move(cursor), limit};
}

std::vector<std::string> ids(const protocol::TablePage& page) {
    std::vector<std::string> out;
    for (const auto& task : page.tasks) out.push_back(task.task_id);
    return out;
}

std::vector<std::int64_t> orders(const protocol::TablePage& page) {
    std::vector<std::int64_t> out;
    for (const auto& row : page.queue) out.push_back(row.order);
    return out;
}

TEST(TaskPages, TwoThousandFiveHundredTasksInTwoPages) {
    const auto daemon = with_tasks(2500);
    auto first = paging::cut_table_page(daemon, tasks_after(std::nullopt));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->total, 2500u);
    ASSERT_EQ(first->tasks.size(), 2000u);
    // ASSERT ends the test at the first wrong id, where EXPECT could print up to 2000 failures for
    // one misplaced row.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(first->tasks[i].task_id, id_of(i));
    ASSERT_TRUE(first->next_cursor);
    // The cursor is the last id of this page and the next page begins strictly after it, so no row
    // is repeated or skipped.
    EXPECT_EQ(*first->next_cursor, id_of(1999));

    auto second = paging::cut_table_page(daemon, tasks_after(first->next_cursor));
    ASSERT_TRUE(second.ok());
    // The total counts the whole table, not the rows left after the cursor.
    EXPECT_EQ(second->total, 2500u);
    ASSERT_EQ(second->tasks.size(), 500u);
    EXPECT_EQ(second->tasks.front().task_id, id_of(2000));
    EXPECT_EQ(second->tasks.back().task_id, id_of(2499));
    // A missing cursor is the sign that this was the last page.
    EXPECT_FALSE(second->next_cursor);
}

TEST(TaskPages, LimitsAndCursors) {
    const auto daemon = with_tasks(6000);
    struct Case {
        const char* name;
        TablePageParams params;
        std::size_t rows;
        std::optional<std::string> next;
    };
    // Limits are clamped to 1 to 5000. After 5989 exactly ten tasks remain, 5990 to 5999, so there
    // is no next cursor; after 5988 eleven remain, so ten are returned and the cursor is 5998. A
    // cursor need not name an existing task: task-00002x sorts between 2 and 3, so two rows give 3
    // and 4. Paging can go on even if the task at the cursor has been removed.
    const Case cases[] = {
        {"limit 0 counts as 1", tasks_after(std::nullopt, 0), 1, id_of(0)},
        {"limit above 5000 is 5000", tasks_after(std::nullopt, 100000), 5000, id_of(4999)},
        {"exactly the rest", tasks_after(id_of(5989), 10), 10, std::nullopt},
        {"one more than the rest", tasks_after(id_of(5988), 10), 10, id_of(5998)},
        {"cursor after every id", tasks_after("zzz"), 0, std::nullopt},
        {"cursor of no task", tasks_after("task-00002x", 2), 2, id_of(4)},
        {"empty cursor sorts first", tasks_after("", 1), 1, id_of(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = paging::cut_table_page(daemon, c.params);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page->total, 6000u);
        EXPECT_EQ(page->tasks.size(), c.rows);
        EXPECT_EQ(page->next_cursor, c.next);
        EXPECT_TRUE(std::is_sorted(page->tasks.begin(), page->tasks.end(),
                                   [](const auto& a, const auto& b) { return a.task_id < b.task_id; }));
    }
}

TEST(TaskPages, IdsCompareAsBytes) {
    protocol::DaemonSnapshot daemon;
    // The last of these bytes matters: 0xC3 is negative as a signed char, and a signed comparison
    // would put that id first instead of last.
    for (const char* id : {"b", "\xC3\xA9", "a", "ab", "B"}) {
        protocol::TaskDto task;
        task.task_id = id;
        daemon.tasks.push_back(task);
    }
    auto page = paging::cut_table_page(daemon, tasks_after(std::nullopt));
    ASSERT_TRUE(page.ok());
    // Upper case before lower case, a prefix before its extensions, UTF-8 bytes above ASCII.
    EXPECT_EQ(ids(*page), (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(TaskPages, EmptyTableAnswersNoRowsAndNoCursorInTheWireForm) {
    auto page = paging::cut_table_page(protocol::DaemonSnapshot{}, tasks_after(std::nullopt));
    ASSERT_TRUE(page.ok());
    // The cut works on the daemon tables alone, so the epoch and sequence are filled in
    // afterwards.
    page->epoch = "e";
    page->sequence = 3;
    // Empty rows and an absent cursor leave their keys out of the text, while a total of zero is
    // still written.
    EXPECT_EQ(json::serialize(page->to_value()), R"({"epoch":"e","sequence":3,"section":"tasks","total":0})");
}

TEST(QueuePages, TiesStayOnOnePage) {
    const auto daemon = with_queue({1, 2, 2, 2, 3});
    // The limit of 2 is reached inside the run of 2s, so the page grows to four rows to finish it.
    // The cursor holds just the order, and the next page starts after order 2, so tied rows left
    // behind would be lost.
    auto first = paging::cut_table_page(daemon, queue_after(std::nullopt, 2));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(orders(*first), (std::vector<std::int64_t>{1, 2, 2, 2}));
    EXPECT_EQ(first->next_cursor, std::optional<std::string>("2"));
    EXPECT_EQ(first->total, 5u);

    auto second = paging::cut_table_page(daemon, queue_after(first->next_cursor, 2));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(orders(*second), (std::vector<std::int64_t>{3}));
    EXPECT_FALSE(second->next_cursor);
    EXPECT_EQ(second->queue[0].task_id, "q4");
}

TEST(QueuePages, CursorsStartAfterTheirOrder) {
    const auto daemon = with_queue({-10, -5, -5, 0, 7, 7, 9});
    struct Case {
        const char* cursor;
        std::optional<std::uint32_t> limit;
        std::vector<std::int64_t> rows;
        std::optional<std::string> next;
    };
    // With cursor -6, which no row has, the page starts at -5 and the limit of 1 stretches to both
    // tied rows. A leading plus is accepted. Both ends of the 64-bit range are valid cursors: the
    // lowest gives the first row, the highest gives none.
    const Case cases[] = {
        {"-5", std::nullopt, {0, 7, 7, 9}, std::nullopt},
        {"-6", 1, {-5, -5}, "-5"},
        {"+0", 1, {7, 7}, "7"},
        {"9", 1, {}, std::nullopt},
        {"-9223372036854775808", 1, {-10}, "-10"},
        {"9223372036854775807", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor);
        auto page = paging::cut_table_page(daemon, queue_after(std::string(c.cursor), c.limit));
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(orders(*page), c.rows);
        EXPECT_EQ(page->next_cursor, c.next);
    }
}

TEST(QueuePages, CursorsThatAreNoNumber) {
    const auto daemon = with_queue({1, 2});
    // Unlike a task cursor, an empty queue cursor is refused. So are a sign without digits, two
    // signs, surrounding spaces, fractions and hex. The last two values lie one step outside the
    // signed 64-bit range, whose ends are accepted in the test above.
    for (const char* cursor : {"", "+", "-", "1.5", " 1", "1 ", "+-1", "0x10", "99999999999999999999",
                               "9223372036854775808", "-9223372036854775809"}) {
        SCOPED_TRACE(cursor);
        EXPECT_FALSE(paging::cut_table_page(daemon, queue_after(std::string(cursor))).ok());
    }
}

// Runs requests through dispatch against a hub that holds three tasks, two queue rows and two
// pairing requests, so parameter decoding, paging and the wire form are tested together.
class PagingMethodsTest : public ::testing::Test {
protected:
    PagingMethodsTest() {
        protocol::AgentSnapshot snapshot;
        snapshot.daemon = with_tasks(3);
        snapshot.daemon.queue_positions = with_queue({4, 5}).queue_positions;
        snapshot.daemon.task_total = 99;  // what the daemon announced; the tables now say otherwise
        protocol::LinkPairingRequestDto expired;
        expired.session_id = "old";
        // An expiry long past with a leftover ttl of 123. The stored number differs from the
        // expected 0, so the snapshot test can tell a recomputed ttl from a copied one.
        expired.expires_at_unix_ms = 1000;
        expired.ttl_ms = 123;
        protocol::LinkPairingRequestDto later;
        later.session_id = "new";
        later.expires_at_unix_ms = std::numeric_limits<std::int64_t>::max();
        snapshot.link_pairing_requests = {expired, later};
        services_.hub.emplace(event_hub::AgentStateTables(std::move(snapshot)));
    }

    // Absent params and JSON null are different requests: nullopt sends no params at all. The text
    // has to be valid JSON, because json::parse throws on anything else. The context is a named
    // local so that it outlives the coroutine, which run drives to its end before returning.
    RpcOutcome call(std::string method, std::optional<std::string> params) {
        std::optional<json::value> value;
        if (params) value = json::parse(*params);
        auto context = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, false);
        return run(*runtime_, dispatch(request(std::move(method), std::move(value)), services_, context));
    }

    GatewayServices services_;
    // Declared after services_, so it is destroyed first, while the services its work may refer to
    // still exist.
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

TEST_F(PagingMethodsTest, SnapshotLeavesTheTablesToThePages) {
    // The method takes no parameters, and an unknown one is ignored rather than refused.
    auto outcome = call("system.snapshot", R"({"anything":1})");
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    const auto& value = outcome.value().as_object();
    EXPECT_EQ(value.at("epoch"), json::value(services_.hub->epoch()));
    EXPECT_EQ(value.at("sequence"), 0);
    const auto& body = value.at("body").as_object();
    EXPECT_EQ(body.at("role"), "agent");
    const auto& daemon = body.at("snapshot").at("daemon").as_object();
    // The keys stay in the snapshot with empty arrays, so a reader finds the same shape as with
    // rows.
    EXPECT_TRUE(daemon.at("tasks").as_array().empty());
    EXPECT_TRUE(daemon.at("queuePositions").as_array().empty());
    // Counted from the tables, 3 tasks and 2 queue rows, in place of the announced 99.
    EXPECT_EQ(daemon.at("taskTotal"), 3);
    EXPECT_EQ(daemon.at("queueTotal"), 2);
    const auto& pairing = body.at("snapshot").at("linkPairingRequests").as_array();
    // The time left is worked out when the snapshot is made and stops at 0 for an expired request,
    // instead of going negative or keeping the stored 123.
    EXPECT_EQ(pairing[0].at("ttlMs"), 0);
    EXPECT_GT(pairing[1].at("ttlMs").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(body.at("snapshot").at("session"), nullptr);
    // The hub's own copy keeps its rows.
    EXPECT_EQ(services_.hub->lock().tables().daemon().tasks.size(), 3u);
}

// Where a table has no rows there is nothing to count, so the announced total of 7 survives. A
// total that was not announced stays unset and does not become 0.
TEST(Snapshot, EmptyTablesKeepTheDaemonsTotals) {
    protocol::DaemonSnapshot daemon;
    daemon.task_total = 7;
    auto copy = paging::clone_without_tables(daemon);
    EXPECT_EQ(copy.task_total, std::optional<std::uint64_t>(7));
    EXPECT_EQ(copy.queue_total, std::nullopt);
}

// The queue holds orders 4 and 5, so a limit of 1 returns q0 and the cursor is the text 4. The
// row's position is left out of the wire form.
TEST_F(PagingMethodsTest, PageMethodAnswersInWireForm) {
    auto outcome = call("system.taskPage", R"({"section":"queue","limit":1})");
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    EXPECT_EQ(json::serialize(outcome.value()),
              R"({"epoch":")" + services_.hub->epoch() +
                  R"(","sequence":0,"section":"queue","total":2,"queue":[{"taskId":"q0","order":4}],"nextCursor":"4"})");
}

TEST_F(PagingMethodsTest, PageMethodRefusals) {
    struct Case {
        const char* name;
        std::optional<std::string> params;
        RpcErrorData error;
    };
    // Params that cannot be decoded give this plain error. A queue cursor that is text but no
    // number gets through decoding and is refused at the cut, so its error also names the cursor.
    const RpcErrorData invalid = error_data(RpcErrorCode::invalid_argument);
    const Case cases[] = {
        {"no params", std::nullopt, invalid},
        {"unknown section", R"({"section":"groups"})", invalid},
        {"cursor not text", R"({"section":"tasks","cursor":5})", invalid},
        {"negative limit", R"({"section":"tasks","limit":-1})", invalid},
        {"bad queue cursor", R"({"section":"queue","cursor":"1.5"})",
         error_data(RpcErrorCode::invalid_argument, false, "cursor")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = call("system.taskPage", c.params);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
    }
    // To the tasks section 1.5 is just bytes to sort by, so the text that a queue page refuses is
    // accepted here.
    auto task_cursor = call("system.taskPage", R"({"section":"tasks","cursor":"1.5"})");
    EXPECT_TRUE(task_cursor.ok()) << "a task cursor is never refused";
}

TEST_F(PagingMethodsTest, PagesReportTheSequenceTheyWereCutAt) {
    // The copy is a handle on the same hub state: the event published through it raises the
    // sequence that dispatch reads through services_ from 0 to 1. The event touches no rows, so
    // the total stays 3.
    auto hub = *services_.hub;
    hub.publish(protocol::AgentEvent::daemon_connection_changed(true));
    auto outcome = call("system.taskPage", R"({"section":"tasks"})");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().at("sequence"), 1);
    EXPECT_EQ(outcome.value().at("total"), 3);
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
