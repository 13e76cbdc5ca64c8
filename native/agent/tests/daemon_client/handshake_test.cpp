// handshake_test.cpp: the steps that open a daemon link: token, challenge-response, the request
// primitive of the handshake, the hello and snapshot checks, and the shutdown link.
#include "daemon_client/handshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"
#include "daemon_client/wire.hpp"
#include "fake_daemon.hpp"

namespace quorvale::agent::daemon_client {
namespace {

using namespace ::testing;
using namespace fakes;
using protocol::RpcErrorCode;
using Kind = DaemonConnectError::Kind;

// Each test gets a fresh fixture, so a behaviour set on the fake daemon never leaks into the next
// test; within one test it stays until it is overwritten. The code under test reaches the daemon
// through the fake and reads time from a clock that moves when a test advances it, so timeouts
// take no real waiting.
class HandshakeTest : public Test {
protected:
    HandshakeTest() : runtime(async::Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value()) {}

    template <typename T>
    T run(net::awaitable<T> body) {
        // The value() here unwraps what block_on returns, not the answer of the body. T is often a
        // Result itself, so a refused handshake still comes back to the test as a value to
        // inspect, while a body that could not be run to its end fails here.
        return runtime->block_on(std::move(body)).value();
    }

    // A link to the fake daemon with `frames` already waiting to be read.
    std::unique_ptr<LinkSocket> link_with(std::vector<std::string> frames = {}) {
        // Opening a link also makes it the one that daemon->current() returns, so the frames below
        // land on this link. A test that calls link_with twice must read what it needs from the
        // first link before the second call.
        auto opened = run(daemon->open("ws://127.0.0.1:1/rpc"));
        for (auto& frame : frames) daemon->current()->push_text(std::move(frame));
        return std::move(opened).value();
    }

    // Runs the whole handshake from open to snapshot with the token the fake daemon accepts, so a
    // failure comes from the behaviour a test has set. On success it also fills the access cell,
    // which the tests read afterwards.
    Result<DaemonLink, DaemonConnectError> shake() {
        return run(handshake(*daemon, clock, "ws://127.0.0.1:17801/rpc", TokenSource::value("daemon-secret"), access));
    }

