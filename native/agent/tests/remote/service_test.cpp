// The remote-task service's decisions and its stream's reading, on a manual clock: the published
// cloud connection and its publication once per change, what follows the end of a connection
// (back-off and its reset, the one-second pause, the offline wait), presence, the hub watch's
// speeds and session ends, and the reader's lines, limits and connection events.
#include "remote/service.hpp"
#include "remote/operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/task.hpp"
#include "event_hub/event_hub.hpp"
#include "protocol/agent_event.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::remote {
namespace {

using std::chrono::seconds;
using Reason = protocol::ErrorReason;
using State = protocol::CloudConnectionState;

// The message is the same for each error built here, so differences in the expected reason can
// come only from the status, the code and the unreachable flag.
CloudError rsvc_cloud_error(std::optional<std::uint16_t> status, std::optional<std::string> code, bool unreachable = false) {
    CloudError error;
    error.message = "cloud said no";
    error.status = status;
    error.code = std::move(code);
    error.unreachable = unreachable;
    return error;
}

// Maps an error to the text and the reason that clients see. Being taken offline and a 403 with
// online_device_limit share one reason; an error with no reason of its own, such as a 500 or a
// failure of the reader, falls back to cloud_unreachable.
TEST(RemoteConnectionRecord, ErrorTextAndReasonOfEveryKind) {
    struct Row {
        const char* name;
        std::optional<RemoteError> error;
        std::optional<std::string> text;
        std::optional<Reason> reason;
    };
    const Row rows[] = {
        {"no error", std::nullopt, std::nullopt, std::nullopt},
        {"taken offline", offline_failure(), "this device was taken offline by another device", Reason::online_device_limit},
        {"unreachable cloud", cloud_failure(rsvc_cloud_error(std::nullopt, std::nullopt, true)), "cloud said no",
         Reason::cloud_unreachable},
        {"online-device limit", cloud_failure(rsvc_cloud_error(403, "online_device_limit")), "cloud said no",
         Reason::online_device_limit},
        {"expired session", cloud_failure(rsvc_cloud_error(401, "unauthorized")), "cloud said no", Reason::session_expired},
        {"a cloud error without a reason", cloud_failure(rsvc_cloud_error(500, "boom")), "cloud said no",
         Reason::cloud_unreachable},
        {"reader failure", protocol_failure("remote SSE idle timeout"), "remote task protocol error: remote SSE idle timeout",
         Reason::cloud_unreachable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A null pointer means no error, and then text and reason both stay empty. The state is
        // passed through whatever the error is.
        const auto record = cloud_connection_record(State::reconnecting, row.error ? &*row.error : nullptr);
        EXPECT_EQ(record.state, State::reconnecting);
        EXPECT_EQ(record.last_error, row.text);
        EXPECT_EQ(record.last_error_reason, row.reason);
    }
}

TEST(RemoteConnectionRecord, TheSameRecordIsPublishedOnce) {
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    // Subscribed before the first publication, so that the receiver gets each of them.
    auto events = hub.subscribe();
    const RemoteError failure = protocol_failure("remote SSE disconnected");
    const RemoteError other = protocol_failure("remote SSE idle timeout");
    // Six calls give four events. The second connecting and the second identical failure are
    // dropped; another error text under the same state counts as a change, and so does the error
    // going away.
    publish_cloud_connection(hub, State::connecting);
    publish_cloud_connection(hub, State::connecting);
    publish_cloud_connection(hub, State::reconnecting, &failure);
    publish_cloud_connection(hub, State::reconnecting, &failure);
    publish_cloud_connection(hub, State::reconnecting, &other);
    publish_cloud_connection(hub, State::reconnecting);

    std::vector<protocol::CloudConnectionDto> seen;
    // Publishing is over by now, so draining without waiting is enough; an empty receiver ends the
    // loop.
    while (auto next = events.try_recv()) {
        const auto* agent = std::get_if<protocol::AgentEvent>(&next.value()->event.event);
        ASSERT_NE(agent, nullptr);
        const auto* connection = agent->get_if<protocol::AgentEventKind::cloud_connection_changed>();
        ASSERT_NE(connection, nullptr);
        seen.push_back(*connection);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].state, State::connecting);
    EXPECT_EQ(seen[1].last_error, "remote task protocol error: remote SSE disconnected");
    EXPECT_EQ(seen[2].last_error, "remote task protocol error: remote SSE idle timeout");
    EXPECT_EQ(seen[3].last_error, std::nullopt);
    // The hub's own table must hold the last published record, since that is what a repeated one
    // is recognized by and what a snapshot of the state shows.
    EXPECT_EQ(hub.lock().tables().view().cloud_connection, seen[3]);
}

TEST(RemoteOutcome, BackoffResetPauseAndOfflineWait) {
    const StreamEnd failed{StreamEnd::Kind::failed, protocol_failure("remote SSE disconnected")};
    const StreamEnd offline_failed{StreamEnd::Kind::failed, offline_failure()};
    const StreamEnd limit_failed{StreamEnd::Kind::failed, cloud_failure(rsvc_cloud_error(403, "online_device_limit"))};
    const StreamEnd reconnect{StreamEnd::Kind::reconnect, std::nullopt};
    const StreamEnd kicked{StreamEnd::Kind::taken_offline, std::nullopt};
    const StreamEnd changed{StreamEnd::Kind::session_changed, std::nullopt};
    const StreamEnd shutdown{StreamEnd::Kind::shutdown, std::nullopt};
    struct Row {
        const char* name;
        // Points to one of the ends above, so that several rows can pair the same end with
        // different counts and ages.
        const StreamEnd* end;
        std::uint64_t failures;
        // How long the ended connection had lasted. Empty means the clock could not tell, which is
        // treated like a short connection.
        std::optional<seconds> age;
        bool now;
        seconds delay;
        std::uint64_t failures_after;
        bool halted;
    };
    // Quick failures wait 5, 15 and then 60 seconds. A connection that lasted at least 60 s clears
    // the count first: with 7 earlier failures it goes to 0, this end makes it 1, and the wait is
    // 5 s again. At UINT64_MAX the count stays put, since wrapping to 0 would restart the short
    // waits. Being taken offline waits 30 s with the service halted, whatever the age.
    const Row rows[] = {
        {"first quick failure", &failed, 0, seconds(3), false, seconds(5), 1, false},
        {"second", &failed, 1, seconds(3), false, seconds(15), 2, false},
        {"third", &failed, 2, seconds(3), false, seconds(60), 3, false},
        {"every later one", &failed, 7, seconds(3), false, seconds(60), 8, false},
        {"after a connection of 60 s", &failed, 7, seconds(60), false, seconds(5), 1, false},
        {"after two minutes", &failed, 2, seconds(120), false, seconds(5), 1, false},
        {"59 s is still quick", &failed, 2, seconds(59), false, seconds(60), 3, false},
        {"a clock that cannot tell counts as quick", &failed, 1, std::nullopt, false, seconds(15), 2, false},
        {"the count saturates", &failed, UINT64_MAX, seconds(1), false, seconds(60), UINT64_MAX, false},
        {"presence missing or resync", &reconnect, 0, seconds(1), false, seconds(1), 1, false},
        {"taken offline", &kicked, 2, seconds(1), false, seconds(30), 1, true},
        {"failed with the offline error", &offline_failed, 2, seconds(1), false, seconds(30), 1, true},
        {"online-device limit", &limit_failed, 2, seconds(100), false, seconds(30), 1, true},
        {"session changed", &changed, 2, seconds(1), true, seconds(0), 2, false},
        {"shutdown", &shutdown, 2, seconds(1), true, seconds(0), 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<async::Clock::duration> age;
        if (row.age) age = *row.age;
        const OutcomePlan plan = plan_outcome(*row.end, row.failures, age);
        EXPECT_EQ(plan.next_pass_now, row.now);
        // When the next pass starts at once there is no wait to plan, so the wait, the count and
        // the halt are compared only for the other rows.
        if (row.now) continue;
        EXPECT_EQ(plan.delay, row.delay);
        EXPECT_EQ(plan.failures_after, row.failures_after);
        EXPECT_EQ(plan.halted, row.halted);
    }
    // What is published and logged with it.
    const auto kicked_plan = plan_outcome(kicked, 0, seconds(1));
    EXPECT_TRUE(kicked_plan.warn_offline);
    ASSERT_TRUE(kicked_plan.published_error);
    // The end itself carried no error. The plan supplies the offline text, so that clients learn
    // why the device went quiet.
    EXPECT_EQ(kicked_plan.published_error->display(), "this device was taken offline by another device");
    const auto failed_plan = plan_outcome(failed, 0, seconds(1));
    EXPECT_TRUE(failed_plan.warn_failed);
    EXPECT_EQ(failed_plan.published_error->display(), "remote task protocol error: remote SSE disconnected");
    // A planned reconnect is not a failure: clients see no error for the one-second pause, and no
    // failure warning is logged.
    const auto pause_plan = plan_outcome(reconnect, 0, seconds(1));
    EXPECT_FALSE(pause_plan.published_error);
    EXPECT_FALSE(pause_plan.warn_failed);
}

// ---- presence ----

struct RsvcPresenceRig {
    // As the first member it would be destroyed last, after the clock and the signals that its
    // tasks still use. That is why the destructor shuts it down explicitly instead of leaving it
    // to the order of members.
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Tasks still running use the members below: they stop before any of those goes.
    ~RsvcPresenceRig() { runtime->shutdown(); }
    async::ManualClock clock;
    // Raised by the first accepted presence only, whereas roster is raised again after later ones.
    // Tests read both with take(), which also clears them.
    async::WakeSignal first;
    async::WakeSignal roster;
    std::mutex mutex;
    std::vector<Result<void, CloudError>> answers;  // taken front first; success once empty
    // Atomic because the loop counts on the runtime while the test reads the value from its own
    // thread.
    std::atomic<int> sent{0};
    std::optional<async::JoinHandle<StreamEnd>> running;

    void start() {
        // Stands in for the request to the cloud. The mutex guards the answers against the test
        // adding one meanwhile, and nothing is awaited while it is held, so the coroutine cannot
        // suspend with the lock taken.
        auto send = [this]() -> net::awaitable<Result<void, CloudError>> {
            ++sent;
            std::lock_guard lock(mutex);
            if (answers.empty()) co_return Result<void, CloudError>{};
            auto answer = std::move(answers.front());
            answers.erase(answers.begin());
            co_return answer;
        };
        running.emplace(async::spawn(runtime->executor(), run_presence(send, clock, seconds(20), first, roster)));
    }
    // Waits for the loop to end by itself and hands back its reason. If the task broke down
    // instead, the test is marked as failed and gets a default end, so the caller can go on
    // without a crash.
    StreamEnd finish() {
        auto joined = agent::testing::run(*runtime, running->join());
        if (!joined) {
            ADD_FAILURE() << "the presence loop failed";
            return {};
        }
        return std::move(joined).value();
    }
};

TEST(RemotePresence, FirstAtOnceThenEveryTwentySeconds) {
    RsvcPresenceRig rig;
    rig.start();
    // Waiting for the sleeper matters as much as waiting for the send. If the clock moved before
    // the loop had set its timer, the 20 seconds would start from the later time and the next
    // presence would come too late.
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.sent == 1 && rig.clock.sleepers() == 1; }));
    EXPECT_TRUE(rig.first.take());
    EXPECT_TRUE(rig.roster.take());
    // 19 s must not be enough and one more second must be, which pins the interval to exactly 20
    // s.
    rig.clock.advance(seconds(19));
    EXPECT_EQ(rig.sent.load(), 1);
    rig.clock.advance(seconds(1));
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.sent == 2 && rig.clock.sleepers() == 1; }));
    EXPECT_TRUE(rig.roster.take());
    {
        // The loop is running by now, so the answer is added under the same mutex that the sender
        // takes.
        std::lock_guard lock(rig.mutex);
        rig.answers.push_back(Err(rsvc_cloud_error(409, "presence_connection_missing")));
    }
    rig.clock.advance(seconds(20));
    const StreamEnd end = rig.finish();
    // This one refusal means that the cloud has lost the connection the presence belongs to. It
    // asks for a new stream and is not reported as a failure, hence no error.
    EXPECT_EQ(end.kind, StreamEnd::Kind::reconnect);
    EXPECT_FALSE(end.error);
}

