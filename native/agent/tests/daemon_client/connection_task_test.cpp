// connection_task_test.cpp: the daemon link from the client's side, against the in-process fake
// daemon on a manual clock: handshake frames, calls, drop rules, reconnection and back-off.
#include "daemon_client/connection_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/log_capture.hpp"
#include "fake_daemon.hpp"
#include "protocol/digest.hpp"

namespace quorvale::agent::daemon_client {
namespace {

using namespace ::testing;
using namespace fakes;
using protocol::RpcErrorCode;

// Comparing with the client's own error alone would pass whatever it held, so the drop test
// further down also pins its code, message and data as literals.
protocol::RpcErrorObject unavailable() { return daemon_unavailable_error(); }

// std::get throws std::bad_variant_access on another kind of event, so tests assert is_connected()
// first. Keep the event alive while the reference is in use.
const protocol::Snapshot& snapshot_of(const DaemonLinkEvent& event) {
    return *std::get<DaemonLinkEvent::Connected>(event.value).snapshot;
}
// Throws if the snapshot body holds something other than the boxed daemon snapshot, which also
// checks the kind of snapshot the link asked for.
const protocol::DaemonSnapshot& daemon_of(const protocol::Snapshot& snapshot) {
    return *std::get<protocol::Box<protocol::DaemonSnapshot>>(snapshot.body.snapshot);
}
// Assert is_frame() before calling this; any other event kind makes std::get throw. The result
// refers to data reached through the event, so the event must stay alive.
const protocol::EventFrame& frame_of(const DaemonLinkEvent& event) {
    return *std::get<DaemonLinkEvent::Frame>(event.value).frame;
}

// Runs one call as a task; its reply is read with join_blocking().
async::JoinHandle<DaemonReply> start_call(ClientHarness& h, std::string method,
                                          std::optional<json::value> params = std::nullopt) {
    // The lambda is invoked on the spot, so spawn() gets what call_value() returns. It is mutable
    // because it moves method and params out of its captures. With params left empty, the request
    // has no "params" member at all, as the exact frame for daemon.task.list with id 11 shows
    // further down.
    return h.spawn([client = *h.client, method = std::move(method), params = std::move(params)]() mutable {
        return client.call_value(std::move(method), std::move(params));
    }());
}

// Every test gets a new fixture, so ids, links and the clock start afresh. Tests that need several
// independent clients build their own ClientHarness and leave h unstarted.
class ConnectionTaskTest : public ::testing::Test {
protected:
    // Set the daemon's behaviour before calling this, because the whole handshake runs here. It
    // consumes the connected event, so the test's next next_event() returns what came after it.
    // The event and the client's connected state are awaited separately, as one does not prove the
    // other.
    void connect() {
        h.start();
        auto connected = h.next_event();
        ASSERT_TRUE(connected && connected->is_connected());
        ASSERT_TRUE(h.wait_connected());
    }

