/*
 * Drives the coroutine that carries messages from the daemon link into the event hub. A test
 * queues link messages, lets the projection run to its end, and then looks at what came out:
 * frames on the hub, sound events, task notices for the cloud intake, log records, hook calls and
 * the state of the root token. Snapshots, daemon events and connection changes go to the hub,
 * while task notices go only to the intakes. The projection ends when the queue's sender is gone,
 * when a fatal message arrives or when the token is cancelled, and the fixture can hold the sender
 * open to tell these apart.
 */
#include "event_hub/projection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log_capture.hpp"
#include "hub_test_support.hpp"

namespace quorvale::agent::event_hub {
namespace {

using namespace hub_testing;
using daemon_client::DaemonLinkEvent;
using protocol::AgentEventKind;

// The delivery id is built first, because the next line moves the text away; "task.failed" gets
// the id "n-task.failed".
protocol::TaskNoticeDto notice(std::string event) {
    protocol::TaskNoticeDto out;
    out.delivery_id = "n-" + event;
    out.event = std::move(event);
    return out;
}

// Carries an epoch and a sequence of the daemon's own, unlike those the hub assigns, so a test can
// tell a restamped frame from one passed through.
DaemonLinkEvent daemon_frame(DaemonEvent event) {
    protocol::EventFrame frame;
    frame.epoch = "daemon-epoch";
    frame.sequence = 41;
    frame.event.event = std::move(event);
    return DaemonLinkEvent::frame(std::move(frame));
}

// Wraps the snapshot as the daemon's side of the body and reports it as a new connection. Its
// sequence 40 comes just before the 41 that daemon_frame uses.
DaemonLinkEvent daemon_snapshot(protocol::DaemonSnapshot snapshot) {
    protocol::Snapshot out;
    out.epoch = "daemon-epoch";
    out.sequence = 40;
    out.body.snapshot.emplace<protocol::Box<protocol::DaemonSnapshot>>(std::move(snapshot));
    return DaemonLinkEvent::connected(std::move(out));
}

// Settings are never read: the sound service below never runs.
class NoSoundSettings final : public sound::SoundSettingsSource {
public:
    void read_preferences(const std::function<void(const PreferenceValues&)>&) override {}
};

// The projection fed by a queue the test fills, with its hub, intakes and root token.
class Projection : public ::testing::Test {
protected:
    // The receiver subscribes before any test body runs, so it sees the hub's frames from sequence
    // 1. This relies on hub_ being declared ahead of receiver_, since members are built in
    // declaration order.
    Projection()
        : runtime_(async::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value()),
          receiver_(hub_.subscribe()) {}

    // Queues `messages`, runs the projection until it ends (the queue's sender is dropped after
    // the messages, unless `keep_sender_open`), and returns the frames it published.
    std::vector<SharedEventFrame> run(std::vector<DaemonLinkEvent> messages, bool with_sound = true,
                                      bool keep_sender_open = false) {
        auto [sender, events] = async::channel<DaemonLinkEvent>(daemon_client::kLinkEventQueueCapacity);
        // All messages are in the queue before the projection starts, so the outcome does not
        // depend on timing. try_send does not wait, so the list has to fit the queue's capacity.
        for (auto& message : messages) EXPECT_TRUE(sender.try_send(std::move(message)).ok());
        std::optional<async::Sender<DaemonLinkEvent>> kept;
        // Moves the sender to a local that lives until run() returns. The queue then stays open,
        // and the projection has to end for a reason of its own or block_on would not return.
        if (keep_sender_open) kept.emplace(std::move(sender));
        {
            // A structured binding cannot be destroyed early, so the sender is moved into this
            // block and dropped at its end. If it was already moved into `kept`, only an empty
            // shell goes away here and the queue stays open.
            auto dropped = std::move(sender);
        }
        // An empty optional means that there is no sound service, as in server mode.
        std::optional<sound::SoundIntake> intake;
        if (with_sound) intake.emplace(sound_.intake);
        auto joined = runtime_->block_on(daemon_event_projection(std::move(events), hub_, std::move(intake),
                                                                 CloudNotifyIntake(cloud_sender_), root_, hooks_));
        EXPECT_TRUE(joined.ok());
        // Returns only the frames since the last drain, so a second run() in one test does not
        // report the first run's frames again.
        return drain(receiver_);
    }

