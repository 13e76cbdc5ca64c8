// Tests of the task-event fan-out: the status rule and reconciliation as tables, and the fan-out
// task fed by a real event hub, synchronised by a marker task whose Started closes each step.
#include "task_events/task_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log_capture.hpp"
#include "../runtime/runtime_test_support.hpp"

namespace quorvale::agent::task_events {
namespace {

using namespace agent::testing;
using protocol::AgentEvent;
using protocol::DaemonEvent;
using protocol::WsServerMsg;
using Events = std::vector<TaskEvent>;
using K = TaskEventKind;

// Checks how task frames become Started, Paused, Completed, Failed and Removed events, at two
// levels. record_status, reconcile and apply_task are called directly on their maps; the other
// tests publish frames into an EventHub or a broadcast, from which a fan-out task updates the
// tables and broadcasts the events. That task runs on a runtime of its own pace, so
// FanOutTest::collect and eventually are the two ways to wait until it has handled a frame.
TEST(StatusRuleTest, TransitionsFollowTheTable) {
    struct Row {
        std::optional<std::int32_t> previous;
        std::int32_t next;
        std::optional<TaskEventKind> event;
    };
    // A first sighting makes an event for status 1 but not for 0, 3 or 5, so a task first seen as
    // finished is silent. Status 1 is a start after 0, 2 or 5, but not after 3, 4 or 7. A failure
    // is reported even after a completion, as 3 to 4 shows.
    const Row rows[] = {
        {std::nullopt, 1, K::Started}, {std::nullopt, 0, std::nullopt}, {std::nullopt, 3, std::nullopt},
        {std::nullopt, 5, std::nullopt}, {1, 1, std::nullopt},          {2, 2, std::nullopt},
        {0, 1, K::Started},            {2, 1, K::Started},              {5, 1, K::Started},
        {3, 1, std::nullopt},          {4, 1, std::nullopt},            {7, 1, std::nullopt},
        {1, 2, K::Paused},             {0, 2, K::Paused},               {1, 3, K::Completed},
        {2, 3, K::Completed},          {1, 4, K::Failed},               {3, 4, K::Failed},
        {1, 0, std::nullopt},          {1, 5, std::nullopt},            {1, 9, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << (row.previous ? std::to_string(*row.previous) : "none") << " -> " << row.next);
        StatusMap statuses;
        if (row.previous) statuses["t"] = *row.previous;
        const auto event = record_status(statuses, "t", row.next);
        EXPECT_EQ(event.has_value(), row.event.has_value());
        if (event && row.event) {
            EXPECT_EQ(*event, (TaskEvent{"t", *row.event}));
        }
        EXPECT_EQ(statuses.at("t"), row.next) << "the new status is recorded in every case";
    }
}

TEST(ReconcileTest, VanishedUnfinishedTasksAreRemovedAndNewOnesRecordedSilently) {
    TaskEventState state;
    // running and paused are unfinished and missing from the new list, so they are Removed. done
    // at 3 and failed at 4 leave the table without an event. kept stays at 1 although the list
    // says 2.
    state.statuses = {{"running", 1}, {"done", 3}, {"failed", 4}, {"paused", 2}, {"kept", 1}};
    // Speeds survive for listed tasks alone: stale goes although it has no status entry to be
    // removed with.
    state.speeds = {{"running", {5, 0}}, {"kept", {7, 1}}, {"stale", {1, 1}}};
    Events events = reconcile(state, {task("kept", 2), task("new", 1)});
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.task_id < b.task_id; });
    EXPECT_EQ(events, (Events{{"paused", K::Removed}, {"running", K::Removed}}));
    EXPECT_EQ(state.statuses, (StatusMap{{"kept", 1}, {"new", 1}})) << "a known task keeps its recorded status";
    EXPECT_EQ(state.speeds, (SpeedMap{{"kept", {7, 1}}}));
}