    // Declared before the harness, so it is built first and destroyed last, and capture also
    // covers the harness starting up and shutting down.
    log::ScopedCapture logs;
    ClientHarness h;
};

// Three rows in each table are enough to force a second page, because the daemon's first page ends
// at cursor 2. That makes both the first request and the follow-up with a cursor visible for each
// section.
TEST_F(ConnectionTaskTest, HandshakeWritesItsFramesInOrderAndPagesWithoutALimit) {
    h.daemon->behaviour.tasks = {task("a"), task("b"), task("c")};
    h.daemon->behaviour.queue = {{"b", 5}, {"z", -1}, {"a", 5}};
    connect();

    const auto frames = h.daemon->pipe(0)->frames();
    // Eight frames: challenge, prove, hello and snapshot, then two pages for tasks and two for the
    // queue.
    ASSERT_EQ(frames.size(), 8u);
    // The nonce cannot be known beforehand, so a pattern stands in for it. regex_match must cover
    // the whole text, so member order is fixed and an extra member would fail the test.
    EXPECT_TRUE(std::regex_match(
        frames[0], std::regex(R"(\{"jsonrpc":"2.0","id":1,"method":"system.auth.challenge","params":\{"clientNonce":"[0-9a-f]{64}"\}\})")))
        << frames[0];
    EXPECT_TRUE(std::regex_match(
        frames[1], std::regex(R"(\{"jsonrpc":"2.0","id":2,"method":"system.auth.prove","params":\{"clientProof":"[0-9a-f]{64}"\}\})")))
        << frames[1];
    // Compared as exact text, so a change of client version, protocol range, role or member order
    // has to be made here too. Both ends of the range are 17, which is why a daemon speaking 18
    // counts as incompatible in a later test.
    EXPECT_EQ(frames[2],
              R"({"jsonrpc":"2.0","id":3,"method":"system.hello","params":{"clientName":"quorvale-agent",)"
              R"("clientVersion":"0.6.3","minProtocolVersion":17,"maxProtocolVersion":17,"requestedRole":"daemon",)"
              R"("capabilities":[]}})");
    EXPECT_EQ(frames[3], R"({"jsonrpc":"2.0","id":4,"method":"system.snapshot"})");
    EXPECT_EQ(frames[4], R"({"jsonrpc":"2.0","id":5,"method":"system.taskPage","params":{"section":"tasks"}})");
    // The cursor is handed back as the daemon gave it. All handshake pages share id 5, while
    // ordinary calls count up from 10.
    EXPECT_EQ(frames[5],
              R"({"jsonrpc":"2.0","id":5,"method":"system.taskPage","params":{"section":"tasks","cursor":"t:2"}})");
    EXPECT_EQ(frames[6], R"({"jsonrpc":"2.0","id":5,"method":"system.taskPage","params":{"section":"queue"}})");
    EXPECT_EQ(frames[7],
              R"({"jsonrpc":"2.0","id":5,"method":"system.taskPage","params":{"section":"queue","cursor":"q:2"}})");
}

TEST_F(ConnectionTaskTest, TheConnectedSnapshotHoldsTheLoadedTablesAndTheHttpAccessIsPublished) {
    h.daemon->behaviour.tasks = {task("a"), task("b"), task("c")};
    // The rows are deliberately out of order and two share the number 5. The expected result sorts
    // by number and then by task id: z with -1 comes first, then a before b, with positions 1, 2
    // and 3.
    h.daemon->behaviour.queue = {{"b", 5}, {"z", -1}, {"a", 5}};
    h.start();
    auto connected = h.next_event();
    ASSERT_TRUE(connected && connected->is_connected());

    const auto& snapshot = snapshot_of(*connected);
    EXPECT_EQ(snapshot.epoch, "epoch-1");
    // Sequence 5 in epoch-1 is where a fresh link starts. Later tests build on it: 6 is the next
    // event, 7 without a previous value leaves a gap, and 5 is a repeat.
    EXPECT_EQ(snapshot.sequence, 5u);
    const auto& daemon = daemon_of(snapshot);
    // The delivered snapshot no longer carries totals; the complete rows have taken their place,
    // so a consumer need not know that paging happened.
    EXPECT_FALSE(daemon.task_total.has_value());
    EXPECT_FALSE(daemon.queue_total.has_value());
    ASSERT_EQ(daemon.tasks.size(), 3u);
    // Task c lies beyond cursor 2, so finding it at index 2 shows that the second page was
    // appended after the first.
    EXPECT_EQ(daemon.tasks[2].task_id, "c");
    ASSERT_EQ(daemon.queue_positions.size(), 3u);
    EXPECT_EQ(daemon.queue_positions[0], (protocol::QueuePositionDto{"z", 1, -1}));
    EXPECT_EQ(daemon.queue_positions[1], (protocol::QueuePositionDto{"a", 2, 5}));
    EXPECT_EQ(daemon.queue_positions[2], (protocol::QueuePositionDto{"b", 3, 5}));

    ASSERT_TRUE(h.wait_connected());
    EXPECT_TRUE(h.client->connected_once());
    auto access = h.client->http_access();
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(access->base_url, "http://127.0.0.1:17801/");
    // The credential is the digest of the same exchange, never sent on the link.
    const auto challenge = parse(h.daemon->pipe(0)->frames()[0]);
    const std::string client_nonce(challenge.at("params").at("clientNonce").as_string());
    // The client nonce is read back from the first frame, since it is not known beforehand; the
    // other inputs are fixed. The purpose argument keeps this digest apart from the proofs
    // exchanged during the handshake.
    EXPECT_EQ(access->credential,
              *protocol::daemon_auth::proof_digest(protocol::daemon_auth::ProofPurpose::http_credential, "daemon-secret",
                                                   client_nonce, "0123456789abcdef0123456789abcdef"));
    for (const auto& frame : h.daemon->pipe(0)->frames()) EXPECT_THAT(frame, Not(HasSubstr(access->credential)));
}

TEST_F(ConnectionTaskTest, ASnapshotWithoutTotalsNeedsNoPage) {
    h.daemon->behaviour.tasks = {task("a")};
    // Without an announced total the rows in the snapshot count as complete, so the client has no
    // reason to ask for pages.
    h.daemon->behaviour.announce_task_total = false;
    h.daemon->behaviour.announce_queue_total = false;
    connect();
    for (const auto& frame : h.daemon->pipe(0)->frames()) EXPECT_THAT(frame, Not(HasSubstr("system.taskPage")));
}

TEST_F(ConnectionTaskTest, CallsAnsweredOutOfOrderReachTheirOwnCallers) {
    connect();
    auto first = start_call(h, "daemon.task.get", parse(R"({"taskId":"one"})"));
    // The second call starts only after the first has reached the daemon. Otherwise the two tasks
    // could race and the ids 10 and 11 could be swapped.
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 1; }));
    auto second = start_call(h, "daemon.task.list");
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 2; }));

    const auto held = h.daemon->held();
    EXPECT_EQ(held[0].id, 10);
    EXPECT_EQ(held[1].id, 11);
    EXPECT_EQ(h.daemon->pipe(0)->frames().back(), R"({"jsonrpc":"2.0","id":11,"method":"daemon.task.list"})");

    // Answered in reverse, one with a value and one with an error, so a client that matched
    // replies by arrival order would hand both callers the wrong result.
    h.daemon->answer(held[1], json::value("second"));
    h.daemon->answer(held[0], Err(domain_error(RpcErrorCode::not_found)));
    auto second_reply = second.join_blocking();
    auto first_reply = first.join_blocking();
    // Two layers are checked: the outer ok() says the task was joined, the inner one says whether
    // the daemon answered with a value or an error.
    ASSERT_TRUE(second_reply.ok() && first_reply.ok());
    ASSERT_TRUE(second_reply->ok());
    EXPECT_EQ(second_reply->value(), json::value("second"));
    ASSERT_FALSE(first_reply->ok());
    EXPECT_EQ(first_reply->error().data->code, RpcErrorCode::not_found);
}