    // How many sound events wait in the never-drained queue; finds out by filling it up.
    std::size_t queued_sounds() {
        // Sends until a drop is logged: with 2 events waiting, capacity minus 2 sends are accepted
        // and the result is 2. The loop bound leaves room for the one send beyond capacity that an
        // empty queue needs before it drops. The queue is full afterwards, so a second call would
        // return the whole capacity.
        log::ScopedCapture capture;
        std::size_t accepted = 0;
        while (accepted <= sound::kSoundQueueCapacity) {
            sound_.intake.send(sound::SoundEvent::TaskStarted);
            if (capture.count("sound intake unavailable; dropped a sound event") > 0) break;
            ++accepted;
        }
        return sound::kSoundQueueCapacity - accepted;
    }
    // Empties the cloud queue in order of arrival; a later call returns only what has come in
    // since.
    std::vector<protocol::TaskNoticeDto> notices() {
        std::vector<protocol::TaskNoticeDto> out;
        for (auto next = cloud_notices_.try_recv(); next.ok(); next = cloud_notices_.try_recv()) {
            out.push_back(std::move(next).value());
        }
        return out;
    }

    std::unique_ptr<async::Runtime> runtime_;
    EventHub hub_{AgentStateTables{}};
    LinkEndHooks hooks_;
    EventReceiver receiver_;
    async::ShutdownToken root_;
    // The sound service's task is spawned on a context that never runs, so its queue only fills.
    boost::asio::io_context idle_;
    // The settings and the idle context are declared before the service that is started with them,
    // so they are built earlier and destroyed later.
    NoSoundSettings sound_settings_;
    sound::SoundService sound_ = sound::start_service(sound_settings_, async::ShutdownToken(), idle_.get_executor(), true);
    std::pair<async::Sender<protocol::TaskNoticeDto>, async::Receiver<protocol::TaskNoticeDto>> cloud_channel_ =
        async::channel<protocol::TaskNoticeDto>(kCloudNotifyIntakeCapacity);
    async::Sender<protocol::TaskNoticeDto>& cloud_sender_ = cloud_channel_.first;
    async::Receiver<protocol::TaskNoticeDto>& cloud_notices_ = cloud_channel_.second;
};

TEST(NoticeSound, OnlyTheFiveNoticeEventsMakeASound) {
    struct Case {
        const char* event;
        std::optional<sound::SoundEvent> sound;
    };
    // The text has to match exactly: another case, a trailing blank or the empty text gives no
    // sound. "queue.finished" gives none either, although the sound is called QueueFinished; the
    // notice for it is "queue.drained".
    const Case cases[] = {
        {"task.started", sound::SoundEvent::TaskStarted},   {"task.completed", sound::SoundEvent::TaskCompleted},
        {"task.failed", sound::SoundEvent::TaskFailed},     {"queue.started", sound::SoundEvent::QueueStarted},
        {"queue.drained", sound::SoundEvent::QueueFinished}, {"Task.Completed", std::nullopt},
        {"task.completed ", std::nullopt},                  {"queue.finished", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(notice_sound_event(c.event), c.sound);
    }
}

TEST_F(Projection, ADaemonSnapshotIsPublishedAndMarksTheConnectionUp) {
    protocol::DaemonSnapshot snapshot;
    snapshot.tasks = tasks(3);
    protocol::Snapshot agent_side;
    agent_side.body.snapshot.emplace<protocol::Box<protocol::AgentSnapshot>>();

    // One daemon snapshot gives two frames, first the new tables and then the connection flag, so
    // a receiver that hears of the connection already has the data. The agent's snapshot adds
    // neither.
    auto frames = run({daemon_snapshot(snapshot), DaemonLinkEvent::connected(agent_side)});
    ASSERT_EQ(frames.size(), 2u) << "an agent's snapshot is discarded";
    EXPECT_EQ(agent_event_of(*frames[0]).kind(), AgentEventKind::daemon_snapshot_replaced);
    EXPECT_EQ(agent_event_of(*frames[1]), AgentEvent::daemon_connection_changed(true));
    auto guard = hub_.lock();
    EXPECT_TRUE(guard.tables().view().daemon_connected);
    EXPECT_EQ(guard.tables().daemon().tasks.size(), 3u);
}

TEST_F(Projection, DaemonEventsAreRepublishedInQueueOrderAndAgentFramesDropped) {
    protocol::EventFrame agent_frame;
    agent_frame.event.event = AgentEvent::daemon_connection_changed(true);
    auto frames = run({daemon_frame(DaemonEvent{task("a")}), DaemonLinkEvent::frame(agent_frame),
                       daemon_frame(DaemonEvent{DaemonEvent::TaskDeleted{"a"}}),
                       daemon_frame(DaemonEvent{task("b")})});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(agent_event_of(*frames[0]), AgentEvent::daemon(DaemonEvent{task("a")}));
    EXPECT_EQ(agent_event_of(*frames[1]), AgentEvent::daemon(DaemonEvent{DaemonEvent::TaskDeleted{"a"}}));
    // The agent's frame was dropped before it reached the hub, so it used up no number: the third
    // event published is 3, not 4, and not the daemon's 41.
    EXPECT_EQ(frames[2]->sequence, 3u);
    EXPECT_EQ(frames[2]->epoch, hub_.epoch()) << "stamped by the hub, not the daemon";
}

TEST_F(Projection, TaskNoticesGoToTheIntakesAndNeverToTheHub) {
    auto frames = run({daemon_frame(DaemonEvent{notice("task.completed")}),
                       daemon_frame(DaemonEvent{notice("Task.Completed")}),
                       daemon_frame(DaemonEvent{notice("queue.drained")}),
                       daemon_frame(DaemonEvent{notice("task.paused")})});
    EXPECT_TRUE(frames.empty());
    // "task.completed" and "queue.drained" are the two that count; "Task.Completed" and
    // "task.paused" have no sound.
    EXPECT_EQ(queued_sounds(), 2u) << "only the five exact texts make a sound";
    const auto delivered = notices();
    ASSERT_EQ(delivered.size(), 4u) << "every notice reaches the cloud intake";
    EXPECT_EQ(delivered[1].event, "Task.Completed");
}

TEST_F(Projection, InServerModeNoticesStillReachTheCloudAndNothingIsSaidAboutSound) {
    log::ScopedCapture capture;
    run({daemon_frame(DaemonEvent{notice("task.started")}), daemon_frame(DaemonEvent{notice("task.failed")})},
        /*with_sound=*/false);
    EXPECT_EQ(notices().size(), 2u);
    // Checked before queued_sounds(), which fills the queue until it provokes a sound log line of
    // its own.
    for (const auto& record : capture.records()) EXPECT_NE(record.target, "quorvale_agent::sound");
    EXPECT_EQ(queued_sounds(), 0u);
}

TEST_F(Projection, FullIntakesDropWithALogLineAndTheLoopGoesOn) {
    // Fills the queue exactly, before the capture starts, so the single drop counted below comes
    // from the notice.
    for (std::size_t i = 0; i < sound::kSoundQueueCapacity; ++i) sound_.intake.send(sound::SoundEvent::TaskStarted);
    log::ScopedCapture capture;
    auto frames = run({daemon_frame(DaemonEvent{notice("task.completed")}), daemon_frame(DaemonEvent{task("a")})});
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(notices().size(), 1u) << "the notice still reaches the cloud intake";
    ASSERT_EQ(capture.count("sound intake unavailable; dropped a sound event"), 1u);
    auto records = capture.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message == "sound intake unavailable; dropped a sound event";
    });
    // Reading through the iterator relies on the count asserted above, which guarantees that the
    // line was found.
    EXPECT_EQ(line->level, log::Level::debug);
    EXPECT_EQ(line->target, "quorvale_agent::sound");
    EXPECT_EQ(line->field("error"), "no available capacity");