    std::unique_ptr<async::Runtime> runtime;
    async::ManualClock clock;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    // Starts empty and is shared by all shake() calls of a test. The failure tests check that it
    // is still empty, which shows that a handshake that breaks off leaves no access behind.
    async::RwCell<std::optional<DaemonHttpAccess>> access;
};

TEST_F(HandshakeTest, TheTokenFileIsTrimmedAndABlankOrMissingFileIsNotReady) {
    test_files::TempDir dir;
    const auto file = dir.path() / "daemon.token";
    struct Row {
        std::string content;
        std::optional<std::string> token;
    };
    // The second row has a no-break space, an ideographic space and a line separator around the
    // token, so trimming has to know Unicode white space and not just the ASCII kind. The last two
    // rows come out the same: a file of blanks counts as one with no token yet.
    const std::vector<Row> rows = {
        {"secret\n", "secret"},
        {"\u00a0\u3000 secret\t\r\n\u2028", "secret"},
        {"  \n\t", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        test_files::write_file(file, row.content);
        auto token = run(load_token(TokenSource::file(file)));
        if (row.token) {
            ASSERT_TRUE(token.ok());
            EXPECT_EQ(token.value(), *row.token);
        } else {
            ASSERT_FALSE(token.ok());
            EXPECT_EQ(token.error().kind, Kind::TokenUnavailable);
        }
    }
    // A missing file gives the same kind as a blank one, so a caller can treat both as a daemon
    // that has not written its token yet.
    EXPECT_EQ(run(load_token(TokenSource::file(dir.path() / "missing"))).error().kind, Kind::TokenUnavailable);
    // These two bytes are not valid UTF-8. The file exists and has content, so this is a real
    // failure that names the path, not the "not ready" kind.
    test_files::write_file(file, "\xff\xfe");
    auto invalid = run(load_token(TokenSource::file(file)));
    EXPECT_EQ(invalid.error().kind, Kind::Failed);
    EXPECT_THAT(invalid.error().text, StartsWith("could not read " + file.string() + ": "));
    // Trimming belongs to the file source; a token given as a value keeps its outer spaces.
    EXPECT_EQ(run(load_token(TokenSource::value(" kept as given "))).value(), " kept as given ");
}

TEST_F(HandshakeTest, AChallengeTheDaemonDoesNotKnowMarksALegacyPeer) {
    struct Row {
        std::string name;
        protocol::RpcErrorObject error;
        Kind kind;
        RpcErrorCode code = RpcErrorCode::internal;
    };
    // An invalid_argument error is split by the field it names: "method" means the peer does not
    // know the call, so it is a legacy peer, while "params" means it knows the call and refused
    // this use of it. The last row has no data to take a code from, and its code comes out as
    // internal.
    const std::vector<Row> rows = {
        {"method not found", method_not_found(), Kind::LegacyPeer},
        {"unsupported", domain_error(RpcErrorCode::unsupported), Kind::LegacyPeer},
        {"invalid method", domain_error(RpcErrorCode::invalid_argument, false, "method"), Kind::LegacyPeer},
        {"invalid params", domain_error(RpcErrorCode::invalid_argument, false, "params"), Kind::Rejected,
         RpcErrorCode::invalid_argument},
        {"other code without data",
         protocol::RpcErrorObject{.code = -32603, .message = "Internal error", .data = {}}, Kind::Rejected,
         RpcErrorCode::internal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The refusal is queued before authenticate sends anything, under id 1, the id the
        // challenge goes out with. Under another id it would be skipped as someone else's answer.
        auto link = link_with({failure_text(protocol::RequestId(1), row.error)});
        EventBuffer events;
        auto outcome = run(authenticate(*link, "daemon-secret", events));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind, row.kind);
        // The legacy rows leave code at its default, so comparing it there would test nothing.
        if (row.kind == Kind::Rejected) {
            EXPECT_EQ(outcome.error().data.code, row.code);
        }
        // No proof ever follows a refused challenge.
        EXPECT_EQ(daemon->current()->frames().size(), 1u);
    }
}

TEST_F(HandshakeTest, AProveTheDaemonDoesNotKnowIsARefusalNotALegacyPeer) {
    daemon->behaviour.prove_unknown = true;
    auto link = link_with();
    EventBuffer events;
    auto outcome = run(authenticate(*link, "daemon-secret", events));
    ASSERT_FALSE(outcome.ok());
    // The same kind of refusal on the challenge would mean a legacy peer. A daemon that has
    // answered the challenge has shown that it knows this way of authenticating, so refusing the
    // next step can no longer be read as old age.
    EXPECT_EQ(outcome.error().kind, Kind::Rejected);
    EXPECT_EQ(outcome.error().data.code, RpcErrorCode::unsupported);
}

TEST_F(HandshakeTest, AServerProofMadeWithAnotherTokenStopsBeforeTheAgentProves) {
    auto link = link_with();
    EventBuffer events;
    // The fake makes its proof with its own secret, so the check against this other token fails on
    // the agent's side.
    auto outcome = run(authenticate(*link, "not-the-daemon-secret", events));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, Kind::Rejected);
    EXPECT_EQ(outcome.error().data, (protocol::RpcErrorData{.code = RpcErrorCode::unauthorized, .retryable = false}));
    EXPECT_EQ(outcome.error().probe_text(), "Unauthorized");
    // The one frame is the challenge. The agent checks the daemon's proof first and sends none of
    // its own to a peer that does not hold the same token.
    EXPECT_EQ(daemon->current()->frames().size(), 1u);
}

TEST_F(HandshakeTest, TwoAuthenticationsUseDifferentNonces) {
    auto first = link_with();
    EventBuffer events;
    ASSERT_TRUE(run(authenticate(*first, "daemon-secret", events)).ok());
    // Taken before the second link is opened, because current() then moves on to that link. Frame
    // 0 is the challenge, which carries the nonce.
    const auto a = parse(daemon->current()->frames()[0]).at("params").at("clientNonce");
    auto second = link_with();
    ASSERT_TRUE(run(authenticate(*second, "daemon-secret", events)).ok());
    const auto b = parse(daemon->current()->frames()[0]).at("params").at("clientNonce");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.as_string().size(), 64u);
}

TEST_F(HandshakeTest, TheRequestPrimitiveKeepsEventsAndSkipsEverythingElse) {
    // The request below uses the number 9 as its id. The first frame has another number and the
    // second has the text "9", which must not match: ids are compared by type as well as by value.
    // The two events come before the answer and so have to be put aside while the wait goes on.
    auto link = link_with({
        R"({"jsonrpc":"2.0","id":7,"result":"another id"})",
        R"({"jsonrpc":"2.0","id":"9","result":"a text id"})",
        event_text("e", 1, task_deleted("a")),
        event_text("e", 2, task_deleted("b")),
        success_text(9, json::value("mine")),
    });
    daemon->current()->push(LinkMessage::of(LinkMessage::Kind::binary));
    EventBuffer events;
    auto answer = run(pump_handshake_events(*link, "system.x", std::nullopt, 9, events));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), json::value("mine"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].sequence, 2u);
    // With no params given, the request leaves the member out altogether instead of writing a
    // null.
    EXPECT_EQ(daemon->current()->frames().back(), R"({"jsonrpc":"2.0","id":9,"method":"system.x"})");
}