TEST_F(ConnectionTaskTest, ResponsesWithTextOrUnknownIdsReachNobody) {
    connect();
    auto call = start_call(h, "daemon.task.list");
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 1; }));
    auto pipe = h.daemon->current();
    // The waiting call has the number 10 as its id. The text "10" must not match it, and 99
    // belongs to no call; neither frame may complete the call or drop the link.
    pipe->push_text(R"({"jsonrpc":"2.0","id":"10","result":"text id"})");
    pipe->push_text(R"({"jsonrpc":"2.0","id":99,"result":"unknown id"})");
    EXPECT_TRUE(h.no_event_for());
    EXPECT_FALSE(call.is_finished());
    EXPECT_TRUE(h.client->connected());

    // Answered once; a second answer for the same id changes nothing.
    h.daemon->answer(h.daemon->held()[0], json::value(1));
    h.daemon->answer(h.daemon->held()[0], json::value(2));
    auto reply = call.join_blocking();
    EXPECT_EQ(reply->value(), json::value(1));
    EXPECT_TRUE(h.client->connected());
}

// One row of the drop table: inject pushes a single message into the live link, and log is the
// exact message that must then appear once.
struct DropCase {
    std::string name;
    std::function<void(LinkPipe&)> inject;
    std::string log;
};

TEST_F(ConnectionTaskTest, EveryDropRuleEndsTheLinkAndTheNextLinkLoadsEverythingAgain) {
    // Each row breaks one rule. With the cursor at 5, event 7 skips 6 and is a gap. The epoch row
    // uses 6, which would be the right next number, so only the changed epoch can cause that drop.
    // A close frame has its own message, distinct from a socket that simply ends.
    const std::vector<DropCase> cases = {
        {"binary frame", [](LinkPipe& p) { p.push(LinkMessage::of(LinkMessage::Kind::binary)); },
         "daemon link dropped: unexpected non-text frame"},
        {"ping frame", [](LinkPipe& p) { p.push(LinkMessage::of(LinkMessage::Kind::ping, "x")); },
         "daemon link dropped: unexpected non-text frame"},
        {"pong nobody asked for", [](LinkPipe& p) { p.push(LinkMessage::of(LinkMessage::Kind::pong, "x")); },
         "daemon link dropped: unexpected non-text frame"},
        {"foreign notification",
         [](LinkPipe& p) { p.push_text(R"({"jsonrpc":"2.0","method":"service.other","params":{}})"); },
         "daemon link dropped: undecodable response frame"},
        {"event without params", [](LinkPipe& p) { p.push_text(R"({"jsonrpc":"2.0","method":"service.event"})"); },
         "daemon link dropped: event notification without params"},
        {"sequence gap", [](LinkPipe& p) { p.push_text(event_text("epoch-1", 7, task_deleted("a"))); },
         "daemon link dropped: event sequence gap"},
        {"epoch change", [](LinkPipe& p) { p.push_text(event_text("epoch-2", 6, task_deleted("a"))); },
         "daemon link dropped: event epoch changed"},
        {"close frame", [](LinkPipe& p) { p.push(LinkMessage::closed(0, "")); }, "daemon link closed by daemon"},
        {"socket end", [](LinkPipe& p) { p.push(LinkMessage::of(LinkMessage::Kind::end)); },
         "daemon link dropped: socket ended"},
    };
    // All rows share one harness, so each row also proves that the link built after the previous
    // drop works. Every new snapshot starts at sequence 5 again, which keeps the numbers in the
    // table valid for each row.
    connect();
    // Index of the live pipe; the daemon has seen link + 1 links at that moment.
    std::size_t link = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, because several rows expect the same message and the count below
        // must be exactly one.
        logs.sink().clear();
        row.inject(*h.daemon->pipe(link));
        auto dropped = h.next_event();
        ASSERT_TRUE(dropped && dropped->is_disconnected());
        EXPECT_EQ(logs.count(row.log), 1u);
        EXPECT_TRUE(h.daemon->pipe(link)->is_closed());
        // The disconnected event does not prove that the client's state has changed yet, hence the
        // polling.
        ASSERT_TRUE(eventually([&] { return !h.client->connected(); }));

        // The first wait after a drop is one second; then a whole new link with a fresh snapshot.
        ASSERT_TRUE(h.sleeping_for(1s));
        // Each row finds a wait of 1 s, not 2 s for the second drop, because the successful
        // connection in between puts the ladder back to its start.
        h.clock.advance(1s);
        auto reconnected = h.next_event();
        ASSERT_TRUE(reconnected && reconnected->is_connected());
        ++link;
        ASSERT_EQ(h.daemon->links(), link + 1);
        // The snapshot request has id 4 again: handshake ids restart with each link.
        EXPECT_THAT(h.daemon->pipe(link)->frames(), Contains(R"({"jsonrpc":"2.0","id":4,"method":"system.snapshot"})"));
    }
    // The gap case logs its numbers.
    EXPECT_TRUE(h.wait_connected());
}

