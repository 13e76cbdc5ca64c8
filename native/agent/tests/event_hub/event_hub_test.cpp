/*
 * Checks what the hub promises to publishers and readers: publish applies an event to the state
 * tables, stamps a frame with the next sequence number and sends that frame to the receivers
 * subscribed at the time. The tests read the outcome back on two paths, frames through drain() or
 * try_recv() and state through lock() or snapshot(), and compare the two. A test has to subscribe
 * before it publishes, because a receiver does not see earlier frames. The batch test and the
 * concurrent snapshot test bring in further threads; the others run on the test's own thread.
 */
#include "event_hub/event_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log_capture.hpp"
#include "async/task.hpp"
#include "hub_test_support.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::event_hub {
namespace {

using namespace hub_testing;
using protocol::AgentEventKind;

// The other fields keep their defaults, so two calls with the same port give equal values and an
// expected event can simply be built a second time.
protocol::GatewayStatusDto gateway_on_port(std::uint16_t port) {
    protocol::GatewayStatusDto gateway;
    gateway.port = port;
    return gateway;
}

TEST(EventHub, FirstFrameHasSequenceOneAndEveryHubItsOwnEpoch) {
    EventHub hub{AgentStateTables{}};
    EventHub other{AgentStateTables{}};
    // The pattern is a lowercase version 4 UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b. regex_match has to cover the whole text, so stray characters around it fail as
    // well.
    EXPECT_TRUE(std::regex_match(hub.epoch(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << hub.epoch();
    EXPECT_NE(hub.epoch(), other.epoch());

    auto frame = hub.publish(AgentEvent::daemon_connection_changed(true));
    EXPECT_EQ(frame->sequence, 1u);
    EXPECT_EQ(frame->epoch, hub.epoch());
    EXPECT_FALSE(frame->previous.has_value());
}

TEST(EventHub, PublishAppliesTheEventStampsItAndSharesOneFrameWithEveryReceiver) {
    EventHub hub{AgentStateTables{}};
    auto first = hub.subscribe();
    auto second = hub.subscribe();
    EXPECT_EQ(hub.subscriber_count(), 2u);

    auto published = hub.publish(AgentEvent::gateway_changed(gateway_on_port(9000)));
    // The guard from lock() is a temporary here and ends with the statement, so the next line can
    // lock the hub again.
    EXPECT_EQ(hub.lock().tables().view().gateway.port, 9000) << "visible to readers once publish returns";
    EXPECT_EQ(hub.lock().sequence(), 1u);

    auto a = drain(first);
    auto b = drain(second);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Compares addresses, not contents: an equal copy made for this receiver would fail.
    EXPECT_EQ(a[0].get(), published.get()) << "the frame is shared, not copied per receiver";
    EXPECT_EQ(b[0].get(), published.get());
    EXPECT_EQ(agent_event_of(*a[0]), AgentEvent::gateway_changed(gateway_on_port(9000)));
    EXPECT_EQ(a[0]->event.service(), protocol::PeerRole::agent);
}

TEST(EventHub, PublicationsWithoutReceiversStillConsumeSequenceNumbers) {
    log::ScopedCapture capture;
    EventHub hub{AgentStateTables{}};
    // The flag is true for i = 0, 2 and 4, so the fifth and last event leaves the tables
    // connected. These five use up sequences 1 to 5, which is why the receiver below starts at 6.
    for (int i = 0; i < 5; ++i) hub.publish(AgentEvent::daemon_connection_changed(i % 2 == 0));
    EXPECT_TRUE(capture.records().empty()) << "publishing to nobody logs nothing";
    EXPECT_TRUE(hub.lock().tables().view().daemon_connected) << "the tables still follow";

    auto receiver = hub.subscribe();
    hub.publish(AgentEvent::daemon_connection_changed(false));
    hub.publish(AgentEvent::daemon_connection_changed(true));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->sequence, 6u) << "a receiver starts after the frames sent before it";
    EXPECT_EQ(frames[1]->sequence, 7u);
}

TEST(EventHub, SequenceSaturatesAtTheLargestValue) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The second argument is the sequence the hub starts from. Starting one below the maximum, the
    // first publish reaches kMax and the next two have to stay there; a wrap to 0 would make newer
    // frames look older than those before them.
    EventHub hub{AgentStateTables{}, kMax - 1};
    auto receiver = hub.subscribe();
    for (int i = 0; i < 3; ++i) hub.publish(AgentEvent::daemon_connection_changed(true));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->sequence, kMax);
    EXPECT_EQ(frames[1]->sequence, kMax) << "never wrapped to 0";
    EXPECT_EQ(frames[2]->sequence, kMax);
    EXPECT_EQ(hub.snapshot().sequence, kMax);
}

TEST(EventHub, LaggingReceiverLearnsHowManyFramesItLostAndGoesOnWithTheOldestHeld) {
    EventHub hub{AgentStateTables{}};
    auto receiver = hub.subscribe();
    // 8200 frames are 8 more than the receiver can have waiting, so sequences 1 to 8 are pushed
    // out and 9 to 8200 remain, which is 8192 frames.
    for (int i = 0; i < 8200; ++i) hub.publish(AgentEvent::daemon_connection_changed(i % 2 == 0));

    // The lag report comes once, ahead of the frames still held. It has to be taken here, because
    // drain() counts any error other than an empty channel as a test failure.
    auto lag = receiver.try_recv();
    ASSERT_FALSE(lag.ok());
    EXPECT_EQ(lag.error().kind, async::ChannelErrc::lagged);
    EXPECT_EQ(lag.error().missed, 8u);

    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), kEventBroadcastCapacity);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i]->sequence, 9 + i) << "in order from the oldest frame still held";
    }
}