TEST_F(HandshakeTest, TheRequestPrimitiveFailsOnBrokenFrames) {
    struct Row {
        std::string name;
        LinkMessage message;
        Kind kind;
        std::string text;
    };
    // A frame that is valid JSON but an event without params is a protocol fault, so it is
    // rejected as incompatible; text that does not parse is a plain failure. An ended socket and a
    // close frame give the same text, whatever code and reason the close carries. An empty text in
    // a row means that it is not compared.
    const std::vector<Row> rows = {
        {"event without params", LinkMessage::text_frame(R"({"jsonrpc":"2.0","method":"service.event"})"),
         Kind::Rejected, ""},
        {"not json", LinkMessage::text_frame("{nope"), Kind::Failed, ""},
        {"socket closed", LinkMessage::of(LinkMessage::Kind::end), Kind::Failed, "daemon socket closed"},
        {"close frame", LinkMessage::closed(1000, "bye"), Kind::Failed, "daemon socket closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto link = link_with();
        daemon->current()->push(row.message);
        EventBuffer events;
        // No answer for id 3 is queued, so the call can end here just because of the broken frame.
        auto answer = run(pump_handshake_events(*link, "system.x", std::nullopt, 3, events));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, row.kind);
        if (!row.text.empty()) {
            EXPECT_EQ(answer.error().text, row.text);
        }
        if (row.kind == Kind::Rejected) {
            EXPECT_EQ(answer.error().data.code, RpcErrorCode::protocol_incompatible);
        }
    }
}

TEST_F(HandshakeTest, TheEventBufferHoldsAtMost65536Events) {
    auto link = link_with();
    EventBuffer events;
    // The buffer is filled by hand to exactly the limit, which makes the one event waiting in the
    // link the first that does not fit. The request then fails; dropping an event instead would
    // leave a gap that the link could not notice.
    for (std::uint64_t i = 0; i < kHandshakeBacklogLimit; ++i) events.push_back(protocol::EventFrame{});
    daemon->current()->push_text(event_text("e", 1, task_deleted("one too many")));
    auto answer = run(pump_handshake_events(*link, "system.x", std::nullopt, 3, events));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text, "handshake event backlog");
}