TEST(RemotePresence, AnyOtherFailureEndsTheConnectionWithIt) {
    struct Row {
        const char* name;
        CloudError error;
    };
    // The reconnect case needs both the 409 and its code. Either of them alone, like an
    // unreachable cloud, is an ordinary failure and hands its error on.
    const Row rows[] = {
        {"409 with another code", rsvc_cloud_error(409, "conflict")},
        {"the code without 409", rsvc_cloud_error(400, "presence_connection_missing")},
        {"unreachable", rsvc_cloud_error(std::nullopt, std::nullopt, true)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RsvcPresenceRig rig;
        // No lock is needed here, because the loop has not been started yet.
        rig.answers.push_back(Err(row.error));
        rig.start();
        const StreamEnd end = rig.finish();
        ASSERT_EQ(end.kind, StreamEnd::Kind::failed);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->kind, RemoteError::Kind::cloud);
        EXPECT_EQ(end.error->cloud->status, row.error.status);
        // The signal stays down, as no presence was ever accepted on this connection.
        EXPECT_FALSE(rig.first.pending());
    }
}

// ---- the hub watch ----

protocol::AgentEvent rsvc_progress(std::string id, std::int32_t status, std::int64_t speed) {
    // Progress reaches the watch wrapped three times: in a server message, in a daemon event and
    // in an agent event. The helper builds the same layers so that the watch has to unwrap them as
    // it would in use.
    protocol::WsServerMsg::TaskProgress progress;
    progress.task_id = std::move(id);
    progress.status = status;
    progress.speed = speed;
    protocol::WsServerMsg message;
    message.message = std::move(progress);
    protocol::DaemonEvent event;
    event.payload = std::move(message);
    return protocol::AgentEvent::daemon(std::move(event));
}