TEST_F(ConnectionTaskTest, AGapIsLoggedWithTheCursorItMissed) {
    connect();
    // The last argument is the sequence the event follows on from. Event 9 claims to follow 7
    // while the cursor is still 5, so something in between was missed and the link cannot go on.
    h.daemon->current()->push_text(event_text("epoch-1", 9, task_deleted("a"), 7));
    ASSERT_TRUE(h.next_is(&DaemonLinkEvent::is_disconnected));
    const auto records = logs.records();
    auto gap = std::find_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message == "daemon link dropped: event sequence gap"; });
    ASSERT_NE(gap, records.end());
    EXPECT_EQ(gap->level, log::Level::warn);
    EXPECT_EQ(gap->target, "quorvale_agent::daemon_client");
    // The cursor is still the snapshot's 5, so the refused event did not move it. Log fields are
    // compared as text.
    EXPECT_EQ(gap->field("cursor"), "5");
    EXPECT_EQ(gap->field("covers_from"), "7");
    EXPECT_EQ(gap->field("received"), "9");
}

TEST_F(ConnectionTaskTest, EventsFollowingTheCursorPassAndRepeatsAreIgnored) {
    connect();
    auto pipe = h.daemon->current();
    // Equal to the snapshot's own sequence, so its content is already known; this one and the zero
    // after it are skipped without dropping the link.
    pipe->push_text(event_text("epoch-1", 5, task_deleted("own sequence")));
    pipe->push_text(event_text("epoch-1", 0, task_deleted("zero")));
    pipe->push_text(event_text("epoch-1", 6, task_deleted("six")));
    // The jump from 6 to 9 is no gap, because the event says it follows on from 3, which the
    // cursor has already passed. It moves the cursor to 9, so the 8 after it is old.
    pipe->push_text(event_text("epoch-1", 9, task_deleted("nine"), 3));
    pipe->push_text(event_text("epoch-1", 8, task_deleted("old")));

    auto six = h.next_event();
    ASSERT_TRUE(six && six->is_frame());
    EXPECT_EQ(frame_of(*six).sequence, 6u);
    auto nine = h.next_event();
    ASSERT_TRUE(nine && nine->is_frame());
    EXPECT_EQ(frame_of(*nine).sequence, 9u);
    // The frame is passed on with the previous value it arrived with, not one adjusted to the
    // cursor.
    EXPECT_EQ(frame_of(*nine).previous, std::optional<std::uint64_t>(3));
    EXPECT_TRUE(h.no_event_for());
    EXPECT_TRUE(h.client->connected());
}

TEST_F(ConnectionTaskTest, EarlyEventsOfTheSnapshotsEpochAreConsumedFirstAndOthersDropped) {
    h.daemon->behaviour.tasks = {task("a"), task("b"), task("c")};
    // Both events reach the client before it has a snapshot and so before it knows the epoch. They
    // have to be kept until the snapshot names epoch-1; then the epoch-0 event is discarded and
    // event 6 follows on from 5.
    h.daemon->behaviour.events_before_snapshot = {
        event_text("epoch-0", 1, task_deleted("older history")),
        event_text("epoch-1", 6, task_deleted("early")),
    };
    h.daemon->set_handler([](const FakeDaemon::Request&) -> std::optional<Result<json::value, protocol::RpcErrorObject>> {
        return json::value("answered");
    });
    h.start();
    auto connected = h.next_event();
    ASSERT_TRUE(connected && connected->is_connected());
    // The connected event must come first, so that the consumer has a base state before an event
    // changes it.
    auto early = h.next_event();
    ASSERT_TRUE(early && early->is_frame());
    EXPECT_EQ(frame_of(*early).sequence, 6u);
    EXPECT_EQ(frame_of(*early).epoch, "epoch-1");
    EXPECT_TRUE(h.no_event_for());
    // The snapshot came with its tables although the events arrived in between.
    EXPECT_EQ(daemon_of(snapshot_of(*connected)).tasks.size(), 3u);
}