    // Closing the receiving end makes the next notice fail as closed rather than full.
    // "task.paused" has no sound, so the sound queue, still full, adds no line and the cloud
    // warning is the last record.
    cloud_notices_.close();
    run({daemon_frame(DaemonEvent{notice("task.paused")})});
    ASSERT_EQ(capture.count("cloud notify intake unavailable; dropped a task notice"), 1u);
    records = capture.records();
    EXPECT_EQ(records.back().level, log::Level::warn);
    EXPECT_EQ(records.back().target, "quorvale_agent::cloud_notify");
    EXPECT_EQ(records.back().field("error"), "channel closed");
}

TEST_F(Projection, EveryDisconnectionIsPublishedAndLogged) {
    log::ScopedCapture capture;
    auto frames = run({daemon_snapshot({}), DaemonLinkEvent::disconnected(), DaemonLinkEvent::disconnected(),
                       DaemonLinkEvent::disconnected(true)});
    // The snapshot accounts for frames 0 and 1, and each disconnection adds one. The repeated ones
    // are published although the flag is already false.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(agent_event_of(*frames[2]), AgentEvent::daemon_connection_changed(false));
    EXPECT_EQ(agent_event_of(*frames[3]), AgentEvent::daemon_connection_changed(false));
    EXPECT_EQ(agent_event_of(*frames[4]), AgentEvent::daemon_connection_changed(false));
    // Two of the three disconnections log this line; the one created with true logs the quit line
    // instead.
    EXPECT_EQ(capture.count("daemon connection is stale; commands are read-only until snapshot replacement"), 2u);
    // The end of the link a quit asked for is no warning.
    EXPECT_EQ(capture.count("daemon connection closed for the quit"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "daemon connection closed for the quit") {
            EXPECT_EQ(record.level, log::Level::info);
        }
    }
    EXPECT_FALSE(hub_.lock().tables().view().daemon_connected);
    // Losing the link does not stop the agent; only a fatal error does, as the next test shows.
    EXPECT_FALSE(root_.is_cancelled());
}

TEST_F(Projection, AFatalErrorStopsTheAgentAndNothingQueuedBehindItIsPublished) {
    log::ScopedCapture capture;
    protocol::RpcErrorData error;
    error.code = protocol::RpcErrorCode::protocol_incompatible;
    // The sender stays open, so it is the fatal message that ends the run, not an exhausted queue.
    // The task behind it would otherwise come out as a fourth frame.
    auto frames = run({daemon_snapshot({}), DaemonLinkEvent::fatal(error), daemon_frame(DaemonEvent{task("late")})},
                      true, /*keep_sender_open=*/true);
    EXPECT_TRUE(root_.is_cancelled());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(agent_event_of(*frames[2]), AgentEvent::daemon_connection_changed(false));
    ASSERT_EQ(capture.count("fatal daemon connection error"), 1u);
    auto records = capture.records();
    const auto line = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return r.message == "fatal daemon connection error"; });
    EXPECT_EQ(line->level, log::Level::error);
    EXPECT_EQ(line->target, "quorvale_agent::runtime");
    EXPECT_EQ(line->field("code"), "ProtocolIncompatible");
}