// Only the user id is filled in, because that is what decides whether a session event concerns the
// same account.
protocol::AgentSessionDto rsvc_session(std::string user) {
    protocol::AgentSessionDto session;
    session.user.id = std::move(user);
    return session;
}

struct RsvcWatchRig {
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Tasks still running use the members below: they stop before any of those goes.
    ~RsvcWatchRig() { runtime->shutdown(); }
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    // Must stay below hub, since members are initialized in order and this one subscribes to it.
    // Subscribing during construction also means that events published before the watch first runs
    // wait in the receiver and are not lost.
    event_hub::EventReceiver events = hub.subscribe();
    SessionRecordCell record;
    std::optional<std::string> account = std::string("u-1");
    std::optional<async::JoinHandle<void>> running;

    void start() {
        // Answers that the session is still current each time, so in these tests only a published
        // event can end the watch.
        auto current = []() -> net::awaitable<bool> { co_return true; };
        running.emplace(async::spawn(runtime->executor(), watch_hub(events, record, current, account)));
    }
    std::map<std::string, std::int64_t> speeds() {
        // The cell's lock has to be awaited, so the map is copied out by a small coroutine on the
        // runtime. The cell is a parameter and not a capture, because captures live in the lambda
        // object, which may be gone before the coroutine is done.
        return agent::testing::run(*runtime, [](SessionRecordCell& cell) -> net::awaitable<std::map<std::string, std::int64_t>> {
            auto locked = co_await cell.lock();
            co_return locked->local_task_speeds;
        }(record));
    }
};

