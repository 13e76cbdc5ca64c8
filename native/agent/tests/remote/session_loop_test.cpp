// The remote session loop over fake ports on a manual clock: the local-to-remote status table,
// progress items, the status tick (missing counts, reports, the progress request, a failure
// stopping the tick), the lines the loop hands to the event handler, and the roster and
// remote task list work of a connection.
#include "remote/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::remote {
namespace {

using std::chrono::seconds;
using RS = protocol::RemoteTaskStatus;

// Codes 1 and 5 share downloading and are the only rows here that count as active. The codes 6, 9
// and -1, which have no status of their own in the table, fall back to accepted and are not
// treated as errors.
TEST(RemoteSessionStatus, LocalStatusMapsToRemoteStatus) {
    const std::pair<std::int32_t, RS> rows[] = {
        {0, RS::accepted}, {1, RS::downloading}, {2, RS::paused}, {3, RS::completed}, {4, RS::failed},
        {5, RS::downloading}, {6, RS::accepted}, {9, RS::accepted}, {-1, RS::accepted},
    };
    for (const auto& [local, remote] : rows) {
        SCOPED_TRACE(local);
        EXPECT_EQ(remote_status_of(local), remote);
        EXPECT_EQ(is_active_local_status(local), local == 1 || local == 5);
    }
}

// Sets four fields and leaves the rest at their defaults, so a test that needs an error text fills
// in error_message afterwards.
protocol::TaskDto rsess_task(std::string id, std::int32_t status, std::int64_t downloaded, std::int64_t total) {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.status = status;
    task.downloaded_bytes = downloaded;
    task.total_bytes = total;
    return task;
}

TEST(RemoteSessionStatus, ProgressItems) {
    struct Row {
        const char* name;
        std::int64_t downloaded;
        std::int64_t total;
        std::int64_t speed;
        std::uint64_t downloaded_out;
        std::uint64_t speed_out;
        double progress;
    };
    // Progress is downloaded over total, held within 0.0 and 1.0: 50 of 200 gives 0.25, and 300 of
    // 200 gives 1.0 while the byte count itself stays 300. A total of zero or less gives 0.0,
    // which avoids the division. Negative bytes and speed become 0 before they are stored as
    // unsigned numbers, where -5 would otherwise turn into a huge value.
    const Row rows[] = {
        {"halfway", 50, 200, 10, 50, 10, 0.25},
        {"no total yet", 500, 0, 10, 500, 10, 0.0},
        {"negative total", 500, -1, 10, 500, 10, 0.0},
        {"more than the total", 300, 200, 0, 300, 0, 1.0},
        {"negative bytes and speed", -5, 100, -7, 0, 0, 0.0},
        {"complete", 200, 200, 3, 200, 3, 1.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json::object item = progress_item("rt-1", rsess_task("l-1", 1, row.downloaded, row.total), row.speed);
        // The size must be asserted before the walk below, which steps an iterator through four
        // members without checking for the end. Walking also fixes the order of the keys, which
        // lookups by name would not.
        ASSERT_EQ(item.size(), 4u);
        auto member = item.begin();
        EXPECT_EQ(member->key(), "taskId");
        EXPECT_EQ((member++)->value(), json::value("rt-1"));
        EXPECT_EQ(member->key(), "downloadedBytes");
        EXPECT_EQ((member++)->value().as_uint64(), row.downloaded_out);
        EXPECT_EQ(member->key(), "speed");
        EXPECT_EQ((member++)->value().as_uint64(), row.speed_out);
        EXPECT_EQ(member->key(), "progress");
        EXPECT_DOUBLE_EQ(member->value().as_double(), row.progress);
    }
}

// Fake ports recording every call.
struct RsessPorts {
    // Guards the fields shared between the port coroutines and the test body. No fake awaits while
    // holding it, so a lock is never carried across a suspension.
    std::mutex mutex;
    // An empty optional stands for a daemon that cannot be asked, while an empty vector is a
    // daemon that answers with no tasks. The status tick treats the two differently: just the
    // second lets missing counts grow.
    std::optional<std::vector<protocol::TaskDto>> tasks = std::vector<protocol::TaskDto>();
    // Remote task id to local task id. The map is sorted, which is why the expected reports come
    // in order of remote id whatever order a test lists them in.
    std::map<std::string, std::string> bindings;
    std::vector<std::string> calls;  // in order, e.g. "report rt-1 failed local task disappeared"
    std::vector<json::value> progress;
    // Events are kept apart from calls, so a test can expect an empty call list even though lines
    // were handled.
    std::vector<json::value> events;
    std::optional<RemoteError> report_failure_for;  // reports of "rt-fail" fail with this
    bool progress_fails = false;
    int remote_task_failures = 0;  // list refreshes that fail before one succeeds
    bool roster_ok = true;
    // Runs while handle_event holds the mutex, so a replacement must not lock it again.
    std::function<RemoteResult<EventOutcome>(const json::value&)> outcome = [](const json::value&) {
        return RemoteResult<EventOutcome>(EventOutcome::none);
    };
    SessionPorts ports;

    // Each lambda captures this, and the coroutine ones reach it through the closure stored in
    // ports. The object therefore has to stay in place and outlive any call still running; the
    // rigs shut the runtime down first for that reason.
    RsessPorts() {
        ports.handle_event = [this](cloud::StreamEvent event) -> net::awaitable<RemoteResult<EventOutcome>> {
            std::lock_guard lock(mutex);
            events.push_back(event.body);
            co_return outcome(event.body);
        };
        ports.refresh_roster = [this]() -> net::awaitable<bool> {
            std::lock_guard lock(mutex);
            calls.push_back("roster");
            co_return roster_ok;
        };
        ports.refresh_remote_tasks = [this]() -> net::awaitable<RemoteResult<void>> {
            std::lock_guard lock(mutex);
            calls.push_back("list");
            // Counts down with each failed fetch, so a value of 2 makes the first two calls fail
            // and the third succeed.
            if (remote_task_failures > 0) {
                --remote_task_failures;
                co_return Err(protocol_failure("list failed"));
            }
            co_return RemoteResult<void>{};
        };
        ports.rebuild_bindings = [this]() -> net::awaitable<void> {
            std::lock_guard lock(mutex);
            calls.push_back("rebuild");
            co_return;
        };
        ports.accept_pending = [this]() -> net::awaitable<void> {
            std::lock_guard lock(mutex);
            calls.push_back("accept");
            co_return;
        };
        // A plain function, unlike the other ports, and it returns a copy of the list made under
        // the lock.
        ports.daemon_tasks = [this]() {
            std::lock_guard lock(mutex);
            return tasks;
        };
        ports.bindings = [this]() -> net::awaitable<RemoteResult<std::map<std::string, std::string>>> {
            std::lock_guard lock(mutex);
            // Hands out a copy, so remove_binding can erase from the map during a tick without
            // disturbing what the caller is going through.
            co_return bindings;
        };
        // Always succeeds and records nothing, so session checks don't show up in the expected
        // call lists.
        ports.check_session = []() -> net::awaitable<RemoteResult<void>> { co_return RemoteResult<void>{}; };
        ports.report_status = [this](std::string id, RS status, std::optional<std::string> error,
                                     std::optional<protocol::TaskDto> local) -> net::awaitable<RemoteResult<void>> {
            std::lock_guard lock(mutex);
            // The error and the local task id are added only when present, e.g. "report rt-c
            // failed disk full with l-c". A line without "with" shows that no local task was
            // passed.
            calls.push_back("report " + id + " " + std::string(protocol::wire_name(status)) +
                            (error ? " " + *error : std::string()) + (local ? " with " + local->task_id : std::string()));
            // The call is recorded before it fails, so a refused report still appears in the
            // expected list.
            if (id == "rt-fail" && report_failure_for) co_return Err(*report_failure_for);
            co_return RemoteResult<void>{};
        };
        ports.remove_binding = [this](std::string id) -> net::awaitable<void> {
            std::lock_guard lock(mutex);
            calls.push_back("unbind " + id);
            bindings.erase(id);
            co_return;
        };
        ports.send_progress = [this](json::value body) -> net::awaitable<RemoteResult<void>> {
            std::lock_guard lock(mutex);
            calls.push_back("progress");
            progress.push_back(body);
            if (progress_fails) co_return Err(protocol_failure("progress refused"));
            co_return RemoteResult<void>{};
        };
    }
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// Drives status_tick directly, without the loop or a clock. The record lives as long as the rig,
// so missing counts carry over from one tick to the next.
struct RsessTickRig {
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Tasks still running use the members below: they stop before any of those goes.
    ~RsessTickRig() { runtime->shutdown(); }
    RsessPorts fake;
    SessionRecordCell record;

    // Returns once the tick has finished, so the test body may then change the fake's fields
    // without taking the mutex.
    RemoteResult<void> tick() { return agent::testing::run(*runtime, status_tick(fake.ports, record)); }
    std::map<std::string, std::uint8_t> missing() {
        // The cell comes in as a parameter and not a capture, so the coroutine doesn't depend on
        // the temporary closure. The counts are copied out while the cell is locked.
        return agent::testing::run(*runtime, [](SessionRecordCell& cell) -> net::awaitable<std::map<std::string, std::uint8_t>> {
            auto locked = co_await cell.lock();
            co_return locked->missing_counts;
        }(record));
    }
};

// Follows the count of rt-1 through 1, 2, cleared, 1, 2 and then the third miss in a row, which
// gives the task up. rt-2 is present throughout and shows that the other bindings are still
// reported in each tick.
TEST(RemoteStatusTick, ThreeTicksWithoutTheLocalTaskGiveItUp) {
    RsessTickRig rig;
    rig.fake.bindings = {{"rt-1", "l-1"}, {"rt-2", "l-2"}};
    rig.fake.tasks = std::vector<protocol::TaskDto>{rsess_task("l-2", 2, 10, 100)};
    ASSERT_TRUE(rig.tick().ok());
    // The first miss is silent: nothing is reported for rt-1 and its binding stays.
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"report rt-2 paused with l-2"}));
    ASSERT_TRUE(rig.tick().ok());
    EXPECT_EQ(rig.missing(), (std::map<std::string, std::uint8_t>{{"rt-1", 2}}));
    // Found again: its count goes, and three more misses are needed.
    rig.fake.tasks->push_back(rsess_task("l-1", 0, 0, 0));
    rig.fake.take_calls();
    ASSERT_TRUE(rig.tick().ok());
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"report rt-1 accepted with l-1", "report rt-2 paused with l-2"}));
    EXPECT_TRUE(rig.missing().empty());
    // Takes away l-1 again, which was the last task pushed, and leaves l-2 in place.
    rig.fake.tasks->pop_back();
    ASSERT_TRUE(rig.tick().ok());
    ASSERT_TRUE(rig.tick().ok());
    rig.fake.take_calls();
    EXPECT_EQ(rig.missing(), (std::map<std::string, std::uint8_t>{{"rt-1", 2}}));
    ASSERT_TRUE(rig.tick().ok());
    // The failure is reported before the binding is removed, and without a local task since none
    // exists. The tick then goes on to rt-2.
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"report rt-1 failed local task disappeared",
                                                               "unbind rt-1", "report rt-2 paused with l-2"}));
    // Paused, accepted and failed tasks are not active, and with no active task no progress
    // request is sent at all.
    EXPECT_TRUE(rig.fake.progress.empty());
}