TEST_F(ConnectionTaskTest, ATableReloadIsReplacedByTheCompleteTablesInPlaceOfTheAnnouncement) {
    h.daemon->behaviour.tasks = {task("a"), task("b"), task("c")};
    h.daemon->behaviour.queue = {{"c", 2}, {"a", 1}};
    connect();
    // Frames written during the handshake are counted here, so the checks at the end can index the
    // reload's requests relative to them.
    const auto before = h.daemon->pipe(0)->frames().size();
    h.daemon->current()->push_text(event_text("epoch-1", 6, R"({"type":"tablesReloading","data":{"tasks":3,"queue":2}})"));

    auto tasks = h.next_event();
    ASSERT_TRUE(tasks && tasks->is_frame());
    const auto& tasks_frame = frame_of(*tasks);
    // The tasks frame takes over the announcement's sequence 6, so the consumer sees no hole where
    // the announcement was.
    EXPECT_EQ(tasks_frame.sequence, 6u);
    EXPECT_FALSE(tasks_frame.previous.has_value());
    const auto& tasks_event = std::get<protocol::DaemonEvent>(tasks_frame.event.event);
    const auto& snapshot_msg = std::get<protocol::WsServerMsg>(tasks_event.payload);
    ASSERT_EQ(snapshot_msg.tag(), "tasksSnapshot");
    EXPECT_EQ(std::get<protocol::WsServerMsg::TasksSnapshot>(snapshot_msg.message).tasks.size(), 3u);

    // The queue arrives as a second frame of its own, after the tasks.
    auto queue = h.next_event();
    ASSERT_TRUE(queue && queue->is_frame());
    const auto& queue_msg = std::get<protocol::WsServerMsg>(std::get<protocol::DaemonEvent>(frame_of(*queue).event.event).payload);
    ASSERT_EQ(queue_msg.tag(), "queuePositionsChanged");
    const auto& positions = std::get<protocol::WsServerMsg::QueuePositionsChanged>(queue_msg.message).positions;
    ASSERT_EQ(positions.size(), 2u);
    // The daemon was given c with 2 and a with 1, so a comes first and c takes position 2.
    EXPECT_EQ(positions[0].task_id, "a");
    EXPECT_EQ(positions[1].position, 2);

    // Reload pages take the link's call ids, never a limit.
    const auto frames = h.daemon->pipe(0)->frames();
    ASSERT_GE(frames.size(), before + 3);
    // Unlike the handshake pages, which repeat id 5, these draw a new id each: 10 and 11 for the
    // tasks, 12 for the queue, whose two rows need no second page.
    EXPECT_EQ(frames[before], R"({"jsonrpc":"2.0","id":10,"method":"system.taskPage","params":{"section":"tasks"}})");
    EXPECT_EQ(frames[before + 1],
              R"({"jsonrpc":"2.0","id":11,"method":"system.taskPage","params":{"section":"tasks","cursor":"t:2"}})");
    EXPECT_EQ(frames[before + 2], R"({"jsonrpc":"2.0","id":12,"method":"system.taskPage","params":{"section":"queue"}})");
}

TEST_F(ConnectionTaskTest, EveryPendingAndQueuedCallerIsAnsweredUnavailableWhenTheLinkDrops) {
    // The fake daemon keeps reload pages unanswered, so the client stays inside the reload for as
    // long as the test needs.
    h.daemon->behaviour.hold_reload_pages = true;
    connect();
    std::vector<async::JoinHandle<DaemonReply>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(start_call(h, "daemon.task.list"));
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 3; }));

    // A reload keeps the task from writing calls: these two stay queued.
    h.daemon->current()->push_text(event_text("epoch-1", 6, R"({"type":"tablesReloading","data":{"tasks":0}})"));
    // The fourth held request is the reload's own page, which shows that the client is now waiting
    // for it.
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 4; }));
    for (int i = 0; i < 2; ++i) calls.push_back(start_call(h, "daemon.task.list"));
    // Real time, not the manual clock: there is no state to wait for when checking that the two
    // new calls are not written.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.daemon->held().size(), 4u);

    h.daemon->current()->push(LinkMessage::of(LinkMessage::Kind::end));
    // Five callers in all, three already on the wire and two still queued. None may be left
    // hanging, and all get the same error.
    for (auto& call : calls) {
        auto reply = call.join_blocking();
        ASSERT_TRUE(reply.ok());
        ASSERT_FALSE(reply->ok());
        EXPECT_EQ(reply->error(), unavailable());
    }
    EXPECT_TRUE(h.next_is(&DaemonLinkEvent::is_disconnected));

    // After a link has been up once, a call made while it is down fails at once.
    auto late = start_call(h, "daemon.task.list");
    auto reply = late.join_blocking();
    EXPECT_EQ(reply->error(), unavailable());
    // Literal values, since the comparisons above use the client's own function on both sides.
    EXPECT_EQ(unavailable().code, -32000);
    EXPECT_EQ(unavailable().message, "daemon unavailable");
    EXPECT_EQ(unavailable().data, (protocol::RpcErrorData{.code = RpcErrorCode::unavailable, .retryable = true}));
}