TEST(ApplyTaskTest, DeletedTaskIsNeitherFailedNorRecorded) {
    TaskEventState state;
    state.statuses["x"] = 1;
    state.speeds["x"] = {10, 0};
    auto gone = task("x", 4);
    // This text turns status 4 into a deletion report: no event, the status stays 1, and the speed
    // is dropped.
    gone.error_message = "deleted";
    EXPECT_EQ(apply_task(state, gone), std::nullopt);
    EXPECT_EQ(state.statuses.at("x"), 1);
    EXPECT_FALSE(state.speeds.contains("x"));

    auto failed = task("x", 4);
    failed.error_message = "disk full";
    // The recorded status is still 1, so an ordinary error makes the step 1 to 4 and is reported.
    EXPECT_EQ(apply_task(state, failed), (TaskEvent{"x", K::Failed}));

    auto seeding = task("y", 3);
    // Status 3 is a finished task, but with seeding_status 1 it still uploads and keeps its speeds
    // of 0 and 300.
    seeding.seeding_status = 1;
    state.speeds["y"] = {0, 300};
    (void)apply_task(state, seeding);
    EXPECT_TRUE(state.speeds.contains("y")) << "a seeding task is active";
}

class FanOutTest : public ::testing::Test {
protected:
    // Shuts the runtime down while hub_ and events_, which its fan-out uses, still exist; the
    // members are destroyed after this.
    void TearDown() override { runtime_->shutdown(); }

    void publish(AgentEvent event) { hub_.publish(std::move(event)); }
    void change(const std::string& id, std::int32_t status) { publish(daemon_event(task(id, status))); }

    // Everything the fan-out made for the frames published so far: a marker task is started last
    // and the events before its Started are returned, without those of earlier markers.
    Events collect() {
        // A new name per call is needed: a marker already at status 1 would make no Started, and
        // the loop below would keep waiting.
        const std::string marker = "marker-" + std::to_string(++markers_);
        change(marker, 1);
        // The coroutine reads its captures from the lambda object, a temporary that lives until
        // run returns at the end of this statement.
        return run(*runtime_, [this, marker]() -> net::awaitable<Events> {
            Events events;
            for (;;) {
                auto received = co_await receiver_.recv();
                if (!received.ok()) {
                    ADD_FAILURE() << received.error().display();
                    co_return events;
                }
                // Frames and events keep their order from hub to receiver, so once the marker's
                // Started arrives the frames before it have been handled. The tables can then be
                // read without polling.
                if (received->task_id == marker) co_return events;
                // A snapshot that leaves out an earlier marker makes it Removed; that event is
                // dropped here.
                if (!received->task_id.starts_with("marker-")) events.push_back(*received);
            }
        }());
    }

    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
    event_hub::EventHub hub_{event_hub::AgentStateTables{}};
    TaskEventHub events_ = start(runtime_->executor(), hub_);
    // Subscribes during construction, before a test publishes, so the first events are not missed.
    async::BroadcastReceiver<TaskEvent> receiver_ = events_.subscribe();
    int markers_ = 0;
};

TEST_F(FanOutTest, TaskChangesYieldTheirTransitions) {
    change("a", 1);
    change("b", 0);
    change("b", 1);
    change("c", 1);
    change("c", 2);
    change("c", 1);
    // Seen first as finished, d makes no event, and 3 to 1 is no start, so d is absent below.
    change("d", 3);
    change("d", 1);
    change("e", 1);
    change("e", 3);
    change("f", 1);
    change("f", 4);
    EXPECT_EQ(collect(), (Events{{"a", K::Started},
                                 {"b", K::Started},
                                 {"c", K::Started},
                                 {"c", K::Paused},
                                 {"c", K::Started},
                                 {"e", K::Started},
                                 {"e", K::Completed},
                                 {"f", K::Started},
                                 {"f", K::Failed}}));
}

TEST_F(FanOutTest, ListsOfChangesAndDeletionsKeepTheirOrder) {
    publish(daemon_event(std::vector<protocol::TaskDto>{task("a", 1), task("b", 1), task("c", 3)}));
    publish(daemon_event(DaemonEvent::TaskDeleted{"a"}));
    publish(daemon_event(DaemonEvent::TaskDeleted{"c"}));
    publish(daemon_event(DaemonEvent::TaskDeleted{"never-seen"}));
    publish(daemon_event(std::vector<protocol::TaskDto>{task("d", 2), task("e", 0)}));
    // b is running, d paused and e at 0; all three are unfinished, so one message makes three
    // Removed events in its order.
    publish(daemon_event(DaemonEvent::TasksDeleted{{"b", "d", "e"}}));
    EXPECT_EQ(collect(), (Events{{"a", K::Started},
                                 {"b", K::Started},
                                 {"a", K::Removed},
                                 {"b", K::Removed},
                                 {"d", K::Removed},
                                 {"e", K::Removed}}));
    // c made no Removed event, being finished, but its entry is gone all the same.
    EXPECT_EQ(events_.status_of("c"), std::nullopt);
}