// Four ticks are one more than the three that would give a task up. An absent task list must not
// count as a miss, or a daemon that is down for a while would cost every binding.
TEST(RemoteStatusTick, NoDaemonMeansNoTick) {
    RsessTickRig rig;
    rig.fake.bindings = {{"rt-1", "l-1"}};
    rig.fake.tasks.reset();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.tick().ok());
    EXPECT_TRUE(rig.fake.take_calls().empty());
    EXPECT_TRUE(rig.missing().empty());
}

TEST(RemoteStatusTick, ProgressOfTheActiveTasksOnly) {
    RsessTickRig rig;
    // Listed out of order on purpose: the reports and the progress items are still expected sorted
    // by remote id.
    rig.fake.bindings = {{"rt-b", "l-b"}, {"rt-a", "l-a"}, {"rt-c", "l-c"}};
    auto failed = rsess_task("l-c", 4, 5, 10);
    failed.error_message = "disk full";
    rig.fake.tasks = std::vector<protocol::TaskDto>{rsess_task("l-a", 1, 0, 0), rsess_task("l-b", 5, 300, 200), failed};
    agent::testing::run(*rig.runtime, [](SessionRecordCell& cell) -> net::awaitable<void> {
        auto locked = co_await cell.lock();
        // Speeds are keyed by local task id. l-a gets no entry, so its item is expected to carry a
        // speed of 0.
        locked->local_task_speeds["l-b"] = 4096;
    }(rig.record));
    ASSERT_TRUE(rig.tick().ok());
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"report rt-a downloading with l-a",
                                                               "report rt-b downloading with l-b",
                                                               "report rt-c failed disk full with l-c", "progress"}));
    ASSERT_EQ(rig.fake.progress.size(), 1u);
    // Both active tasks travel in one request and the failed rt-c is left out. The progress values
    // need their decimal point, because a JSON double does not compare equal to an integer.
    const json::value expected = json::parse(
        R"({"items":[{"taskId":"rt-a","downloadedBytes":0,"speed":0,"progress":0.0},)"
        R"({"taskId":"rt-b","downloadedBytes":300,"speed":4096,"progress":1.0}]})");
    EXPECT_EQ(rig.fake.progress[0], expected);
}