// The engine's close while the agent quits is what the agent asked for: logged as information,
// whichever read meets it, the event loop or a table reload waiting for its page.
TEST_F(ConnectionTaskTest, TheEnginesCloseIsAWarningUnlessTheAgentIsQuitting) {
    // Holding the page lets the close arrive while a reload is waiting, so both places that read
    // the link are covered.
    h.daemon->behaviour.hold_reload_pages = true;
    connect();
    std::size_t link = 0;
    for (const bool quitting : {false, true}) {
        for (const bool reloading : {false, true}) {
            SCOPED_TRACE(std::string(quitting ? "quitting" : "running") + (reloading ? ", table reload" : ", events"));
            logs.sink().clear();
            auto pipe = h.daemon->pipe(link);
            if (reloading) {
                // Counted from what is already held, because an earlier round may have left its
                // page there.
                const auto held = h.daemon->held().size();
                pipe->push_text(event_text("epoch-1", 6, R"({"type":"tablesReloading","data":{"tasks":0}})"));
                ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == held + 1; }));
            }
            // Set before the close is pushed, because the client may read and log the close as
            // soon as it arrives.
            h.supervisor->no_launch_switch = quitting;
            pipe->push(LinkMessage::closed(1000, "bye"));
            auto dropped = h.next_event();
            ASSERT_TRUE(dropped && dropped->is_disconnected());
            const auto records = logs.records();
            const auto closed = std::find_if(records.begin(), records.end(),
                                             [](const auto& r) { return r.message == "daemon link closed by daemon"; });
            ASSERT_NE(closed, records.end());
            // The message is the same in both cases; only the level tells a requested close from
            // an unexpected one.
            EXPECT_EQ(closed->level, quitting ? log::Level::info : log::Level::warn);
            h.supervisor->no_launch_switch = false;
            ASSERT_TRUE(h.sleeping_for(1s));
            h.clock.advance(1s);
            auto reconnected = h.next_event();
            ASSERT_TRUE(reconnected && reconnected->is_connected());
            ++link;
        }
    }
}

TEST_F(ConnectionTaskTest, FailedAttemptsWaitAlongTheBackOffLadder) {
    h.daemon->behaviour.open = Behaviour::Open::not_running;
    h.start();
    // Each sleep is seen before the clock moves. Advancing earlier would pass the time before the
    // timer is set, and the step would then never run out. The repeated 30 s shows that the ladder
    // stays at its top.
    for (auto step : {1s, 2s, 5s, 15s, 30s, 30s, 30s}) {
        SCOPED_TRACE(step.count());
        ASSERT_TRUE(h.sleeping_for(step));
        h.clock.advance(step);
    }
    // A daemon that keeps exiting right after its launch slows the retries down to 120 s.
    ASSERT_TRUE(h.sleeping_for(30s));
    // Set while the client already sleeps its 30 s, so it can only affect the wait after the next
    // failed attempt, which becomes 120 s.
    h.supervisor->quick = 3;
    h.clock.advance(30s);
    ASSERT_TRUE(h.sleeping_for(120s));
    EXPECT_GE(logs.count("vezazazoz keeps exiting right after launch; see vezazazoz.stderr.log"), 1u);

    // A good connection resets the ladder and the quick-exit counter.
    h.daemon->behaviour.open = Behaviour::Open::ok;
    h.clock.advance(120s);
    ASSERT_TRUE(h.next_is(&DaemonLinkEvent::is_connected));
    EXPECT_EQ(h.supervisor->quick.load(), 0u);
    h.daemon->current()->push(LinkMessage::of(LinkMessage::Kind::end));
    ASSERT_TRUE(h.next_is(&DaemonLinkEvent::is_disconnected));
    // 1 s instead of 120 s or 30 s proves that both the ladder and the slowdown were reset.
    EXPECT_TRUE(h.sleeping_for(1s));
}

TEST_F(ConnectionTaskTest, AMissingTokenIsToldWhileTheAgentQuitsToo) {
    // Whether or not a quit keeps the supervisor from launching, the wait for the token is told.
    for (const bool quitting : {false, true}) {
        SCOPED_TRACE(quitting);
        logs.sink().clear();
        // A new harness for each case, so both start at the first attempt and the first back-off
        // step.
        ClientHarness harness;
        harness.supervisor->no_launch_switch = quitting;
        harness.start_with(DaemonPaths::create("ws://127.0.0.1:17801/rpc", "/nonexistent/daemon.token", "/nonexistent"));
        ASSERT_TRUE(harness.sleeping_for(1s));
        // Counted while the client sleeps after its first attempt, so exactly one message is due.
        EXPECT_EQ(logs.count("vezazazoz is not ready yet: daemon.token or its published endpoint is missing"), 1u);
    }
}

TEST_F(ConnectionTaskTest, ALaunchedDaemonIsAwaitedEveryFiftyMillisecondsWithoutBackOff) {
    h.daemon->behaviour.open = Behaviour::Open::not_running;
    // Three launches report success and the fourth does not. Three waits of 50 ms follow, then the
    // ladder begins at 1 s, so the short waits did not use up any of its steps; that makes four
    // calls to the supervisor.
    h.supervisor->launches_answering_true = 3;
    h.start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.sleeping_for(50ms));
        h.clock.advance(50ms);
    }
    ASSERT_TRUE(h.sleeping_for(1s));
    EXPECT_EQ(h.supervisor->spawns.load(), 4);
}