TEST(RemoteHubWatch, KeepsSpeedsAndEndsWithTheSession) {
    RsvcWatchRig rig;
    rig.start();
    // Status 1 and status 5 both keep a speed. t2 loses its entry by deletion and t3 by the change
    // to status 2, which leaves t1 with 300 and t4 with 50.
    rig.hub.publish(rsvc_progress("t1", 1, 300));
    rig.hub.publish(rsvc_progress("t2", 5, 700));
    rig.hub.publish(rsvc_progress("t3", 1, 900));
    rig.hub.publish(rsvc_progress("t3", 2, 0));  // paused: no live speed any more
    rig.hub.publish(protocol::AgentEvent::daemon(protocol::DaemonEvent{protocol::DaemonEvent::TaskDeleted{"t2"}}));
    rig.hub.publish(protocol::AgentEvent::session_changed(rsvc_session("u-1")));  // the same account: ignored
    rig.hub.publish(rsvc_progress("t4", 5, 50));
    // t4 is published last and serves as a marker: events are handled in order, so once it shows
    // up all those before it have taken effect.
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.speeds().contains("t4"); }));
    EXPECT_EQ(rig.speeds(), (std::map<std::string, std::int64_t>{{"t1", 300}, {"t4", 50}}));
    // Even the news that the daemon is connected clears the speeds. Those collected earlier belong
    // to the previous connection and would otherwise go on looking live.
    rig.hub.publish(protocol::AgentEvent::daemon_connection_changed(true));
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.speeds().empty(); }));
    EXPECT_FALSE(rig.running->is_finished());

    // Unlike the event for u-1 above, another user ends the watch. It returns normally, so the
    // join succeeds.
    rig.hub.publish(protocol::AgentEvent::session_changed(rsvc_session("u-2")));
    EXPECT_TRUE(agent::testing::run(*rig.runtime, rig.running->join()).ok());

    // Needs a rig of its own, as the first watch is over. A session event without a session ends
    // the watch just like one for another account.
    RsvcWatchRig signed_out;
    signed_out.start();
    signed_out.hub.publish(protocol::AgentEvent::session_changed(std::nullopt));
    EXPECT_TRUE(agent::testing::run(*signed_out.runtime, signed_out.running->join()).ok());
}

