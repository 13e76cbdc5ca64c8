// standin_test.cpp: the daemon client over its real WebSocket transport against the stand-in
// engine program, one scenario switch per misbehaviour.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/dedicated.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "daemon_client/blob.hpp"
#include "daemon_client/endpoint.hpp"
#include "daemon_client/engine_calls.hpp"
#include "daemon_client/stale_daemon.hpp"
#include "daemon_client/wire.hpp"
#include "protocol/capture_request.hpp"
#include "fake_daemon.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace quorvale::agent::daemon_client {
namespace {

using namespace ::testing;
using namespace fakes;

// The stand-in engine: QUORVALE_DAEMON_BIN, else the vezazazoz built beside this test program.
std::filesystem::path standin_binary() {
    // A variable that is set but empty counts as unset.
    if (const char* configured = std::getenv("QUORVALE_DAEMON_BIN"); configured && *configured) return configured;
    // /proc/self/exe is a link to the running test program, so the lookup does not depend on the
    // working directory.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vezazazoz";
}

// The stand-in running in a scratch data directory, on a port the system chooses.
class StandIn {
public:
    // Starts the process and returns without waiting for it; wait_ready does the waiting. A failed
    // start is recorded as pid -1 and reported by wait_ready as not ready.
    explicit StandIn(std::string_view scenario = {}) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
        env.push_back("QUORVALE_DATA_DIR=" + dir.path().string());
        // Port 0 lets the system pick a free port. The engine publishes the real one in
        // daemon-endpoint.json, where the tests and the client find it.
        env.push_back("QUORVALE_DAEMON_BIND=127.0.0.1:0");
        if (!scenario.empty()) {
            test_files::write_file(dir.path() / "scenario.json", scenario);
            env.push_back("QUORVALE_DAEMON_SCENARIO=" + (dir.path() / "scenario.json").string());
        }
        std::vector<char*> envp;
        // These pointers lead into the strings of env, so nothing may be added to env from here
        // until the spawn is done.
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string program = standin_binary().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir.path() / "stderr.log").string();
        // Sends the engine's stderr to a file in the scratch directory, which the tests print when
        // the engine fails to start or to exit.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns an error number and may leave pid unspecified on failure, so it is
        // set back to -1 for the checks on pid.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~StandIn() {
        // The pid check matters: -1 passed to kill would address every process this user may
        // signal. exited() keeps a process that is already reaped from being signalled under a pid
        // the system may have reused.
        if (pid > 0 && !exited()) {
            ::kill(pid, SIGTERM);
            // Gives the engine five seconds to end after SIGTERM, then kills it and waits, so that
            // no zombie remains. The body runs before dir is destroyed, so the engine is gone by
            // the time its directory is removed.
            if (!eventually([&] { return exited(); }, 5000ms)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
    }

    bool wait_ready() {
        // The endpoint file is the sign of readiness, polled for up to ten seconds.
        return pid > 0 && eventually([&] { return std::filesystem::exists(dir.path() / "daemon-endpoint.json"); },
                                     10000ms);
    }
    // A child can be reaped once, and a later waitpid would fail, so the result is remembered in
    // reaped and status stays readable afterwards.
    bool exited() {
        if (reaped) return true;
        if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
    // No URL is configured, so a client built on these paths has to learn the address from the
    // published endpoint file.
    DaemonPaths paths() const { return DaemonPaths::create(std::nullopt, dir.path() / "daemon.token", dir.path()); }

    test_files::TempDir dir;
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;
};

// A client on a manual clock against a fresh stand-in.
struct Session {
    // `ours`: the stand-in counts as the daemon this agent supervises.
    explicit Session(std::string_view scenario = {}, bool ours = false) {
        // Set before the client starts, since its first connection attempt may already depend on
        // whether the daemon counts as ours.
        h.supervisor->running = ours;
        // A constructor cannot use the ASSERT macros, which return from a void function. Failures
        // are added by hand and ready stays false, so each test checks ready before it goes on.
        if (!std::filesystem::exists(standin_binary())) {
            ADD_FAILURE() << "the stand-in engine is not built: build the vezazazoz target (or set QUORVALE_DAEMON_BIN)";
            return;
        }
        standin.emplace(scenario);
        if (!standin->wait_ready()) {
            ADD_FAILURE() << test_files::read_file(standin->dir.path() / "stderr.log");
            return;
        }
        auto started = DaemonClient::start(h.runtime->executor(),
                                           DaemonClient::Dependencies{.paths = standin->paths(),
                                                                      .supervisor = h.supervisor,
                                                                      .shutdown = h.shutdown,
                                                                      .clock = &h.clock,
                                                                      // Read and written on a thread of
                                                                      // its own, as the agent runs it.
                                                                      .connector = websocket_connector(
                                                                          async::reader_executor(h.runtime->executor()))});
        if (!started.ok()) {
            ADD_FAILURE() << started.error().display();
            return;
        }
        h.client.emplace(std::move(started).value());
        // Taken here once for the whole session; next() and the harness helpers read the link's
        // events in order from this stream.
        h.events = h.client->take_link_events();
        ready = true;
    }

    std::optional<DaemonLinkEvent> next(std::chrono::milliseconds limit = 10000ms) { return h.next_event(limit); }
    // Returns a handle at once instead of waiting, so a test can have several calls open and see
    // which finishes first.
    async::JoinHandle<DaemonReply> call(std::string method, std::optional<json::value> params = std::nullopt) {
        return h.spawn([client = *h.client, method = std::move(method), params = std::move(params)]() mutable {
            return client.call_value(std::move(method), std::move(params));
        }());
    }

    ClientHarness h;
    // Declared after the harness and so destroyed before it: the engine process is stopped while
    // the harness still exists.
    std::optional<StandIn> standin;
    bool ready = false;
};

class StandInTest : public Test {
protected:
    // A fixture member, so capturing begins before a test builds its Session and covers the
    // client's first connection attempt.
    log::ScopedCapture logs;
};

TEST_F(StandInTest, ConnectsLoadsTheTablesByPagesAndFollowsEvents) {
    Session s(R"({"seedTasks": 4500})");
    ASSERT_TRUE(s.ready);
    auto& h = s.h;
    auto connected = s.next();
    ASSERT_TRUE(connected && connected->is_connected());
    // Held by reference into the event, so connected has to stay alive while snapshot and daemon
    // are used further down.
    const auto& snapshot = *std::get<DaemonLinkEvent::Connected>(connected->value).snapshot;
    const auto& daemon = *std::get<protocol::Box<protocol::DaemonSnapshot>>(snapshot.body.snapshot);
    EXPECT_EQ(daemon.tasks.size(), 4500u);
    EXPECT_EQ(daemon.queue_positions.size(), 4500u);
    // With all 4500 tasks loaded, the snapshot carries no separate total.
    EXPECT_FALSE(daemon.task_total.has_value());
    ASSERT_TRUE(h.wait_connected());
    auto published = LocalEndpoint::from_json(test_files::read_file(s.standin->dir.path() / "daemon-endpoint.json"));
    ASSERT_TRUE(published.ok());
    EXPECT_EQ(h.client->current_url(), published->rpc_url);
    ASSERT_TRUE(h.client->http_access().has_value());

    protocol::TaskCreationCall create;
    // The .invalid domain is reserved and does not resolve, and the task starts paused, so the
    // test does not depend on a download.
    create.request.url = "https://example.invalid/one.bin";
    create.request.start_paused = true;
    auto created = h.spawn(create_task(h.engine(), create)).join_blocking().value();
    ASSERT_TRUE(created.ok()) << created.error().message;
    const std::string id(created->at("taskId").as_string());

    // The creation also arrives as an event on the link, apart from the reply to the call.
    auto changed = s.next();
    ASSERT_TRUE(changed && changed->is_frame());
    const auto& frame = *std::get<DaemonLinkEvent::Frame>(changed->value).frame;
    EXPECT_EQ(frame.epoch, snapshot.epoch);
    // The first event continues directly from the snapshot's sequence number in the same epoch, so
    // no change is lost between the load and the event stream.
    EXPECT_EQ(frame.sequence, snapshot.sequence + 1);

    auto fetched = h.spawn(get_task(h.engine(), id)).join_blocking().value();
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(fetched->url, "https://example.invalid/one.bin");
}

// The link's own reply to a text is written on its reader before that text is handed out; once
// disarmed, the texts come without one.
TEST_F(StandInTest, TheLinksAutoReplyLeavesBeforeTheTextItAnswersIsHandedOut) {
    // Runs the engine without a Session: the test drives the raw link itself, and a DaemonClient
    // would add its own handshake and calls.
    StandIn standin;
    ASSERT_TRUE(standin.wait_ready()) << test_files::read_file(standin.dir.path() / "stderr.log");
    auto endpoint = LocalEndpoint::from_json(test_files::read_file(standin.dir.path() / "daemon-endpoint.json"));
    ASSERT_TRUE(endpoint.ok());
    auto runtime = async::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
    auto connector = websocket_connector(async::reader_executor(runtime->executor()));
    auto opened = runtime->block_on(connector->open(endpoint->rpc_url)).value();
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto link = std::move(opened).value();
    // Builds the same request with a chosen id, so each answer can be matched to what caused it: 1
    // and 3 are written by the test, 2 by the auto reply.
    const auto challenge = [](std::int64_t id) {
        json::object params;
        params.emplace("clientNonce", std::string(64, 'a'));
        return request_text(protocol::RequestId(id), "system.auth.challenge", json::value(std::move(params)));
    };
    const auto read_text = [&] {
        auto message = runtime->block_on(link->read()).value();
        EXPECT_EQ(message.kind, LinkMessage::Kind::text) << message.text;
        return message;
    };
    // The reply answers the engine's challenge alone: the answer to the reply gets none.
    std::atomic<int> asked{0};
    // Called for each text that arrives while armed, and may decline by returning nullopt. It runs
    // on the link's reader while the test thread reads the count, hence the atomic.
    link->set_auto_reply([&](std::string_view text) -> std::optional<std::string> {
        ++asked;
        // The engine's answer to a challenge contains serverNonce, its refusal does not. Without
        // this test the refusal would get another challenge and the exchange would not end.
        if (text.find(R"("serverNonce")") == std::string_view::npos) return std::nullopt;
        return challenge(2);
    });
    ASSERT_TRUE(runtime->block_on(link->write_text(challenge(1))).value().ok());
    const auto first = read_text();
    EXPECT_NE(first.text.find(R"("id":1)"), std::string::npos) << first.text;
    // The flag travels with the text: by the time the test holds answer 1, request 2 has already
    // been written, without an error.
    EXPECT_TRUE(first.replied);
    EXPECT_FALSE(first.reply_error.has_value());
    // The engine answered the reply: a link is challenged only once.
    const auto second = read_text();
    EXPECT_NE(second.text.find(R"("id":2)"), std::string::npos) << second.text;
    EXPECT_NE(second.text.find("already been challenged"), std::string::npos) << second.text;
    EXPECT_FALSE(second.replied);
    // Two texts came in, so the callback ran twice, though it replied just once.
    EXPECT_EQ(asked.load(), 2);

    // An empty function disarms the reply; the count stays at 2 although a third text comes in.
    link->set_auto_reply({});
    ASSERT_TRUE(runtime->block_on(link->write_text(challenge(3))).value().ok());
    const auto third = read_text();
    EXPECT_NE(third.text.find(R"("id":3)"), std::string::npos) << third.text;
    EXPECT_FALSE(third.replied);
    EXPECT_EQ(asked.load(), 2);
    // The link is closed while the runtime can still run its work; shutdown comes after.
    runtime->block_on(link->close()).value();
    runtime->shutdown();
}

TEST_F(StandInTest, BlobUploadsReachTheEnginesStoreOnlyWithTheLinksCredential) {
    Session s;
    ASSERT_TRUE(s.ready);
    auto& h = s.h;
    ASSERT_TRUE(s.h.next_is(&DaemonLinkEvent::is_connected, 10000ms));
    const DaemonHttpEndpoint endpoint = h.client->http_endpoint();
    // The credential exists once the link is connected, and it is dereferenced further down, so
    // its absence ends the test here.
    ASSERT_TRUE(endpoint.current().has_value());

    // A minimal bencoded torrent: a dictionary whose info entry is a dictionary holding the name
    // "abc".
    std::string torrent = "d4:infod4:name3:abcee";
    auto uploaded = h.spawn(daemon_client::blob::upload(std::move(torrent), daemon_client::blob::BlobKind::Torrent, endpoint))
                        .join_blocking()
                        .value();
    ASSERT_TRUE(uploaded.ok()) << uploaded.error().display();
    EXPECT_FALSE(uploaded.value().empty());

    // The engine knows the blob: a task may name it.
    protocol::TaskCreationCall create;
    create.request.url = "torrent-file://abc.torrent";
    create.request.start_paused = true;
    create.torrent_blob_id = uploaded.value();
    auto created = h.spawn(create_task(h.engine(), create)).join_blocking().value();
    EXPECT_TRUE(created.ok()) << created.error().message;

    // Another credential than the link's is refused by the engine, and its status kept.
    auto forged_access = std::make_shared<async::RwCell<std::optional<DaemonHttpAccess>>>(
        DaemonHttpAccess{endpoint.current()->base_url, std::string(64, 'f')});
    // Same base URL with another credential, so the refusal can come from the credential alone.
    const DaemonHttpEndpoint forged(forged_access, beast_http_client());
    auto refused = h.spawn(daemon_client::blob::upload(std::string("x"), daemon_client::blob::BlobKind::Plugin, forged)).join_blocking().value();
    ASSERT_FALSE(refused.ok());
    // Compares the whole error, so the HTTP status 401 has to reach the caller and not be folded
    // into a general failure.
    EXPECT_EQ(refused.error(), daemon_client::blob::BlobUploadError::rejected(401));
}

TEST_F(StandInTest, CallsAnsweredOutOfOrderReachTheirOwnCallers) {
    // Delays the answer of one method by 400 ms, so the call sent first is answered last.
    Session s(R"({"answerDelayMs": 400, "delayMethods": ["daemon.task.list"]})");
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(s.h.next_is(&DaemonLinkEvent::is_connected, 10000ms));
    auto slow = s.call("daemon.task.list");
    auto quick = s.call("daemon.siteAuth.list");
    auto quick_reply = quick.join_blocking().value();
    // Shows that the answers really crossed: the later call is done while the earlier one is still
    // open.
    EXPECT_FALSE(slow.is_finished());
    auto slow_reply = slow.join_blocking().value();
    ASSERT_TRUE(quick_reply.ok() && slow_reply.ok());
    EXPECT_TRUE(quick_reply->is_array());
    EXPECT_TRUE(slow_reply->is_array());
}

TEST_F(StandInTest, EachDropRuleIsFollowedByAFreshLoad) {
    struct Row {
        std::string scenario;
        std::string log;
    };
    const std::vector<Row> rows = {
        {R"({"binaryFrameAfterCall": 1})", "daemon link dropped: unexpected non-text frame"},
        {R"({"foreignNotificationAfterCall": 1})", "daemon link dropped: undecodable response frame"},
        {R"({"skipSequence": 1})", "daemon link dropped: event sequence gap"},
        {R"({"changeEpoch": 1})", "daemon link dropped: event epoch changed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        // Empties the shared capture, so the count of 1 below belongs to this row alone.
        logs.sink().clear();
        Session s(row.scenario);
        ASSERT_TRUE(s.ready);
        auto& h = s.h;
        ASSERT_TRUE(s.h.next_is(&DaemonLinkEvent::is_connected, 10000ms));
        // A call makes the engine misbehave: its answer, or the event of the task it creates.
        protocol::TaskCreationCall create;
        create.request.url = "https://example.invalid/x";
        // The call's own result is ignored, because the link may drop before the answer arrives.
        create.request.start_paused = true;
        (void)h.spawn(create_task(h.engine(), create));
        auto dropped = s.next();
        // The very next event is the disconnect: a frame with a sequence gap or a new epoch is not
        // handed on first.
        ASSERT_TRUE(dropped && dropped->is_disconnected());
        EXPECT_EQ(logs.count(row.log), 1u);
        // Waits for the first back-off step to be entered before moving the clock; an earlier
        // advance would not shorten it.
        ASSERT_TRUE(h.sleeping_for(1s));
        h.clock.advance(1s);
        auto reconnected = s.next();
        // A second Connected event carries a new snapshot, which replaces the state that could no
        // longer be followed.
        ASSERT_TRUE(reconnected && reconnected->is_connected());
    }
}

TEST_F(StandInTest, AnEngineThatRefusesTheHelloForNowEndsTheTask) {
    Session s(R"({"retryableHelloRefusal": 1})");
    ASSERT_TRUE(s.ready);
    auto fatal = s.next();
    ASSERT_TRUE(fatal && fatal->is_fatal());
    // The refusal is marked retryable, yet the task ends with it: it reports Fatal and, as the
    // next line shows, no retry is left sleeping on the clock.
    EXPECT_TRUE(std::get<DaemonLinkEvent::Fatal>(fatal->value).error.retryable);
    EXPECT_EQ(s.h.clock.sleepers(), 0u);
}

TEST_F(StandInTest, AnEngineThatStopsReadingKeepsItsLinkAndItsUnansweredCall) {
    Session s(R"({"stopReadingAfterCall": true})");
    ASSERT_TRUE(s.ready);
    auto& h = s.h;
    ASSERT_TRUE(s.h.next_is(&DaemonLinkEvent::is_connected, 10000ms));
    // The first call is answered and sets off the scenario; the second is the one that stays open.
    ASSERT_TRUE(s.call("daemon.task.list").join_blocking().value().ok());
    auto pending = s.call("daemon.task.list");
    // An hour on the manual clock would fire any deadline set on it, for the call or for the link.
    // The 500 ms that follow are real time, leaving room for an event to arrive.
    h.clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(h.no_event_for(500ms));
    EXPECT_TRUE(h.client->connected());
    EXPECT_FALSE(pending.is_finished());
}

TEST_F(StandInTest, OurRunningDaemonThatCannotProveTheTokenIsRetriedAlongTheLadder) {
    // The daemon this agent runs publishes its endpoint but fails the handshake: launching starts
    // nothing new, so each failure waits its step of the back-off and is told once.
    Session s(R"({"wrongServerProof": true})", true);
    ASSERT_TRUE(s.ready);
    auto& h = s.h;
    // Each step is awaited at its exact length and then passed, which sets off the next attempt.
    for (auto step : {1s, 2s, 5s}) {
        SCOPED_TRACE(step.count());
        ASSERT_TRUE(h.sleeping_for(step));
        h.clock.advance(step);
    }
    // The first attempt led to the 1 s pause, and the three advances led to three more, the last
    // ending in the 15 s pause. That makes four failures, the count both log checks expect.
    ASSERT_TRUE(h.sleeping_for(15s));
    // The supervisor already counts this daemon as running, so a failed proof does not start a
    // second one.
    EXPECT_EQ(h.supervisor->spawns.load(), 0);
    EXPECT_EQ(logs.count("the process on the published quorvaled endpoint cannot prove daemon.token; treating the endpoint as stale"),
              4u);
    EXPECT_EQ(logs.count("the process on the daemon port could not prove it holds daemon.token; refusing to authenticate"), 4u);
    EXPECT_FALSE(h.client->connected_once());
}

TEST_F(StandInTest, APublishedEndpointHeldByALegacyOrUnprovenPeerIsTreatedAsStale) {
    struct Row {
        std::string scenario;
        std::string log;
    };
    const std::vector<Row> rows = {
        {R"({"challengeNotFound": true})",
         "the published quorvaled endpoint is held by another process; treating it as stale"},
        {R"({"refuseUpgrade": true})", "the published quorvaled endpoint is held by another process; treating it as stale"},
        {R"({"wrongServerProof": true})",
         "the process on the published quorvaled endpoint cannot prove daemon.token; treating the endpoint as stale"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        logs.sink().clear();
        Session s(row.scenario);
        ASSERT_TRUE(s.ready);
        auto& h = s.h;
        // The launch answers false here, so the task backs off instead of dialling a new daemon.
        ASSERT_TRUE(h.sleeping_for(1s));
        EXPECT_EQ(logs.count(row.log), 1u);
        // In contrast to a daemon of our own, a stale endpoint leads to one launch attempt.
        EXPECT_EQ(h.supervisor->spawns.load(), 1);
        // None of these peers got as far as a usable connection.
        EXPECT_FALSE(h.client->connected_once());
    }
}

TEST_F(StandInTest, AnIncompatibleEngineIsAskedToExit) {
    // The engine announces a protocol version the client does not accept, which leads to a
    // shutdown request instead of a load.
    Session s(R"({"protocolVersion": 18})");
    ASSERT_TRUE(s.ready);
    auto& h = s.h;
    auto& standin = s.standin;
    ASSERT_TRUE(eventually([&] { return standin->exited(); }, 10000ms))
        << test_files::read_file(standin->dir.path() / "stderr.log");
    // Tells an exit of its own, with code 0, from an end by signal. status was filled in by the
    // exited() call that reaped the process.
    EXPECT_TRUE(WIFEXITED(standin->status));
    EXPECT_EQ(WEXITSTATUS(standin->status), 0);
    // Polled because the client logs from its own task, which may run later than the engine's
    // exit.
    ASSERT_TRUE(eventually([&] { return logs.count("asked protocol-incompatible quorvaled to exit") == 1; }));
    // The client polls the port until the engine has let it go; a slow exit leaves it asleep
    // between probes, so the test lets those pauses pass. Then the endpoint is withdrawn: the
    // next attempt finds nothing to dial and backs off.
    ASSERT_TRUE(eventually([&] {
        const auto deadline = h.clock.next_deadline();
        // Advances only when the pending sleep is exactly one probe pause. A 1 s back-off is left
        // untouched, so it is still there for the next line to find.
        if (deadline == h.clock.now() + kPortProbeInterval) h.clock.advance(kPortProbeInterval);
        // Reads the deadline again, as an advance just above makes the earlier value out of date.
        return h.clock.next_deadline() == h.clock.now() + 1s;
    }));
    EXPECT_FALSE(h.client->connected_once());
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