TEST_F(FanOutTest, ProgressUpdatesSpeedsAndStatusesWithoutRepeatingEvents) {
    publish(engine(progress("x", 1, 100)));
    // The status is the same, so there is no second Started; just the speed goes from 100 to 250.
    publish(engine(progress("x", 1, 250)));
    auto negative = progress("y", 5, -40);
    negative.upload_speed = -1;
    publish(engine(negative));
    publish(engine(progress("z", 1, 80)));
    publish(engine(progress("z", 2, 80)));
    EXPECT_EQ(collect(), (Events{{"x", K::Started}, {"z", K::Started}, {"z", K::Paused}}));
    const SpeedMap speeds = events_.speeds();
    EXPECT_EQ(speeds.at("x"), (TaskSpeeds{250, 0}));
    EXPECT_EQ(speeds.at("y"), (TaskSpeeds{0, 0})) << "negative speeds are stored as 0";
    EXPECT_FALSE(speeds.contains("z")) << "a paused task has no speed";

    auto deleted = progress("x", 4);
    deleted.error_message = "deleted";
    publish(engine(deleted));
    EXPECT_EQ(collect(), Events{});
    EXPECT_EQ(events_.status_of("x"), 1) << "the deletion report is not recorded";
    EXPECT_FALSE(events_.speeds().contains("x"));
}

TEST_F(FanOutTest, SnapshotReplacementRemovesVanishedTasksAndClearsSpeeds) {
    change("paused", 1);
    change("paused", 2);
    change("both", 1);
    publish(engine(progress("both", 1, 500)));
    EXPECT_EQ(collect(), (Events{{"paused", K::Started}, {"paused", K::Paused}, {"both", K::Started}}));

    protocol::DaemonSnapshot replaced;
    replaced.tasks = {task("both", 2), task("fresh", 1)};
    publish(AgentEvent::daemon_snapshot_replaced(replaced));
    // The fan-out reconciles against the tables as they are when it gets there; the marker of
    // collect() must not be in them by then, or it would be recorded silently.
    ASSERT_TRUE(eventually([&] { return events_.status_of("fresh").has_value(); }));
    EXPECT_EQ(collect(), (Events{{"paused", K::Removed}})) << "new tasks are recorded silently";
    // Replacing the snapshot clears the speed even of a listed task, where reconcile alone keeps
    // it.
    EXPECT_FALSE(events_.speeds().contains("both"));
    EXPECT_EQ(events_.status_of("both"), 1) << "a task in both keeps its earlier status";
    EXPECT_EQ(events_.status_of("fresh"), 1);
}

TEST_F(FanOutTest, TaskSnapshotMessageReconcilesAgainstItsOwnList) {
    change("a", 1);
    change("b", 1);
    EXPECT_EQ(collect(), (Events{{"a", K::Started}, {"b", K::Started}}));
    // No polling is needed before collect(): the list travels in the message, so the next marker
    // cannot be in it, as it could be in the hub's tables.
    publish(engine_event(WsServerMsg::TasksSnapshot{{task("a", 1)}}));
    EXPECT_EQ(collect(), (Events{{"b", K::Removed}}));
}