TEST(EventHub, PublishAllAppliesAndStampsEachEventInOrderAndAWaitingReceiverFindsThemAll) {
    auto runtime = agent::testing::make_runtime();
    EventHub hub{AgentStateTables{}};
    // Takes sequence 1 before anyone subscribes, so the batch is stamped 2, 3 and 4 and neither
    // receiver sees this event.
    hub.publish(AgentEvent::daemon_connection_changed(false));
    auto receiver = hub.subscribe();
    // The capture is initialised on this thread while spawn's arguments are evaluated, so the
    // subscription exists before publish_all below. Subscribing inside the coroutine body could
    // come too late and miss part of the batch.
    auto waiter = async::spawn(runtime->executor(), [waiting = hub.subscribe()]() mutable -> boost::asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> sequences;
        // Stops after three frames, because the hub stays open and a fourth recv would wait on. An
        // error ends the loop too, so a failure shows up as a short list instead of a hang.
        while (sequences.size() < 3) {
            auto next = co_await waiting.recv();
            if (!next.ok()) break;
            sequences.push_back((*next)->sequence);
        }
        co_return sequences;
    });

    std::vector<AgentEvent> events;
    events.push_back(AgentEvent::gateway_changed(gateway_on_port(9001)));
    events.push_back(AgentEvent::daemon_connection_changed(true));
    events.push_back(AgentEvent::gateway_changed(gateway_on_port(9002)));
    // Ports 9001 and 9002 stand on either side of the connection change, so a batch that was
    // reordered or merged by kind would show in the frames checked below.
    hub.publish_all(std::move(events));

    EXPECT_EQ(hub.lock().sequence(), 4u);
    EXPECT_EQ(hub.lock().tables().view().gateway.port, 9002) << "the last of the batch wins, as published one by one";
    EXPECT_TRUE(hub.lock().tables().view().daemon_connected);
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->sequence, 2u);
    EXPECT_EQ(agent_event_of(*frames[0]), AgentEvent::gateway_changed(gateway_on_port(9001)));
    EXPECT_EQ(frames[1]->sequence, 3u);
    EXPECT_EQ(agent_event_of(*frames[1]), AgentEvent::daemon_connection_changed(true));
    EXPECT_EQ(frames[2]->sequence, 4u);
    // Blocks until the coroutine has returned its list, so the comparison does not race with the
    // runtime's threads.
    auto seen = waiter.join_blocking();
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen, (std::vector<std::uint64_t>{2, 3, 4}));

    hub.publish_all({});
    EXPECT_EQ(hub.lock().sequence(), 4u) << "an empty batch stamps nothing";
    EXPECT_TRUE(drain(receiver).empty());
}

TEST(EventHub, ReceiversReachTheEndOfTheStreamOnceTheHubIsGone) {
    // Held in an optional so that this one handle can be destroyed in mid-test with reset().
    std::optional<EventHub> hub(std::in_place, AgentStateTables{});
    auto receiver = hub->subscribe();
    hub->publish(AgentEvent::daemon_connection_changed(true));
    // Copying a hub yields a second handle on the same broadcast, not a separate hub: what the
    // copy publishes after reset() still reaches the receiver.
    EventHub copy = *hub;
    hub.reset();
    copy.publish(AgentEvent::daemon_connection_changed(false));
    EXPECT_EQ(receiver.pending(), 2u) << "a remaining handle keeps the broadcast open";
    // Assigning a fresh hub drops the last handle on the old broadcast. The receiver still gets
    // the two frames it holds and only then sees the channel closed.
    copy = EventHub{AgentStateTables{}};

    ASSERT_TRUE(receiver.try_recv().ok());
    ASSERT_TRUE(receiver.try_recv().ok());
    auto end = receiver.try_recv();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, async::ChannelErrc::closed);
}