TEST_F(HandshakeTest, HelloAndSnapshotAnswersAreChecked) {
    struct Row {
        std::string name;
        std::function<void(Behaviour&)> set;
        Kind kind;
        RpcErrorCode code = RpcErrorCode::internal;
    };
    // A different version and a hello refused as incompatible both end as ProtocolIncompatible, so
    // callers see one kind whichever side noticed the mismatch. A peer that calls itself an agent
    // is a refusal instead, though its code is protocol_incompatible too.
    const std::vector<Row> rows = {
        {"an agent's hello", [](Behaviour& b) { b.hello_role = protocol::PeerRole::agent; }, Kind::Rejected,
         RpcErrorCode::protocol_incompatible},
        {"another version", [](Behaviour& b) { b.protocol_version = 18; }, Kind::ProtocolIncompatible},
        {"a hello refused as incompatible",
         [](Behaviour& b) { b.hello_error = domain_error(RpcErrorCode::protocol_incompatible); },
         Kind::ProtocolIncompatible},
        {"a hello refused otherwise", [](Behaviour& b) { b.hello_error = domain_error(RpcErrorCode::internal); },
         Kind::Rejected, RpcErrorCode::internal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row changes a single field, so the behaviour must start from its defaults;
        // otherwise the agent role of the first row would still be set when the version row runs.
        daemon->behaviour = Behaviour{};
        row.set(daemon->behaviour);
        auto outcome = shake();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind, row.kind);
        if (row.kind == Kind::Rejected) {
            EXPECT_EQ(outcome.error().data.code, row.code);
        }
        EXPECT_FALSE(access.read().has_value());
    }
}

TEST_F(HandshakeTest, ASnapshotRefusedAsIncompatibleIsARefusal) {
    daemon->behaviour.snapshot_error = domain_error(RpcErrorCode::protocol_incompatible);
    auto outcome = shake();
    ASSERT_FALSE(outcome.ok());
    // The same code on the hello gives ProtocolIncompatible. By the time of the snapshot the hello
    // has settled the version, so here it is an ordinary refusal that keeps its code.
    EXPECT_EQ(outcome.error().kind, Kind::Rejected);
    EXPECT_EQ(outcome.error().data.code, RpcErrorCode::protocol_incompatible);
}

TEST_F(HandshakeTest, ASuccessfulHandshakeKeepsTheHttpAccessOfItsLink) {
    auto outcome = shake();
    ASSERT_TRUE(outcome.ok());
    ASSERT_TRUE(access.read().has_value());
    EXPECT_EQ(access.read()->base_url, "http://127.0.0.1:17801/");
}

TEST_F(HandshakeTest, AStalledCursorFailsTheLoad) {
    daemon->behaviour.tasks = {task("a"), task("b"), task("c"), task("d"), task("e")};
    // A cursor that does not move on would keep the load asking for pages without end, so the load
    // gives up with an error.
    daemon->behaviour.stall_cursor = true;
    auto outcome = shake();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "daemon task paging failed: Stalled");
    EXPECT_FALSE(access.read().has_value());
}

// The table page requests the daemon received, as "section cursor" lines.
std::vector<std::string> page_requests(FakeDaemon& daemon) {
    std::vector<std::string> lines;
    for (const auto& request : daemon.requests()) {
        if (request.method != "system.taskPage") continue;
        // Pages of both sections share id 5, so an answer cannot be matched to its page by id; the
        // order of the requests is what tells them apart. This is an EXPECT because an ASSERT
        // returns without a value and would not compile in this function.
        EXPECT_EQ(request.id, 5);
        auto params = protocol::TablePageParams::from_value(*request.params).value();
        lines.push_back(std::string(protocol::wire_name(params.section)) + " " + params.cursor.value_or("-"));
    }
    return lines;
}

TEST(PageCursorGuess, TakesThePlainCursorThatThePageNamesLast) {
    struct Case {
        std::string_view text;
        std::optional<std::string> guess;
    };
    // The guess works on the raw text, before the page is parsed. It accepts a cursor that can be
    // taken as it stands: "t2000" does, while a null, a missing member, a value with an escape in
    // it and a text cut off before the closing quote all give no guess.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":5,"result":{"tasks":[{"fileName":"a"}],"nextCursor":"t2000"}})", "t2000"},
        // A member of a row that only names the cursor is not the page's.
        {R"({"id":5,"result":{"tasks":[{"fileName":"\"nextCursor\":\"x"}],"nextCursor":"q7:b"}})", "q7:b"},
        {R"({"id":5,"result":{"tasks":[],"nextCursor":null}})", std::nullopt},
        {R"({"id":5,"result":{"tasks":[]}})", std::nullopt},
        {R"({"id":5,"result":{"nextCursor":"t\"20"}})", std::nullopt},
        {R"({"id":5,"result":{"nextCursor":"t20)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(guess_next_cursor(c.text), c.guess) << c.text;
}