TEST(FanOutStartTest, FramesBeforeTheStartAreSeededSilently) {
    auto rt = make_runtime();
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    hub.publish(daemon_event(task("early", 1)));
    hub.publish(daemon_event(task("done", 3)));
    log::ScopedCapture capture;
    TaskEventHub events = start(rt->executor(), hub);
    // Read without polling: start() has filled the tables from the hub by the time it returns.
    EXPECT_EQ(events.status_of("early"), 1);
    EXPECT_EQ(events.status_of("done"), 3);

    // With nobody subscribed the tables still follow, and nothing is logged.
    hub.publish(daemon_event(task("early", 2)));
    EXPECT_TRUE(eventually([&] { return events.status_of("early") == 2; }));
    EXPECT_TRUE(capture.records().empty());

    auto receiver = events.subscribe();
    // done goes from 3 to 1, which is silent, and is published first: had it made an event, that
    // one would be received before early's.
    hub.publish(daemon_event(task("done", 1)));
    hub.publish(daemon_event(task("early", 1)));
    auto received = run(*rt, receiver.recv());
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(*received, (TaskEvent{"early", K::Started})) << "the seeded finished task starts no download";
    rt->shutdown();
}

// A task-event hub follows the event hub from its start, read or not: the first read of its
// speeds finds the progress reported before it.
TEST(FanOutStartTest, TheFanOutRunsFromTheStartAndTheFirstReadFindsTheSpeeds) {
    auto rt = make_runtime();
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    TaskEventHub events = start(rt->executor(), hub);
    TaskEventHub other = start(rt->executor(), hub);
    // Counted without waiting, so the subscription has to be made inside start(), not later by the
    // fan-out task.
    EXPECT_EQ(hub.subscriber_count(), 2u) << "each hub subscribes at its start";
    hub.publish(engine(progress("a", 1, 4096)));
    EXPECT_TRUE(eventually([&] { return events.speeds().contains("a"); }));
    EXPECT_EQ(events.speeds().at("a"), (TaskSpeeds{4096, 0}));
    EXPECT_EQ(other.status_of("a"), 1);
    auto receiver = events.subscribe();
    EXPECT_EQ(hub.subscriber_count(), 2u) << "one fan-out per hub";
    rt->shutdown();
}

TEST(FanOutLagTest, ALaggingReceiverReconcilesWithTheHubTables) {
    auto rt = make_runtime();
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    hub.publish(daemon_event(task("a", 1)));
    hub.publish(daemon_event(task("b", 2)));

    // A small broadcast of its own stands in for the hub's, so that a lag can be forced.
    auto [sender, receiver] = async::broadcast<event_hub::SharedEventFrame>(4);
    // create() and not start(): the fan-out is spawned by hand below so that it reads the small
    // broadcast.
    TaskEventHub events = TaskEventHub::create();
    auto consumer = events.subscribe();
    async::spawn(rt->executor(), fan_out(std::move(receiver), hub, events, 0));

    sender.send(frame(10, daemon_event(task("c", 1))));
    // c has to be recorded before the flood, or its Started could be lost with the overwritten
    // frames and there would be nothing to remove.
    ASSERT_TRUE(eventually([&] { return events.status_of("c") == 1; }));
    // While the state mutex is held the fan-out cannot get past a frame about a task, so the
    // frames after it overflow the ring whether or not the fan-out has picked that frame up.
    events.with_state([&, &sender = sender](const TaskEventState&) {
        sender.send(frame(11, daemon_event(task("c", 1))));
        // Ten more frames on a ring of 4 leave 18 to 21, so the fan-out lags whether it next wants
        // frame 11 or 12.
        for (std::uint64_t s = 12; s <= 21; ++s) sender.send(frame(s, AgentEvent::capture_tasks_started({"x"})));
        return 0;
    });
    // Frames about a went to the hub alone, so its appearance here shows that the reconciliation
    // has run.
    ASSERT_TRUE(eventually([&] { return events.status_of("a").has_value(); }));

    Events seen;
    for (int i = 0; i < 2; ++i) {
        auto received = run(*rt, consumer.recv());
        ASSERT_TRUE(received.ok()) << received.error().display();
        seen.push_back(*received);
    }
    // c was sent past the hub and is missing from its tables, so the reconciliation removes it.
    EXPECT_EQ(seen, (Events{{"c", K::Started}, {"c", K::Removed}}));
    EXPECT_EQ(events.status_of("a"), 1) << "tasks only in the tables are recorded silently";
    EXPECT_EQ(events.status_of("b"), 2);
    EXPECT_EQ(events.status_of("c"), std::nullopt);
    rt->shutdown();
    EXPECT_FALSE(consumer.try_recv().ok()) << "the lag itself is not reported to consumers";
}

}  // namespace
}  // namespace quorvale::agent::task_events