// Large tables are kept off the broadcast: up to 2000 rows go out as they are, and from 2001 on
// receivers get only a reload notice with the row count. Snapshots lose their rows whatever their
// size. The hub's own tables take the full event in either case, so a reader can fetch the rows
// from there.
TEST(EventHub, LargeListsAndSnapshotsAreBroadcastWithoutTheirRows) {
    protocol::DaemonSnapshot big;
    big.tasks = tasks(10);
    big.queue_positions = positions(3);
    // Has totals but no rows. Recomputing the totals from the empty lists would turn 5000 and 7
    // into 0, so they have to pass through untouched.
    protocol::DaemonSnapshot rowless;
    rowless.task_total = 5000;
    rowless.queue_total = 7;

    struct Case {
        const char* name;
        AgentEvent event;
        DaemonEvent broadcast_daemon;  // the carried daemon event as broadcast, for the daemon variant
    };
    const Case cases[] = {
        {"2000 tasks go out unchanged", engine(WsServerMsg{WsServerMsg::TasksSnapshot{tasks(2000)}}),
         DaemonEvent{WsServerMsg{WsServerMsg::TasksSnapshot{tasks(2000)}}}},
        {"2001 tasks become tablesReloading", engine(WsServerMsg{WsServerMsg::TasksSnapshot{tasks(2001)}}),
         DaemonEvent{DaemonEvent::TablesReloading{.tasks = 2001, .queue = std::nullopt}}},
        {"2000 positions go out unchanged", engine(WsServerMsg{WsServerMsg::QueuePositionsChanged{positions(2000)}}),
         DaemonEvent{WsServerMsg{WsServerMsg::QueuePositionsChanged{positions(2000)}}}},
        {"2001 positions become tablesReloading",
         engine(WsServerMsg{WsServerMsg::QueuePositionsChanged{positions(2001)}}),
         DaemonEvent{DaemonEvent::TablesReloading{.tasks = std::nullopt, .queue = 2001}}},
        {"snapshotReplaced loses its rows", daemon_event(DaemonEvent{protocol::Box<protocol::DaemonSnapshot>(big)}),
         DaemonEvent{protocol::Box<protocol::DaemonSnapshot>(without_table_rows(big))}},
        {"a row-less snapshot keeps its own totals",
         daemon_event(DaemonEvent{protocol::Box<protocol::DaemonSnapshot>(rowless)}),
         DaemonEvent{protocol::Box<protocol::DaemonSnapshot>(rowless)}},
    };
    {
        // Removing the rows writes their counts into the totals: 10 tasks and 3 positions here.
        auto reduced = without_table_rows(big);
        EXPECT_TRUE(reduced.tasks.empty());
        EXPECT_TRUE(reduced.queue_positions.empty());
        EXPECT_EQ(reduced.task_total, 10u);
        EXPECT_EQ(reduced.queue_total, 3u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventHub hub{AgentStateTables{}};
        auto receiver = hub.subscribe();
        hub.publish(c.event);
        auto frames = drain(receiver);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(agent_event_of(*frames[0]), AgentEvent::daemon(c.broadcast_daemon));
        // The expected view comes from applying the unreduced event to fresh tables, so a hub that
        // applied the reduced broadcast form would differ.
        EXPECT_EQ(hub.lock().tables().view(), [&] {
            AgentStateTables expected;
            expected.apply_event(c.event);
            return expected.view();
        }()) << "the tables take the event as published, rows included";
    }

    // The same reduction has to hold for the agent's own snapshot event, a different variant from
    // the snapshot carried inside a daemon event above.
    EventHub hub{AgentStateTables{}};
    auto receiver = hub.subscribe();
    hub.publish(AgentEvent::daemon_snapshot_replaced(big));
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(agent_event_of(*frames[0]), AgentEvent::daemon_snapshot_replaced(without_table_rows(big)));
    EXPECT_EQ(hub.lock().tables().daemon().tasks.size(), 10u);
}

// Publishers on several threads while another thread takes snapshots: every snapshot must equal
// the initial tables with exactly the events up to its sequence applied, in sequence order.
TEST(EventHub, SnapshotHoldsExactlyTheEventsUpToItsSequence) {
    // Starts with tasks t0 to t2, whose ids the publishers use too, so updates and deletions also
    // hit rows that were there from the start.
    protocol::AgentSnapshot initial;
    initial.daemon.tasks = tasks(3);
    EventHub hub{AgentStateTables{initial}};

    std::mutex published_mutex;
    std::map<std::uint64_t, AgentEvent> published;  // by sequence, as published
    auto publisher = [&](int thread) {
        for (int i = 0; i < 300; ++i) {
            // Gives twelve ids, t0 to t11, shared by the three threads: thread 0 at i = 0, thread
            // 1 at i = 5 and thread 2 at i = 10 all name t0. Because the threads touch the same
            // rows, the order of application matters to the result.
            const std::string id = "t" + std::to_string((thread * 7 + i) % 12);
            AgentEvent event = [&] {
                switch (i % 5) {
                    case 0: return daemon_event(DaemonEvent{task(id, i % 4)});
                    case 1: return daemon_event(DaemonEvent{DaemonEvent::TaskDeleted{id}});
                    case 2: {
                        protocol::TaskRuntimeDto sample;
                        sample.task_id = id;
                        sample.sample_sequence = static_cast<std::uint64_t>(i);
                        sample.active_transfers = 3;
                        return daemon_event(DaemonEvent{sample});
                    }
                    case 3: return AgentEvent::daemon_connection_changed(i % 2 == 0);
                    default: return engine(WsServerMsg{WsServerMsg::QueueOrderChanged{{}, {{id, i}}}});
                }
            }();
            // The event is moved into publish, so the copy for the replay has to be made first.
            AgentEvent copy = event;
            auto frame = hub.publish(std::move(event));
            // Guards only the map and is taken after publish, so the test does not itself
            // serialise the publishers. Threads may get here out of sequence order; the map sorts
            // the entries by key.
            std::lock_guard lock(published_mutex);
            published.emplace(frame->sequence, std::move(copy));
        }
    };

    std::vector<protocol::Snapshot> snapshots;
    std::thread a(publisher, 0), b(publisher, 1), c(publisher, 2);
    for (int i = 0; i < 40; ++i) {
        snapshots.push_back(hub.snapshot());
        std::this_thread::yield();
    }
    a.join();
    b.join();
    c.join();
    snapshots.push_back(hub.snapshot());
    // emplace ignores a key that is already there, so a sequence handed out twice would leave
    // fewer than 900 entries. 900 distinct numbers with a highest of 900 leave no room for a gap.
    ASSERT_EQ(published.size(), 900u);
    EXPECT_EQ(published.rbegin()->first, 900u) << "sequences are 1..900 without gaps";

    for (const auto& snapshot : snapshots) {
        SCOPED_TRACE("snapshot at sequence " + std::to_string(snapshot.sequence));
        EXPECT_EQ(snapshot.epoch, hub.epoch());
        AgentStateTables replay{initial};
        // Walks the map in ascending sequence, so the first entry beyond the snapshot ends the
        // replay. A snapshot at 0 applies nothing and has to equal the initial state.
        for (const auto& [sequence, event] : published) {
            if (sequence > snapshot.sequence) break;
            replay.apply_event(event);
        }
        const auto* body = std::get_if<protocol::Box<protocol::AgentSnapshot>>(&snapshot.body.snapshot);
        ASSERT_NE(body, nullptr) << "the hub's snapshot has the agent role";
        ASSERT_EQ(**body, replay.view());
    }
}

TEST(EventHub, ShortcutAccessReadsPreferencesAndPublishesOnlyADecidedShellStatus) {
    protocol::AgentSnapshot initial;
    initial.preferences.values["desktop.shortcuts.global"] = boost::json::object{{"show_window", boost::json::array{}}};
    initial.shell.tray_available = true;
    EventHub hub{AgentStateTables{initial}};
    // The calls below go through this interface, while the results are read from the hub itself,
    // which shows that both work on the same state.
    hotkey::ShortcutHub& shortcuts = hub;
    auto receiver = hub.subscribe();

    std::size_t seen = 0;
    shortcuts.read_preferences([&](const hotkey::PreferenceValues& values) { seen = values.size(); });
    EXPECT_EQ(seen, 1u);

    shortcuts.update_shell([](const protocol::ShellStatusDto&) { return std::nullopt; });
    EXPECT_TRUE(drain(receiver).empty()) << "nothing decided, nothing published";

    // Copies the current status and changes one field. The tray_available set at the start
    // survives only if the hub passed in its real status and not a default one.
    shortcuts.update_shell([](const protocol::ShellStatusDto& current) -> std::optional<protocol::ShellStatusDto> {
        auto next = current;
        next.resident = true;
        return next;
    });
    auto frames = drain(receiver);
    ASSERT_EQ(frames.size(), 1u);
    const auto* shell = agent_event_of(*frames[0]).get_if<AgentEventKind::shell_changed>();
    ASSERT_NE(shell, nullptr);
    EXPECT_TRUE(shell->tray_available) << "built from the current status";
    EXPECT_TRUE(shell->resident);
    EXPECT_TRUE(hub.lock().tables().view().shell.resident);
}

}  // namespace
}  // namespace quorvale::agent::event_hub