TEST_F(HandshakeTest, EachPageIsAskedForOnceAndTheRowsArriveInOrder) {
    daemon->behaviour.tasks = {task("a"), task("b"), task("c"), task("d"), task("e")};
    daemon->behaviour.queue = {{"e", 1}, {"d", 2}, {"c", 3}};
    auto outcome = shake();
    ASSERT_TRUE(outcome.ok());
    // The fake serves two rows a page here: a and b, then c and d from t:2, then e from t:4. The
    // tasks end there, so the queue starts without a cursor, and its three rows take two pages.
    EXPECT_THAT(page_requests(*daemon), ElementsAre("tasks -", "tasks t:2", "tasks t:4", "queue -", "queue q:2"));
    // Every page after the first was asked for by the link as the last one's answer arrived.
    EXPECT_EQ(daemon->current()->auto_replies, 4u);
    // The loaded snapshot is one alternative of a variant, held in a box; std::get throws if the
    // handshake returned another one.
    const auto& loaded = *std::get<protocol::Box<protocol::DaemonSnapshot>>(outcome->snapshot.body.snapshot);
    std::vector<std::string> ids;
    for (const auto& row : loaded.tasks) ids.push_back(row.task_id);
    EXPECT_THAT(ids, ElementsAre("a", "b", "c", "d", "e"));
    ASSERT_EQ(loaded.queue_positions.size(), 3u);
    // Queue rows keep the order in which the daemon sent them, e, d, c, and are not sorted to
    // match the tasks.
    EXPECT_EQ(loaded.queue_positions[2].task_id, "c");
}

TEST_F(HandshakeTest, ANextCursorTheTextHidesIsAskedForOnceThePageIsRead) {
    // The cursors are written with an escape: the next page asked for early is the wrong one, its
    // answer is dropped, and the load goes on with the cursor the page holds.
    daemon->behaviour.tasks = {task("a"), task("b"), task("c"), task("d"), task("e")};
    daemon->behaviour.queue = {{"e", 1}, {"d", 2}, {"c", 3}};
    daemon->behaviour.quoted_cursors = true;
    auto outcome = shake();
    ASSERT_TRUE(outcome.ok()) << outcome.error().probe_text();
    // With no cursor to see in the text, the link takes the tasks as finished and asks for the
    // queue after each of the three task pages. The first two of those guesses are wrong and the
    // load then asks for t":2 and t":4 itself; the third is right, so its answer is used and q":2
    // follows.
    EXPECT_THAT(page_requests(*daemon), ElementsAre("tasks -", "queue -", "tasks t\":2", "queue -", "tasks t\":4",
                                                    "queue -", "queue q\":2"));
    // The link asked for the three "queue -" pages, the load for the others.
    EXPECT_EQ(daemon->current()->auto_replies, 3u);
    const auto& loaded = *std::get<protocol::Box<protocol::DaemonSnapshot>>(outcome->snapshot.body.snapshot);
    std::vector<std::string> ids;
    for (const auto& row : loaded.tasks) ids.push_back(row.task_id);
    EXPECT_THAT(ids, ElementsAre("a", "b", "c", "d", "e"));
    // The first queue page was answered three times, so three positions in total show that the
    // dropped answers added no rows.
    EXPECT_EQ(loaded.queue_positions.size(), 3u);
}