TEST_F(ConnectionTaskTest, ARefusalWithAnyCodeButUnauthorizedEndsTheTaskWithItsData) {
    // Marked retryable or not, a refusal of the handshake is final: no back-off, no warning.
    for (const bool retryable : {false, true}) {
        SCOPED_TRACE(retryable);
        ClientHarness harness;
        harness.daemon->behaviour.hello_error = domain_error(RpcErrorCode::unavailable, retryable);
        harness.start();
        auto fatal = harness.next_event();
        ASSERT_TRUE(fatal && fatal->is_fatal());
        EXPECT_EQ(std::get<DaemonLinkEvent::Fatal>(fatal->value).error.code, RpcErrorCode::unavailable);
        EXPECT_EQ(std::get<DaemonLinkEvent::Fatal>(fatal->value).error.retryable, retryable);
        // A closed channel means the sender is gone, so the task has really ended and is not
        // merely silent.
        EXPECT_TRUE(eventually([&] { return harness.events->try_recv().error() == async::ChannelErrc::closed; }));
        EXPECT_EQ(harness.clock.sleepers(), 0u);
    }
    // The logs are not cleared between the two rounds, so this covers both.
    for (const auto& record : logs.records()) EXPECT_NE(record.level, log::Level::warn) << record.message;
}

TEST_F(ConnectionTaskTest, AFinalRefusalEndsTheTaskWithItsData) {
    h.daemon->behaviour.hello_error = domain_error(RpcErrorCode::internal, false);
    h.start();
    auto fatal = h.next_event();
    ASSERT_TRUE(fatal && fatal->is_fatal());
    EXPECT_EQ(std::get<DaemonLinkEvent::Fatal>(fatal->value).error.code, RpcErrorCode::internal);
    // The task has ended: its queue sender is gone and calls fail.
    EXPECT_TRUE(eventually([&] { return h.events->try_recv().error() == async::ChannelErrc::closed; }));
    // No link was ever up, yet this call does not wait its 30 s: the clock is not moved here, so
    // the answer can only come from the task having ended.
    auto call = start_call(h, "daemon.task.list");
    EXPECT_EQ(call.join_blocking()->error(), unavailable());
    EXPECT_FALSE(h.client->http_access().has_value());
}

TEST_F(ConnectionTaskTest, ADaemonWhoseProofFailsNeverReceivesTheClientProof) {
    // The client has to check the daemon's proof before it sends its own. Changing that order
    // would hand a client proof to a process that does not hold the token.
    h.daemon->behaviour.challenge = Behaviour::Challenge::wrong_proof;
    h.start();
    auto fatal = h.next_event();
    ASSERT_TRUE(fatal && fatal->is_fatal());
    EXPECT_EQ(std::get<DaemonLinkEvent::Fatal>(fatal->value).error,
              (protocol::RpcErrorData{.code = RpcErrorCode::unauthorized, .retryable = false}));
    const auto frames = h.daemon->pipe(0)->frames();
    // One frame, the challenge, and nothing after it: the client stops before system.auth.prove.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_THAT(frames[0], HasSubstr("system.auth.challenge"));
    EXPECT_EQ(logs.count("the process on the daemon port could not prove it holds daemon.token; refusing to authenticate"),
              1u);
}

TEST_F(ConnectionTaskTest, AnIncompatibleDaemonIsAskedToExitOnceAndTheSecondEndsTheTask) {
    h.daemon->behaviour.protocol_version = 18;
    h.start();
    // The clock is not moved in this test, so a back-off sleep anywhere between the three links
    // would keep this event from arriving.
    auto fatal = h.next_event();
    ASSERT_TRUE(fatal && fatal->is_fatal());
    EXPECT_EQ(std::get<DaemonLinkEvent::Fatal>(fatal->value).error,
              (protocol::RpcErrorData{.code = RpcErrorCode::protocol_incompatible, .retryable = false}));

    // Link 0: the incompatible hello. Link 1: the shutdown request. Link 2: the next attempt at
    // once, without a back-off wait, again incompatible, and no second shutdown request.
    ASSERT_EQ(h.daemon->links(), 3u);
    const auto shutdown = h.daemon->pipe(1)->frames();
    // Challenge and prove come first here too, then the shutdown takes id 3 in place of the hello.
    // The request is authenticated but skips the version exchange that would fail again.
    ASSERT_EQ(shutdown.size(), 3u);
    EXPECT_EQ(shutdown[2], R"({"jsonrpc":"2.0","id":3,"method":"system.shutdown"})");
    EXPECT_THAT(h.daemon->pipe(2)->frames(), Not(Contains(HasSubstr("system.shutdown"))));
    EXPECT_EQ(logs.count("asked protocol-incompatible quorvaled to exit"), 1u);
    EXPECT_EQ(h.daemon->probes(), 1u);
}

TEST_F(ConnectionTaskTest, AQuietLinkKeepsNoTimeAndACallNobodyAnswersWaitsWithIt) {
    connect();
    auto call = start_call(h, "daemon.task.list");
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 1; }));
    // While it serves, the task sets no timer: there is no ping and no idle limit to run out.
    EXPECT_TRUE(h.no_event_for());
    // Zero sleepers with a call pending means that the call has no deadline either; the 30 s limit
    // applies to waiting for a first link, not for an answer.
    EXPECT_EQ(h.clock.sleepers(), 0u);
    h.clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(h.no_event_for());
    EXPECT_TRUE(h.client->connected());
    EXPECT_FALSE(call.is_finished());
    h.daemon->answer(h.daemon->held()[0], json::value("late"));
    EXPECT_EQ(call.join_blocking()->value(), json::value("late"));
}