// ---- the reader ----

using RsvcChunk = Result<std::optional<std::string>, std::string>;

struct RsvcReaderRig {
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Tasks still running use the members below: they stop before any of those goes.
    ~RsvcReaderRig() { runtime->shutdown(); }
    async::ManualClock clock;
    // A chunk is one of three things: text, an empty optional for the end of the body, or an error
    // string for a failed read. The room for 64 lets a test send all its chunks at once without
    // waiting for the reader.
    std::pair<async::Sender<RsvcChunk>, async::Receiver<RsvcChunk>> chunks = async::channel<RsvcChunk>(64);
    // Bounded, unlike the test's own wishes: the reader has to wait once it is full, and
    // AFullQueueHoldsTheReaderBack depends on that.
    std::pair<LineSender, LineReceiver> lines = async::channel<cloud::StreamLine>(kLineQueueCapacity);
    async::WakeSignal queued;
    async::WakeSignal roster;
    async::Notify session_over;
    std::mutex mutex;
    std::vector<json::value> handled;
    // Decides what the handler returns for an event. By default nothing follows from it; a test
    // that wants another result has to set it before start(), as the reader calls it from the
    // runtime.
    std::function<RemoteResult<EventOutcome>(const json::value&)> outcome = [](const json::value&) {
        return RemoteResult<EventOutcome>(EventOutcome::none);
    };
    ReaderPorts ports;
    std::optional<async::JoinHandle<StreamEnd>> running;
    // Counts the chunks handed over by send(), while asked counts the reader's requests for one.
    // idle() compares the two, so a chunk put into the channel directly would upset it.
    std::atomic<int> sent{0};
    std::atomic<int> asked{0};