// Pages large enough to have their tokens made while the load reads the page before: the rows still
// arrive in order, and the events that came after each page, the last included (read ahead of the
// load's end), are all kept for the link.
TEST_F(HandshakeTest, LargePagesReadAheadKeepTheirRowsInOrderAndTheEventsBetween) {
    for (int i = 0; i < 900; ++i) {
        auto row = task("task-" + std::to_string(i));
        row.url += "/" + std::string(40, 'u');
        daemon->behaviour.tasks.push_back(std::move(row));
    }
    daemon->behaviour.page_size = 150;
    // Eight events are prepared but seven pages are served, 900 tasks at 150 a page making six and
    // the empty queue one more. One event goes out after each page, so sequences 6 to 12 arrive
    // and the eighth is never sent.
    for (std::uint64_t page = 0; page < 8; ++page) {
        daemon->behaviour.events_after_pages.push_back(event_text("epoch-1", 6 + page, task_deleted("gone")));
    }
    auto outcome = shake();
    ASSERT_TRUE(outcome.ok()) << outcome.error().probe_text();
    EXPECT_EQ(page_requests(*daemon).size(), 7u) << "six pages of tasks and one of the queue";
    const auto& loaded = *std::get<protocol::Box<protocol::DaemonSnapshot>>(outcome->snapshot.body.snapshot);
    ASSERT_EQ(loaded.tasks.size(), 900u);
    for (std::size_t i = 0; i < loaded.tasks.size(); ++i) {
        ASSERT_EQ(loaded.tasks[i].task_id, "task-" + std::to_string(i));
    }
    ASSERT_EQ(outcome->early_events.size(), 7u);
    for (std::size_t i = 0; i < outcome->early_events.size(); ++i) EXPECT_EQ(outcome->early_events[i].sequence, 6 + i);
}

TEST_F(HandshakeTest, ANextPageRequestTheLinkCouldNotWriteFailsTheLoad) {
    daemon->behaviour.tasks = {task("a"), task("b"), task("c")};
    // Three tasks at two a page need a second request, and that is the write that fails. The load
    // must report the write's own error, since waiting for an answer to a request that was never
    // sent would last until the timeout.
    daemon->behaviour.writes_fail_after_a_page = true;
    auto outcome = shake();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, Kind::Failed);
    EXPECT_EQ(outcome.error().text, "Broken pipe");
    EXPECT_THAT(page_requests(*daemon), ElementsAre("tasks -"));
}

TEST_F(HandshakeTest, ADaemonThatNeverAnswersTheHelloFailsAfterThirtySeconds) {
    daemon->behaviour.answer_hello = false;
    // Spawned instead of run, because this thread has to stay free to advance the clock while the
    // handshake waits.
    auto attempt = async::spawn(runtime->executor(), handshake(*daemon, clock, "ws://127.0.0.1:17801/rpc",
                                                               TokenSource::value("daemon-secret"), access));
    // The three frames are the challenge, the proof and the hello, so the handshake is now waiting
    // for the hello's answer.
    ASSERT_TRUE(eventually([&] { return daemon->current() && daemon->current()->frames().size() == 3; }));
    // The deadline must be registered before the clock moves; one set after the advance would
    // count from the later time and never be reached.
    ASSERT_TRUE(eventually([&] { return clock.next_deadline() == clock.now() + 30s; }));
    clock.advance(29s);
    EXPECT_FALSE(attempt.is_finished());
    clock.advance(1s);
    auto outcome = attempt.join_blocking().value();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "handshake with ws://127.0.0.1:17801/rpc timed out after 30s");
    EXPECT_FALSE(access.read().has_value());
}

TEST_F(HandshakeTest, AnOpenThatHangsIsAbandonedAtTheDeadline) {
    daemon->behaviour.open = Behaviour::Open::hang;
    auto attempt = async::spawn(runtime->executor(), handshake(*daemon, clock, "ws://127.0.0.1:17801/rpc",
                                                               TokenSource::value("daemon-secret"), access));
    // No link exists while the open hangs, so there are no frames to wait for; the sleeper on the
    // clock is the sign that the deadline is running. The 30 seconds therefore cover the open as
    // well as the exchange after it.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(30s);
    EXPECT_EQ(attempt.join_blocking().value().error().text,
              "handshake with ws://127.0.0.1:17801/rpc timed out after 30s");
}