TEST_F(ConnectionTaskTest, ACallerThatStoppedWaitingKeepsItsEntryUntilItsAnswerOrTheLinksEnd) {
    connect();
    // Two callers give up before their answers come: each entry stays until its own end.
    for (int i = 0; i < 2; ++i) {
        auto call = start_call(h, "daemon.task.list");
        // The request must be on the wire before the abort, or there would be no pending entry to
        // test.
        ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == static_cast<std::size_t>(i + 1); }));
        // Joining after the abort makes sure the caller is finished before the daemon answers.
        call.abort();
        (void)call.join_blocking();
    }
    const auto held = h.daemon->held();
    // The first entry ends with its answer, the second with the link. Each end has its own log
    // message, and the id field shows that the second message belongs to held[1].
    h.daemon->answer(held[0], json::value("nobody waits"));
    ASSERT_TRUE(eventually([&] { return logs.count("daemon caller dropped its successful response receiver") == 1; }));
    h.daemon->current()->push(LinkMessage::of(LinkMessage::Kind::end));
    ASSERT_TRUE(h.next_is(&DaemonLinkEvent::is_disconnected));
    EXPECT_EQ(logs.count("pending daemon caller dropped its response receiver during disconnect"), 1u);
    const auto records = logs.records();
    const auto dropped = std::find_if(records.begin(), records.end(), [](const auto& record) {
        return record.message == "pending daemon caller dropped its response receiver during disconnect";
    });
    ASSERT_NE(dropped, records.end());
    EXPECT_EQ(dropped->level, log::Level::trace);
    EXPECT_EQ(dropped->field("id"), std::to_string(held[1].id));
}

TEST_F(ConnectionTaskTest, AFirstCallWaitsForTheFirstLinkAtMostThirtySeconds) {
    h.daemon->behaviour.open = Behaviour::Open::not_running;
    h.start();
    auto call = start_call(h, "daemon.task.list");
    // The call's own 30 s wait and the first back-off both sleep before time moves.
    ASSERT_TRUE(eventually([&] { return h.clock.sleepers() == 2; }));
    ASSERT_TRUE(h.sleeping_for(1s));
    h.clock.advance(1s);
    ASSERT_TRUE(h.sleeping_for(2s));
    EXPECT_FALSE(call.is_finished());
    h.clock.advance(2s);
    for (auto step : {5s, 15s}) {
        ASSERT_TRUE(h.sleeping_for(step));
        h.clock.advance(step);
    }
    // 23 s gone; the call gives up when 30 s have passed.
    ASSERT_TRUE(eventually([&] { return h.clock.next_deadline().has_value(); }));
    // 1 + 2 + 5 + 15 = 23, and 7 more make exactly 30. The ladder's next step is 30 s and ends at
    // 53, so the call's own limit is what runs out here.
    h.clock.advance(7s);
    EXPECT_EQ(call.join_blocking()->error(), unavailable());
}

TEST_F(ConnectionTaskTest, AFirstCallGoesThroughWhenTheLinkComesUpInTime) {
    h.daemon->behaviour.open = Behaviour::Open::not_running;
    // Calls are answered at once instead of being held, so the test needs no further step after
    // the link is up.
    h.daemon->set_handler([](const FakeDaemon::Request&) -> std::optional<Result<json::value, protocol::RpcErrorObject>> {
        return json::value("listed");
    });
    h.start();
    auto call = start_call(h, "daemon.task.list");
    ASSERT_TRUE(eventually([&] { return h.clock.sleepers() == 2; }));
    ASSERT_TRUE(h.sleeping_for(1s));
    // Switched while the client sleeps its first step, so the retry at 1 s succeeds with 29 s of
    // the call's limit left.
    h.daemon->behaviour.open = Behaviour::Open::ok;
    h.clock.advance(1s);
    auto reply = call.join_blocking();
    ASSERT_TRUE(reply->ok());
    EXPECT_EQ(reply->value(), json::value("listed"));
}

TEST_F(ConnectionTaskTest, ShutdownEndsTheWaitForAFirstLink) {
    h.daemon->behaviour.open = Behaviour::Open::not_running;
    h.start();
    auto call = start_call(h, "daemon.task.list");
    ASSERT_TRUE(eventually([&] { return h.clock.sleepers() == 2; }));
    // Time stands still here, so the cancellation is the only thing that can end the call's wait.
    h.shutdown.cancel();
    EXPECT_EQ(call.join_blocking()->error(), unavailable());
}

TEST_F(ConnectionTaskTest, TheTaskEndsAtItsNextAnnouncementOnceTheProjectionIsGone) {
    connect();
    // Drops the receiving end. The client notices this when it next tries to send an event, here
    // the disconnect, so the link has to end before the task does.
    h.events.reset();
    h.daemon->current()->push(LinkMessage::of(LinkMessage::Kind::end));
    EXPECT_TRUE(eventually([&] { return !h.client->connected(); }));
    EXPECT_EQ(logs.count("daemon event consumer closed during disconnect"), 1u);
    // No reconnection follows.
    std::this_thread::sleep_for(50ms);
    // No deadline means no back-off was started, and a single open confirms that no second attempt
    // was made.
    EXPECT_FALSE(h.clock.next_deadline().has_value());
    EXPECT_EQ(h.daemon->opens(), 1u);
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