    RsvcReaderRig() {
        // The request is counted before waiting, so a reader that waits for data has already
        // asked. A closed channel reads as the end of the body.
        ports.next_chunk = [this]() -> net::awaitable<RsvcChunk> {
            asked.fetch_add(1);
            auto next = co_await chunks.second.recv();
            if (!next) co_return RsvcChunk(std::optional<std::string>());
            co_return std::move(*next);
        };
        // Notes the event and then lets the test choose the outcome. The mutex is held for both,
        // but nothing is awaited under it.
        ports.handle_event = [this](cloud::StreamEvent event) -> net::awaitable<RemoteResult<EventOutcome>> {
            std::lock_guard lock(mutex);
            handled.push_back(event.body);
            co_return outcome(event.body);
        };
        ports.session_ended = [this]() -> net::awaitable<void> { co_await session_over.notified(); };
    }
    void start() {
        running.emplace(async::spawn(runtime->executor(),
                                     read_event_stream(ports, clock, seconds(75), lines.first, queued, roster)));
    }
    void send(std::string chunk) {
        sent.fetch_add(1);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(chunks.first.try_send(RsvcChunk(std::optional<std::string>(std::move(chunk)))));
    }
    // Empties the queue as it reads, so a second call returns only lines that arrived since.
    std::vector<std::string> queued_lines() {
        std::vector<std::string> out;
        while (auto line = lines.second.try_recv()) out.push_back(std::move(line).value().text);
        return out;
    }
    // Waits until the reader has handled every chunk sent and asks for the next: it asks once more
    // than it was sent, and waits on its idle deadline again.
    bool idle() {
        // The count alone would not do, because it rises as soon as the reader asks. The sleeper
        // shows that the idle deadline is set as well, so a test may then move the clock. With 5
        // chunks sent, the reader has asked 6 times.
        return agent::testing::eventually([&] { return asked.load() == sent.load() + 1 && clock.sleepers() == 1; });
    }
    StreamEnd finish() {
        auto joined = agent::testing::run(*runtime, running->join());
        if (!joined) {
            ADD_FAILURE() << "the reader failed";
            return {};
        }
        return std::move(joined).value();
    }
};

// Gives an end without an error a text of its own, so that tables can state both cases as plain
// strings.
std::string rsvc_end_text(const StreamEnd& end) { return end.error ? end.error->display() : std::string("(none)"); }

TEST(RemoteStreamReader, LinesAreJoinedQueuedOrDropped) {
    RsvcReaderRig rig;
    rig.start();
    // The first line is cut in the middle of its JSON and completed by the next chunk, so lines
    // have to be joined across reads before they are looked at.
    rig.send("data: {\"type\":\"task.st");
    rig.send("atus\",\"id\":\"rt-1\"}\n: keep-alive\n\nevent: task\nid: 7\nretry: 10\n");
    // The presence event raises the roster signal and is not queued, and the progress event is
    // dropped. Data that is not JSON, or not an object, is still queued: the reader leaves judging
    // it to whoever takes the lines out.
    rig.send("data: {\"type\":\"presence\"}\ndata: not json\ndata: [1]\n  data: {\"type\":\"task.progress\"}\n");
    // The cut falls inside the field name itself, so even the prefix test has to wait for the
    // whole line. The completed line has no space after the colon and still counts as data.
    rig.send("dat");
    rig.send("a:{\"type\":\"device.updated\"}\ndata: {\"type\":\"task.removed\"}\n");
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(rig.roster.pending());
    EXPECT_TRUE(rig.queued.pending());
    // Queued lines keep their line feed. Comments, blank lines and the event, id and retry fields
    // leave no trace.
    const std::vector<std::string> expected{
        "data: {\"type\":\"task.status\",\"id\":\"rt-1\"}\n",
        "data: not json\n",
        "data: [1]\n",
        "data: {\"type\":\"task.removed\"}\n",
    };
    EXPECT_EQ(rig.queued_lines(), expected);
    // None of these is a connection event, so the handler was not called.
    EXPECT_TRUE(rig.handled.empty());
}