TEST_F(HandshakeTest, OpenFailuresAreClassified) {
    struct Row {
        Behaviour::Open open;
        Kind kind;
    };
    for (const auto& row : std::vector<Row>{{Behaviour::Open::not_running, Kind::NotRunning},
                                            {Behaviour::Open::legacy, Kind::LegacyPeer},
                                            {Behaviour::Open::failed, Kind::Failed}}) {
        daemon->behaviour.open = row.open;
        EXPECT_EQ(shake().error().kind, row.kind);
    }
    // The behaviour still holds the last row's failed open, so this further attempt fails in the
    // same way and shows its text.
    EXPECT_EQ(shake().error().text, "connection reset by peer");
}

TEST_F(HandshakeTest, TheShutdownLinkAuthenticatesAndAsksWithoutAHello) {
    auto paths = DaemonPaths::create("ws://127.0.0.1:1/rpc", "/nonexistent/daemon.token", "/nonexistent");
    // The token file named above does not exist, so the source is replaced by a value the fake
    // accepts.
    paths.token = TokenSource::value("daemon-secret");
    auto asked = run(DaemonClient::request_shutdown(paths, "ws://127.0.0.1:1/rpc", *daemon, clock));
    ASSERT_TRUE(asked.ok()) << asked.error();
    const auto frames = daemon->current()->frames();
    // Challenge, proof and then the shutdown request itself: a hello would have made a fourth
    // frame.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], R"({"jsonrpc":"2.0","id":3,"method":"system.shutdown"})");

    struct Row {
        std::string name;
        std::function<void(Behaviour&, DaemonPaths&)> set;
        std::string text;
    };
    // Errors of the shutdown link are plain texts. A refused upgrade reads as "daemon
    // unreachable", although the same open failure is a legacy peer to the handshake; "legacy
    // daemon" is kept for a link that opened and whose challenge was not known.
    const std::vector<Row> rows = {
        {"no token", [](Behaviour&, DaemonPaths& p) { p.token = TokenSource::file("/nonexistent/daemon.token"); },
         "daemon not ready"},
        {"nothing listening", [](Behaviour& b, DaemonPaths&) { b.open = Behaviour::Open::not_running; },
         "daemon unreachable"},
        {"refused upgrade", [](Behaviour& b, DaemonPaths&) { b.open = Behaviour::Open::legacy; }, "daemon unreachable"},
        {"legacy challenge", [](Behaviour& b, DaemonPaths&) { b.challenge = Behaviour::Challenge::method_not_found; },
         "legacy daemon"},
        {"wrong proof", [](Behaviour& b, DaemonPaths&) { b.challenge = Behaviour::Challenge::wrong_proof; },
         "Unauthorized"},
        {"refusal", [](Behaviour& b, DaemonPaths&) { b.shutdown_error = domain_error(RpcErrorCode::unavailable); },
         "Unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon->behaviour = Behaviour{};
        // A copy for each row, so the file source set by the first row does not stay for the
        // others.
        auto row_paths = paths;
        row.set(daemon->behaviour, row_paths);
        auto outcome = run(DaemonClient::request_shutdown(row_paths, "ws://127.0.0.1:1/rpc", *daemon, clock));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), row.text);
    }
}

TEST_F(HandshakeTest, AShutdownLinkThatIsNeverAnsweredTimesOutAfterTenSeconds) {
    daemon->behaviour.open = Behaviour::Open::hang;
    auto paths = DaemonPaths::create("ws://127.0.0.1:1/rpc", "/nonexistent/daemon.token", "/nonexistent");
    paths.token = TokenSource::value("daemon-secret");
    auto asked = async::spawn(runtime->executor(), DaemonClient::request_shutdown(paths, "ws://127.0.0.1:1/rpc", *daemon, clock));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    // This link has its own limit of 10 seconds, shorter than the 30 of the full handshake, and it
    // too covers an open that never returns.
    clock.advance(10s);
    EXPECT_EQ(asked.join_blocking().value().error(), "daemon shutdown handshake timed out");
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