// rt-fail sorts between rt-a and rt-z, so a refused report must leave out both the report of rt-z
// and the progress request. In the second row all three reports go through and the tick still
// fails on the last step.
TEST(RemoteStatusTick, AFailureStopsTheRestOfTheTick) {
    struct Row {
        const char* name;
        bool report_fails;
        bool progress_fails;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"a status report", true, false, {"report rt-a downloading with l-a", "report rt-fail downloading with l-f"}},
        {"the progress request", false, true,
         {"report rt-a downloading with l-a", "report rt-fail downloading with l-f", "report rt-z downloading with l-z",
          "progress"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RsessTickRig rig;
        rig.fake.bindings = {{"rt-a", "l-a"}, {"rt-fail", "l-f"}, {"rt-z", "l-z"}};
        rig.fake.tasks = std::vector<protocol::TaskDto>{rsess_task("l-a", 1, 1, 2), rsess_task("l-f", 1, 1, 2),
                                                        rsess_task("l-z", 1, 1, 2)};
        if (row.report_fails) rig.fake.report_failure_for = protocol_failure("report refused");
        rig.fake.progress_fails = row.progress_fails;
        const auto ticked = rig.tick();
        ASSERT_FALSE(ticked.ok());
        EXPECT_EQ(rig.fake.take_calls(), row.calls);
    }
}

// ---- the loop ----

struct RsessLoopRig {
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Tasks still running use the members below: they stop before any of those goes.
    ~RsessLoopRig() { runtime->shutdown(); }
    // Time moves only when a test advances it, so interval ticks happen at exact, repeatable
    // moments.
    async::ManualClock clock;
    RsessPorts fake;
    // Must be declared before lines, whose initialiser moves the sender out of it. The receiver
    // stays here until start() moves it into the loop.
    std::pair<LineSender, LineReceiver> queue = async::channel<cloud::StreamLine>(kLineQueueCapacity);
    // Optional so that a test can drop the sender with reset(), which is how the loop learns that
    // no more lines will come.
    std::optional<LineSender> lines{std::move(queue.first)};
    async::WakeSignal queued;
    async::WakeSignal roster;
    async::WakeSignal first_presence;
    bool live = true;
    std::shared_ptr<SessionRecordCell> record = std::make_shared<SessionRecordCell>();
    std::optional<async::JoinHandle<StreamEnd>> running;

    // Can be called once per rig, since it moves the receiver away. The inputs hold raw pointers
    // to the rig's signals and live flag, which is another reason the runtime must stop before
    // they go.
    void start() {
        SessionInputs inputs{.lines = std::move(queue.second),
                             .queued = &queued,
                             .roster = &roster,
                             .first_presence = &first_presence,
                             .live = &live,
                             .record = record};
        running.emplace(async::spawn(runtime->executor(), run_session(fake.ports, std::move(inputs), clock)));
    }
    // The line is queued before the signal is raised, so a woken loop finds it. Calling this
    // before start() also works: the lines wait in the channel.
    void line(std::string text) {
        ASSERT_TRUE(lines->try_send(cloud::read_stream_line(std::move(text))));
        queued.raise();
    }
    // Waits for the loop to end, so a test first has to drop the sender or queue a line whose
    // event ends the connection. A fatal ASSERT needs a void function, hence ADD_FAILURE and a
    // default result.
    StreamEnd finish() {
        auto joined = agent::testing::run(*runtime, running->join());
        if (!joined) {
            ADD_FAILURE() << "the session loop failed";
            return {};
        }
        return std::move(joined).value();
    }
};

TEST(RemoteSessionLoop, ConnectionStartAndRosterRefreshes) {
    RsessLoopRig rig;
    rig.fake.remote_task_failures = 2;
    rig.start();
    // Both intervals tick at once: the list, acceptance and a status tick; no roster before presence.
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.clock.sleepers() == 1; }));
    // The failed list fetch does not hold back acceptance. The status tick leaves no trace because
    // there are no bindings to report.
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"list", "accept"}));
    // The first presence raises both signals: two refreshes in a row.
    rig.first_presence.raise();
    rig.roster.raise();
    ASSERT_TRUE(agent::testing::eventually([&] {
        std::lock_guard lock(rig.fake.mutex);
        return rig.fake.calls.size() == 2;
    }));
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"roster", "roster"}));
    // The list is fetched again at every 5-second tick until it succeeds, then the bindings rebuilt once.
    for (int second = 1; second <= 15; ++second) {
        // Advances one second at a time and waits until the loop has set its next deadline beyond
        // the current time. A single jump of 15 seconds could let ticks run together.
        rig.clock.advance(seconds(1));
        ASSERT_TRUE(agent::testing::eventually([&] { return rig.clock.next_deadline() > rig.clock.now(); }));
    }
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.clock.sleepers() == 1; }));
    // At 5 seconds the second fetch fails and acceptance still runs; at 10 the third succeeds and
    // the bindings are rebuilt before acceptance; at 15 only acceptance is left.
    EXPECT_EQ(rig.fake.take_calls(),
              (std::vector<std::string>{"list", "accept", "list", "rebuild", "accept", "accept"}));
    // A failed roster refresh is retried at the next 5-second tick.
    {
        std::lock_guard lock(rig.fake.mutex);
        rig.fake.roster_ok = false;
    }
    rig.roster.raise();
    // Waits for the failing refresh to be recorded before roster_ok is set back. The fake reads
    // the flag under the same lock, so that refresh has certainly seen false.
    ASSERT_TRUE(agent::testing::eventually([&] {
        std::lock_guard lock(rig.fake.mutex);
        return rig.fake.calls.size() == 1;
    }));
    {
        std::lock_guard lock(rig.fake.mutex);
        rig.fake.roster_ok = true;
    }
    rig.clock.advance(seconds(5));
    ASSERT_TRUE(agent::testing::eventually([&] {
        std::lock_guard lock(rig.fake.mutex);
        return rig.fake.calls.size() == 3;
    }));
    EXPECT_EQ(rig.fake.take_calls(), (std::vector<std::string>{"roster", "roster", "accept"}));
    rig.lines.reset();
    // The signal wakes the loop so that it notices the dropped sender.
    rig.queued.raise();
    EXPECT_EQ(rig.finish().kind, StreamEnd::Kind::drained);
}