TEST_F(Projection, TheLinkEndHooksHearOfEachDropOnceTheHubKnowsAndOfTheFatalEnd) {
    std::vector<bool> connected_at_loss;
    std::vector<protocol::RpcErrorCode> fatal_codes;
    // Reads the flag from the hub at the moment of the call, so the recorded value shows whether
    // the disconnection was published before the hook ran.
    hooks_.lost = [&] { connected_at_loss.push_back(hub_.lock().tables().view().daemon_connected); };
    hooks_.fatal = [&](const protocol::RpcErrorData& error) { fatal_codes.push_back(error.code); };
    protocol::RpcErrorData error;
    error.code = protocol::RpcErrorCode::protocol_incompatible;
    // Each snapshot sets the flag to true again, so the false seen at the next loss has to come
    // from that very loss. The fatal end calls both hooks, hence three losses and one code.
    run({daemon_snapshot({}), DaemonLinkEvent::disconnected(), daemon_snapshot({}), DaemonLinkEvent::disconnected(),
         daemon_snapshot({}), DaemonLinkEvent::fatal(error)});
    EXPECT_EQ(connected_at_loss, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(fatal_codes, (std::vector{protocol::RpcErrorCode::protocol_incompatible}));
}

TEST_F(Projection, ALostDaemonClientEndsTheTaskWithoutMarkingTheConnectionDown) {
    // The sender is dropped after the snapshot, so the queue simply runs out. No third frame
    // follows, and the flag stays true: the end of the queue is not treated as a disconnection.
    auto frames = run({daemon_snapshot({})});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(hub_.lock().tables().view().daemon_connected);
}

TEST_F(Projection, ACancelledTokenEndsTheTaskBeforeQueuedMessages) {
    root_.cancel();
    // With the token cancelled, messages waiting and the sender open, both the token and the queue
    // are ready at once. The empty result shows that the token is looked at first.
    auto frames = run({daemon_snapshot({}), daemon_frame(DaemonEvent{task("a")})}, true, /*keep_sender_open=*/true);
    EXPECT_TRUE(frames.empty());
}

TEST_F(Projection, CancellingTheTokenWhileWaitingEndsTheTask) {
    auto [sender, events] = async::channel<DaemonLinkEvent>(daemon_client::kLinkEventQueueCapacity);
    // Spawned instead of run through the fixture, so that this thread can cancel while the task is
    // alive. The sender stays in scope and the queue is empty and open, which leaves the token as
    // the only way to end.
    auto task = async::spawn(runtime_->executor(),
                             daemon_event_projection(std::move(events), hub_, sound_.intake,
                                                     CloudNotifyIntake(cloud_sender_), root_));
    root_.cancel();
    // The join has to come before the check below: the receiving end belongs to the coroutine and
    // goes away with it.
    EXPECT_TRUE(task.join_blocking().ok());
    EXPECT_TRUE(sender.is_closed()) << "the queue's receiving end went with the task";
}

}  // namespace
}  // namespace quorvale::agent::event_hub