TEST(RemoteStreamReader, AMebibyteIncludingTheLineFeedIsTheLongestLine) {
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        bool too_long;
    };
    // The 6 is the length of the prefix "data: " and the 1 is the line feed, so prefix, payload
    // and line feed together come to exactly kRemoteLineLimit bytes.
    const std::string payload_of_limit(kRemoteLineLimit - 1 - 6, 'x');  // "data: " + x... + LF
    // The limit applies to the joined line and not to a single chunk, so how the pieces are cut
    // makes no difference. In the last row the text is already past the limit without a line feed,
    // so the reader gives up without waiting for one.
    const Row rows[] = {
        {"exactly the limit", {"data: " + payload_of_limit + "\n"}, false},
        {"the limit in three pieces", {"data: ", payload_of_limit.substr(0, 1000), payload_of_limit.substr(1000) + "\n"}, false},
        {"one byte more", {"data: " + payload_of_limit + "x\n"}, true},
        {"one byte more, the line feed in its own chunk", {"data: " + payload_of_limit + "x", "\n"}, true},
        {"a piece without a line feed past the limit", {std::string(kRemoteLineLimit + 1, 'y')}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RsvcReaderRig rig;
        rig.start();
        for (const auto& chunk : row.chunks) rig.send(chunk);
        // The rig keeps the receiving end, so sending works even when the reader has already ended
        // on the long line.
        rig.send("data: {\"after\":1}\n");
        if (row.too_long) {
            const StreamEnd end = rig.finish();
            EXPECT_EQ(end.kind, StreamEnd::Kind::failed);
            EXPECT_EQ(rsvc_end_text(end), "remote task protocol error: remote SSE line too long");
            // Neither the long line nor the one after it is passed on. A line over the limit ends
            // the stream and is not cut short or skipped.
            EXPECT_TRUE(rig.queued_lines().empty());
            continue;
        }
        // Both lines queued: the long one was taken whole and the reader went on.
        ASSERT_TRUE(agent::testing::eventually([&] { return rig.lines.second.size() >= 2; }));
        const auto lines = rig.queued_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].size(), kRemoteLineLimit);
        EXPECT_EQ(lines[1], "data: {\"after\":1}\n");
    }
}

TEST(RemoteStreamReader, SilenceOfSeventyFiveSecondsEndsTheStream) {
    RsvcReaderRig rig;
    rig.start();
    ASSERT_TRUE(rig.idle());
    // A comment every 30 s keeps it open well past 75 s.
    for (int i = 0; i < 4; ++i) {
        // Four rounds make 120 s in all, well past the limit, so the stream survives only if each
        // comment starts the deadline anew.
        rig.clock.advance(seconds(30));
        rig.send(": ping\n");
        // Waits until the deadline counts from the current time. Without this the clock could run
        // on against an old deadline: three rounds of 30 s already make 90 s.
        ASSERT_TRUE(agent::testing::eventually([&] { return rig.clock.next_deadline() == rig.clock.now() + seconds(75); }));
    }
    EXPECT_FALSE(rig.running->is_finished());
    // Silence is now measured from the last comment: 74 s leave the reader waiting and one more
    // second reaches the limit of 75.
    rig.clock.advance(seconds(74));
    ASSERT_TRUE(rig.idle());
    EXPECT_FALSE(rig.running->is_finished());
    rig.clock.advance(seconds(1));
    const StreamEnd end = rig.finish();
    EXPECT_EQ(end.kind, StreamEnd::Kind::failed);
    EXPECT_EQ(rsvc_end_text(end), "remote task protocol error: remote SSE idle timeout");
}

TEST(RemoteStreamReader, HowTheBodyEnds) {
    {
        RsvcReaderRig rig;
        rig.start();
        // A line that never got its line feed is thrown away when the body ends, as the empty
        // queue shows.
        rig.send("data: {\"half\":");
        // Goes into the channel directly, because send() can only carry text. The missing count
        // does no harm, since finish() is used here and not idle().
        ASSERT_TRUE(rig.chunks.first.try_send(RsvcChunk(std::optional<std::string>())).ok());
        const StreamEnd end = rig.finish();
        EXPECT_EQ(rsvc_end_text(end), "remote task protocol error: remote SSE disconnected");
        EXPECT_TRUE(rig.queued_lines().empty());
    }
    {
        RsvcReaderRig rig;
        rig.start();
        ASSERT_TRUE(rig.chunks.first.try_send(RsvcChunk(Err(std::string("connection reset")))).ok());
        const StreamEnd end = rig.finish();
        EXPECT_EQ(rsvc_end_text(end), "remote task protocol error: remote SSE read failed: connection reset");
    }
    {
        RsvcReaderRig rig;
        rig.start();
        // Lets the reader settle into its wait first, so that the end of the session has to
        // interrupt a pending read.
        ASSERT_TRUE(rig.idle());
        rig.session_over.notify_one();
        const StreamEnd end = rig.finish();
        // The reader asks for a reconnect and reports no failure. Whether there is still a session
        // to connect for is not decided here.
        EXPECT_EQ(end.kind, StreamEnd::Kind::reconnect);
        EXPECT_FALSE(end.error);
    }
}