// All five lines are queued and the sender dropped before the loop starts, so it has to drain what
// is left before it ends. Two of them reach the handler.
TEST(RemoteSessionLoop, QueuedLinesAreHandledAfterTheReaderEnds) {
    RsessLoopRig rig;
    rig.live = false;
    // The spaces around the line must not keep it from being read as an event.
    rig.line("  data: {\"type\":\"task.status\",\"id\":\"1\"}  \n");
    rig.line("data: not json\n");
    // The byte 0xff is never valid in UTF-8, so this line is skipped like the one that isn't JSON,
    // and the loop carries on.
    rig.line(std::string("data: {\"type\":\"x\",\"bad\":\"\xff\"}\n"));
    rig.line(": comment\n");
    rig.line("data: {\"type\":\"task.removed\",\"taskId\":\"2\"}\n");
    rig.lines.reset();
    rig.start();
    const StreamEnd end = rig.finish();
    EXPECT_EQ(end.kind, StreamEnd::Kind::drained);
    ASSERT_EQ(rig.fake.events.size(), 2u);
    EXPECT_EQ(rig.fake.events[0].as_object().at("id").as_string(), "1");
    EXPECT_EQ(rig.fake.events[1].as_object().at("taskId").as_string(), "2");
    // No tick ran without the live flag.
    EXPECT_TRUE(rig.fake.take_calls().empty());
}

TEST(RemoteSessionLoop, AnEventCanEndTheConnection) {
    struct Row {
        const char* name;
        EventOutcome outcome;
        StreamEnd::Kind kind;
    };
    const Row rows[] = {
        {"resync", EventOutcome::reconnect, StreamEnd::Kind::reconnect},
        {"taken offline", EventOutcome::taken_offline, StreamEnd::Kind::taken_offline},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RsessLoopRig rig;
        rig.live = false;
        // Every branch spells out the full result type, since a lambda without a declared return
        // type needs all its returns to agree.
        rig.fake.outcome = [&](const json::value& event) {
            if (event.as_object().at("type").as_string() == "end") return RemoteResult<EventOutcome>(row.outcome);
            if (event.as_object().at("type").as_string() == "broken") {
                return RemoteResult<EventOutcome>(Err(protocol_failure("cannot")));
            }
            return RemoteResult<EventOutcome>(EventOutcome::none);
        };
        rig.line("data: {\"type\":\"broken\"}\n");
        rig.line("data: {\"type\":\"end\"}\n");
        // Already queued when the end event is handled, so it shows that the loop stops at once.
        // The sender is never dropped here, so the end can't come from a drained queue.
        rig.line("data: {\"type\":\"after\"}\n");
        rig.start();
        EXPECT_EQ(rig.finish().kind, row.kind);
        // The failed handler did not stop the loop; the line after the end was not handled.
        ASSERT_EQ(rig.fake.events.size(), 2u);
        EXPECT_EQ(rig.fake.events[1].as_object().at("type").as_string(), "end");
    }
}

}  // namespace
}  // namespace quorvale::agent::remote