TEST(RemoteStreamReader, ConnectionEventsAreHandledAheadOfTheQueue) {
    struct Row {
        const char* name;
        RemoteResult<EventOutcome> outcome;
        StreamEnd::Kind kind;
        std::string text;
    };
    const Row rows[] = {
        {"kicked", EventOutcome::taken_offline, StreamEnd::Kind::taken_offline, "(none)"},
        {"revoked", EventOutcome::reconnect, StreamEnd::Kind::reconnect, "(none)"},
        {"handler failed", Err(protocol_failure("bad event")), StreamEnd::Kind::failed,
         "remote task protocol error: bad event"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RsvcReaderRig rig;
        // The outcome under test is returned for the kicked event only. The revoked event before
        // it gives none, so the reader has to go on past it; this holds for the row named revoked
        // too, which differs just in the outcome.
        rig.outcome = [&](const json::value& event) {
            const auto& type = event.as_object().at("type").as_string();
            if (type == "presence.kicked") return row.outcome;
            return RemoteResult<EventOutcome>(EventOutcome::none);
        };
        rig.start();
        rig.send("data: {\"type\":\"task.status\",\"id\":\"a\"}\ndata: {\"type\":\"task.status\",\"id\":\"b\"}\n");
        rig.send("data: {\"type\":\"session.revoked\",\"n\":1}\n");
        // Both lines come in one chunk, so the second is already in the reader's hands when the
        // first ends the stream. It must be dropped all the same.
        rig.send("data: {\"type\":\"presence.kicked\",\"deviceId\":\"d-1\"}\ndata: {\"type\":\"task.status\",\"id\":\"c\"}\n");
        const StreamEnd end = rig.finish();
        EXPECT_EQ(end.kind, row.kind);
        EXPECT_EQ(rsvc_end_text(end), row.text);
        // Both events went to the handler; the lines queued before them were not handled here
        // and the line after the end was never read.
        ASSERT_EQ(rig.handled.size(), 2u);
        EXPECT_EQ(rig.handled[1].as_object().at("deviceId").as_string(), "d-1");
        // Lines a and b are still in the queue, untouched by the end, and c is not among them.
        EXPECT_EQ(rig.queued_lines().size(), 2u);
    }
}

TEST(RemoteStreamReader, AFullQueueHoldsTheReaderBack) {
    RsvcReaderRig rig;
    rig.start();
    std::string many;
    // One line more than the queue holds: 16 fill it and the seventeenth leaves the reader waiting
    // to hand it over.
    for (int i = 0; i < 17; ++i) many += "data: {\"n\":" + std::to_string(i) + "}\n";
    rig.send(many);
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.lines.second.sender_waiting(); }));
    EXPECT_EQ(rig.lines.second.size(), kLineQueueCapacity);
    // Taking one line makes room for the one held back, so the queue is full again and the reader
    // can ask for the next chunk.
    ASSERT_TRUE(rig.lines.second.try_recv());
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(rig.lines.second.size(), kLineQueueCapacity);
    // A queue closed by the session loop's end drops further lines instead of blocking.
    rig.lines.second.close();
    // The queue is still full at this point. Had it not been closed, the reader would wait on this
    // line and never become idle; instead it drops the line and keeps reading, so events for the
    // connection can still be seen.
    rig.send("data: {\"n\":17}\n");
    ASSERT_TRUE(rig.idle());
    EXPECT_FALSE(rig.running->is_finished());
}

}  // namespace
}  // namespace quorvale::agent::remote
