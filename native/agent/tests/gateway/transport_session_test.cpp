// Socket tests of the gateway: a real Beast client against the real listener, router, admission
// and session, with a scripted dispatcher in place of the method side.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/agent_event.hpp"
#include "transport_gateway.hpp"
#include "transport_ws_client.hpp"

namespace quorvale::agent::gateway {
namespace {

using namespace testing;

// Builds the hello as raw text so that a test can control each byte. `id` is pasted without
// quotes: "5" becomes the number 5, and a string id would have to bring its own quotes. `extra`
// lands inside the capabilities array in the same way, so a caller passes the quotes along with
// the name, and the empty default gives `[]`.
std::string hello_text(std::string_view id, std::string_view role = "agent", int min = 17, int max = 17,
                       std::string_view extra = "") {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"system.hello","params":{"clientName":"t",)" +
           R"("clientVersion":"1","minProtocolVersion":)" + std::to_string(min) + R"(,"maxProtocolVersion":)" +
           std::to_string(max) + R"(,"requestedRole":")" + std::string(role) + R"(","capabilities":[)" +
           std::string(extra) + "]}}";
}

// Reads one frame and expects it to be text. It uses EXPECT because gtest's ASSERT macros need a
// void function; after a frame of another kind the failure is recorded and the caller goes on to
// compare whatever text was received.
std::string text_of(WsTestClient& client) {
    Received received = client.read();
    EXPECT_EQ(received.kind, Received::Kind::text);
    return received.text;
}

// Runs every row on one connection. A refused hello must leave the connection open and still
// waiting for a hello, otherwise the later rows and the accepted hello after the loop would get no
// such answer.
TEST(GatewaySessionTest, HelloRulesAndTheServiceHello) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded()) << client.error().message();
    // The client offered no subprotocol, so the upgrade response must not name one.
    EXPECT_EQ(client.response_header("Sec-WebSocket-Protocol"), "");

    struct Row {
        const char* name;
        std::string request;
        // Compared as text, so member order and spacing count too, unlike the parsed comparisons
        // after the hello. Each reply repeats the id in the type it came with ("p" stays a string,
        // 2 a number), and a frame that could not be read gets null.
        std::string reply;
    } rows[] = {
        {"a ping before the hello", R"({"jsonrpc":"2.0","id":"p","method":"system.ping"})",
         R"({"jsonrpc":"2.0","id":"p","error":{"code":-32000,"message":"hello rejected","data":{"code":"invalidArgument","retryable":false,"field":"method"}}})"},
        {"another version", R"({"jsonrpc":"1.0","id":2,"method":"system.hello","params":{}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"hello rejected","data":{"code":"invalidArgument","retryable":false,"field":"jsonrpc"}}})"},
        {"no params", R"({"jsonrpc":"2.0","id":3,"method":"system.hello"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"hello rejected","data":{"code":"invalidArgument","retryable":false,"field":"params"}}})"},
        {"params that are no hello", R"({"jsonrpc":"2.0","id":4,"method":"system.hello","params":{"clientName":1}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"hello rejected","data":{"code":"invalidArgument","retryable":false,"field":"params"}}})"},
        {"daemon role", hello_text("5", "daemon"),
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"hello rejected","data":{"code":"protocolIncompatible","retryable":false}}})"},
        {"too new", hello_text("6", "agent", 18, 20),
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"hello rejected","data":{"code":"protocolIncompatible","retryable":false}}})"},
        {"unreadable frame", "   ",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"EOF while parsing a value at line 1 column 3"}})"},
    };
    // The rows check one rule each: `field` names the offending member when the hello is
    // malformed, while a wrong role or version range gives protocolIncompatible with no field. In
    // "too new" the client accepts 18 to 20, which leaves out the service's 17. The three blanks
    // of the last row put the parse error at column 3.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        client.send(row.request);
        EXPECT_EQ(text_of(client), row.reply);
    }

    // The range 1 to 17 still contains 17, so this hello is accepted on the connection that has
    // just been refused seven times, and the reply settles on protocol version 17.
    client.send(hello_text("7", "agent", 1, 17, R"("agent.openTaskFiles")"));
    EXPECT_EQ(text_of(client),
              std::string(R"({"jsonrpc":"2.0","id":7,"result":{"role":"agent","serviceName":"quorvale-agent",)") +
                  R"("serviceVersion":"0.6.3","protocolVersion":17,"instanceId":")" + std::string(kTestInstanceId) +
                  R"(","capabilities":["agent.gateway","agent.auth","agent.openTaskFiles"]}})");
    // These calls reach the ordinary request path, which opens once the hello has been accepted.
    // They compare parsed JSON, so member order no longer matters.
    EXPECT_EQ(client.call(8, "system.ping"), json::parse(R"({"jsonrpc":"2.0","id":8,"result":"pong"})"));
    EXPECT_EQ(client.call(9, "test.platform"), json::parse(R"({"jsonrpc":"2.0","id":9,"result":true})"));
    // A second hello is an ordinary request now.
    EXPECT_EQ(client.call(10, "system.hello"), json::parse(R"({"jsonrpc":"2.0","id":10,"result":"system.hello"})"));
}

// A device credential from the link engine opens a session just as the agent token does, but the
// session does not count as being on the local platform. That shows in two places: the
// capabilities granted in the hello and the platform flag handed to the dispatcher.
TEST(GatewaySessionTest, ALinkedDeviceNeverSeesTheLocalPlatform) {
    TestGateway gateway;
    gateway.link_engine->add_device("device-credential", "device-B");
    WsTestClient client(gateway.port(), bearer_header("device-credential"));
    ASSERT_TRUE(client.upgraded());
    // Asking for a capability that a linked device may not have is no error: the hello succeeds
    // and the reply leaves agent.openTaskFiles out. The agent token asking for the same name in
    // the test above does get it.
    auto hello = client.hello(1, {"agent.openTaskFiles"});
    EXPECT_EQ(hello.at("result").at("capabilities"), json::parse(R"(["agent.gateway","agent.auth"])"));
    EXPECT_EQ(client.call(2, "test.platform").at("result"), json::value(false));
}

// After the hello, a frame that does not parse as a request costs the client one error reply and
// not the session. All rows share one connection, so each row also proves that the one before it
// left the session alive.
TEST(GatewaySessionTest, UnreadableFramesAreAnsweredAndTheConnectionStays) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    struct Row {
        const char* name;
        std::string text;
        // Empty where the exact wording is not pinned; such a row still checks the code, the null
        // id and the position suffix. Where it is given, the column can be counted in the frame:
        // in the "id null" row, `null` ends at character 26, and in "trailing text" the closing
        // brace is character 37 and the stray x is 38.
        std::string message;
    } rows[] = {
        {"not JSON", "{oops", "key must be a string at line 1 column 2"},
        {"an extra member", R"({"jsonrpc":"2.0","id":1,"method":"m","extra":1})", ""},
        {"id null", R"({"jsonrpc":"2.0","id":null,"method":"m"})",
         "data did not match any variant of untagged enum RequestId at line 1 column 26"},
        {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", ""},
        {"trailing text", R"({"jsonrpc":"2.0","id":1,"method":"m"}x)", "trailing characters at line 1 column 38"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        client.send(row.text);
        json::value reply = client.read_json();
        ASSERT_TRUE(reply.is_object());
        // The id is null even for the "an extra member" row, whose frame carries a readable id of
        // 1: a frame that fails to parse as a whole is not searched for its id.
        EXPECT_TRUE(reply.at("id").is_null());
        EXPECT_EQ(reply.at("error").at("code"), json::value(-32700));
        EXPECT_FALSE(reply.at("error").as_object().contains("data"));
        const std::string message(reply.at("error").at("message").as_string());
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
        if (!row.message.empty()) {
            EXPECT_EQ(message, row.message);
        }
    }
    EXPECT_EQ(client.call(5, "system.ping").at("result"), json::value("pong"));
}

// Pins the contract a client relies on to join snapshot and stream: events share the snapshot's
// epoch, those published after it have a higher sequence, and nothing published since the hello is
// lost.
TEST(GatewaySessionTest, TheSnapshotComesBeforeTheEventsThatFollowIt) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    // Published between hello and snapshot: the session subscribed before answering the hello.
    gateway.hub.publish(protocol::AgentEvent::capture_tasks_started({"early"}));
    // While waiting for the reply with id 2, the client sets aside the notifications it meets in
    // `client.notifications`, which are picked up further down.
    auto snapshot = client.call(2, "system.snapshot");
    ASSERT_TRUE(snapshot.at("result").is_object());
    const std::uint64_t at = snapshot.at("result").at("sequence").to_number<std::uint64_t>();
    const std::string epoch(snapshot.at("result").at("epoch").as_string());
    gateway.hub.publish(protocol::AgentEvent::capture_tasks_started({"a"}));
    gateway.hub.publish(protocol::AgentEvent::capture_tasks_started({"b"}));

    // "early" may arrive before the snapshot reply or after it. Starting from the notifications
    // already set aside and then reading up to three frames keeps arrival order in both cases.
    std::vector<json::value> frames(client.notifications.begin(), client.notifications.end());
    while (frames.size() < 3) frames.push_back(client.read_json());
    ASSERT_EQ(frames.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.at("method"), json::value("service.event"));
        const auto& params = frame.at("params");
        EXPECT_EQ(params.at("epoch"), json::value(epoch));
        EXPECT_FALSE(params.as_object().contains("previous")) << "no frame was dropped";
        EXPECT_EQ(params.at("event").at("service"), json::value("agent"));
        EXPECT_EQ(params.at("event").at("event").at("type"), json::value("captureTasksStarted"));
        ids.emplace_back(params.at("event").at("event").at("data").at(0).as_string());
        // "early" was published before the snapshot was asked for, so its sequence need not lie
        // above the snapshot's. Only "a" and "b" have to.
        if (ids.back() != "early") {
            EXPECT_GT(params.at("sequence").to_number<std::uint64_t>(), at);
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"early", "a", "b"}));
    // "a" and "b" were published back to back with nothing between them, so their numbers must be
    // neighbours. No such claim is made about the step from "early" to "a".
    EXPECT_EQ(frames[2].at("params").at("sequence").to_number<std::uint64_t>(),
              frames[1].at("params").at("sequence").to_number<std::uint64_t>() + 1);
}

// Checks that batching and fragmenting stay invisible to the client: 600 events must come out as
// 600 messages, in order and with unbroken sequence numbers, even with a reply woven in.
TEST(GatewaySessionTest, ABurstOfEventsArrivesAsOneWholeMessageEachInOrderBesideAReply) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    // Frames pile up faster than they are written, so the session sends many per socket write;
    // some are longer than a WebSocket write buffer, so they leave in several fragments.
    constexpr int kFrames = 600;
    std::vector<std::string> sent;
    for (int i = 0; i < kFrames; ++i) {
        // The index in front makes every payload unique, so a swapped or repeated frame shows up.
        // The tail cycles through seven lengths from 0 to 9000: i = 13 gives 13 % 7 = 6, hence
        // "13:" followed by 9000 x's, and i = 14 gives "14:" alone.
        sent.push_back(std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 7) * 1500, 'x'));
        gateway.hub.publish(protocol::AgentEvent::capture_tasks_started({sent.back()}));
        // Sent halfway, at i = 300, so that the reply has to be written while event frames are
        // still being produced. A reply that landed between the fragments of an event would break
        // both messages.
        if (i == kFrames / 2) client.send(R"({"jsonrpc":"2.0","id":7,"method":"system.ping"})");
    }
    // Event frames read while looking for this reply are kept in `client.notifications`, so the
    // collection below starts from them.
    EXPECT_EQ(client.reply_to(7).at("result"), json::value("pong"));
    std::vector<json::value> frames(client.notifications.begin(), client.notifications.end());
    while (frames.size() < sent.size()) {
        json::value frame = client.read_json();
        // A read that yields no JSON object ends the loop, so a connection that broke off is
        // reported by the size check below and not by an endless wait.
        if (!frame.is_object()) break;
        frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), sent.size());
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& params = frames[i].at("params");
        EXPECT_EQ(params.at("event").at("event").at("data").at(0).as_string(), sent[i]) << "frame " << i;
        EXPECT_FALSE(params.as_object().contains("previous")) << "frame " << i;
        const auto at = params.at("sequence").to_number<std::uint64_t>();
        // The first frame's number depends on what the hub counted before, so it is taken as
        // found; each later one must be exactly one higher.
        if (i > 0) {
            EXPECT_EQ(at, sequence + 1) << "frame " << i;
        }
        sequence = at;
    }
}

// agent.sync.push and agent.sync.pull share a lane. With push held at the gate, the lane fills up
// and refuses the next request at once, while requests outside that lane are answered as usual on
// the same connection.
TEST(GatewaySessionTest, AFullLaneRefusesWhileOtherLanesServe) {
    TestGateway gateway;
    auto gate = std::make_shared<TestGate>();
    // Put in place before any push is sent, so the first one stops here and keeps the lane busy
    // until `open()`.
    gateway.dispatcher.gates["agent.sync.push"] = gate;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    // One request runs, 128 wait: the lane is full.
    for (int id = 100; id <= 100 + static_cast<int>(kLaneCapacity); ++id) {
        client.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"agent.sync.push"})");
    }
    // A different method from the ones queued, yet refused, because the limit belongs to the lane
    // and not to the method. The refusal is marked retryable, since the lane frees itself once its
    // requests finish.
    EXPECT_EQ(client.call(999, "agent.sync.pull"),
              json::parse(R"({"jsonrpc":"2.0","id":999,"error":{"code":-32000,"message":"agent RPC failed","data":{"code":"unavailable","retryable":true}}})"));
    EXPECT_EQ(client.call(1000, "system.ping").at("result"), json::value("pong"));
    // The dispatcher's own error comes through with its code and field, which shows that this
    // request ran and was not turned away by the full lane.
    EXPECT_EQ(client.call(1001, "test.fail"),
              json::parse(R"({"jsonrpc":"2.0","id":1001,"error":{"code":-32000,"message":"agent RPC failed","data":{"code":"notFound","retryable":false,"field":"thing"}}})"));
    gate->open();
    // The loop bound is inclusive, so it covers capacity + 1 requests: ids 100 to 228 with a
    // capacity of 128. Each of them must still get its result; the refusal of id 999 may not cost
    // an accepted request its place.
    for (int id = 100; id <= 100 + static_cast<int>(kLaneCapacity); ++id) {
        EXPECT_EQ(client.reply_to(id).at("result"), json::value("agent.sync.push")) << id;
    }
}

// The close code is the same for every kind of shutdown; the reason text is what tells the client
// whether to expect the service back. The third row sets `quit_requested` as well, so a planned
// restart must win over a plain quit.
TEST(GatewaySessionTest, ShutdownClosesWith1001AndTheReasonOfTheQuit) {
    struct Row {
        const char* name;
        LifecycleFlags flags;
        std::string_view reason;
    } rows[] = {
        {"plain shutdown", {}, "agent-shutdown"},
        {"full quit", {.quit_requested = true}, "service-quit"},
        {"restart with a relaunch plan", {.quit_requested = true, .restart_requested = true, .relaunch_planned = true},
         "service-restart"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new gateway for each row, because the row ends by cancelling its shutdown token and
        // stopping it.
        TestGateway gateway;
        WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
        ASSERT_TRUE(client.upgraded());
        client.hello();
        // Must come before the cancel: the session picks the close reason from the flags once it
        // sees the token cancelled, so flags set later could miss it.
        gateway.set_flags(row.flags);
        gateway.shutdown.cancel();
        Received closed = client.read();
        EXPECT_EQ(closed.kind, Received::Kind::closed);
        EXPECT_EQ(closed.close_code, 1001);
        EXPECT_EQ(closed.close_reason, row.reason);
        // Stopping must succeed after the session has closed, so no row leaves a gateway behind
        // for the next one.
        EXPECT_TRUE(gateway.stop().ok());
    }
}

// system.shutdown is exempt from the rule that the first request must be a hello; system.ping in
// the same position is rejected. The acknowledgement comes first, so the client has its answer
// before the connection goes away.
TEST(GatewaySessionTest, ShutdownBeforeTheHelloIsAcknowledgedThenStartsTheQuit) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    client.send(R"({"jsonrpc":"2.0","id":"q","method":"system.shutdown"})");
    EXPECT_EQ(text_of(client), R"({"jsonrpc":"2.0","id":"q","result":{"ok":true}})");
    // Polled, because the client can hold the reply before the quit has been counted. Expecting
    // exactly 1 also catches a quit that is started twice.
    EXPECT_TRUE(eventually([&] { return gateway.lifecycle->quits.load() == 1; }));
    // The quit cancels the runtime's token in the end; the client then hears why.
    gateway.set_flags({.quit_requested = true});
    gateway.shutdown.cancel();
    Received closed = client.read();
    EXPECT_EQ(closed.close_code, 1001);
    EXPECT_EQ(closed.close_reason, "service-quit");
}

// Two sessions are open on one server-mode gateway, each with its own kind of credential.
// Replacing the access key has to close the session that was admitted with the old key and leave
// the one that used the agent token.
TEST(GatewaySessionTest, AChangedAccessKeyRevokesOnlyItsSessions) {
    auto server = std::make_shared<FakeServerMode>();
    server->key = "key-one-1";
    TestGateway gateway({.server = server});
    // The same key is given to the server state and to the live token store before the client
    // connects with it.
    gateway.live->store_token("key-one-1");
    WsTestClient keyed(gateway.port(), bearer_header("key-one-1"));
    WsTestClient agent(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(keyed.upgraded());
    ASSERT_TRUE(agent.upgraded());
    keyed.hello();
    agent.hello();

    // Store first, signal second: the signal makes sessions check their credential again, and that
    // check has to find the new key. In the other order the old key could still match and the
    // session would stay open.
    gateway.live->store_token("key-two-2");
    gateway.live->signal_credential_change();
    Received closed = keyed.read();
    EXPECT_EQ(closed.kind, Received::Kind::closed);
    // 1008 is the WebSocket code for a policy violation, which sets a revoked credential apart
    // from the 1001 of a shutdown.
    EXPECT_EQ(closed.close_code, 1008);
    EXPECT_EQ(closed.close_reason, "credential-revoked");
    EXPECT_EQ(agent.call(2, "system.ping").at("result"), json::value("pong"));
}

// A roster change is a prompt to check again, not an order to close. The first notice finds the
// device still listed and changes nothing; the second comes after its removal and ends the
// session.
TEST(GatewaySessionTest, ARevokedDeviceIsClosedWhenTheRosterChanges) {
    TestGateway gateway;
    gateway.link_engine->add_device("device-credential", "device-B");
    WsTestClient client(gateway.port(), bearer_header("device-credential"));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    gateway.link->notify_roster_changed();
    // The ping has two uses: it shows that the session survived the first notice, and it gives
    // that notice time to take effect before the device is removed.
    EXPECT_EQ(client.call(2, "system.ping").at("result"), json::value("pong")) << "still on the roster";
    // Removed before the notice goes out, so that the session's new check no longer finds the
    // credential.
    gateway.link_engine->remove_device("device-credential");
    gateway.link->notify_roster_changed();
    Received closed = client.read();
    EXPECT_EQ(closed.close_code, 1008);
    EXPECT_EQ(closed.close_reason, "credential-revoked");
}

// A slow reader may not make the gateway hold an unlimited backlog, nor may it lose events
// unnoticed. The session gives up its subscription and closes with a code that tells the client
// its event stream has a hole.
TEST(GatewaySessionTest, AClientThatCannotKeepUpIsClosedWithEventGap) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    // The client reads nothing while frames pile up; once the socket is full they wait in the
    // session's pump until there are too many and its hub subscription ends.
    const std::string padding(2000, 'x');
    int published = 0;
    // The hello has been answered, so the session is already subscribed and the loop starts with a
    // count of at least one. The upper bound ends the test when the subscription never drops.
    while (gateway.hub.subscriber_count() > 0 && published < 400000) {
        gateway.hub.publish(protocol::AgentEvent::capture_tasks_started({padding + std::to_string(published++)}));
    }
    // Tells the two ways out of the loop apart: zero subscribers means that the backlog limit was
    // hit, anything else that the publishing cap was.
    ASSERT_EQ(gateway.hub.subscriber_count(), 0u) << "after " << published << " frames";
    // Frames that were already on their way still arrive ahead of the close, and how many depends
    // on socket buffers, so text is skipped until something else comes. The code 4009 lies in the
    // range WebSocket leaves to applications.
    for (;;) {
        Received received = client.read();
        if (received.kind == Received::Kind::text) continue;
        EXPECT_EQ(received.kind, Received::Kind::closed);
        EXPECT_EQ(received.close_code, 4009);
        EXPECT_EQ(received.close_reason, "event-gap");
        break;
    }
}

// Both cases expect `failed` and not `closed`: the connection ends without a close frame, so the
// client has no code or reason to read.
TEST(GatewaySessionTest, PingAndBinaryFramesEndTheSessionWithoutACloseFrame) {
    TestGateway gateway;
    {
        WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
        ASSERT_TRUE(client.upgraded());
        client.hello();
        // The payload would be valid JSON as a text frame; here the frame type alone ends the
        // session.
        client.send_binary("{}");
        Received after = client.read();
        EXPECT_EQ(after.kind, Received::Kind::failed) << after.close_code;
    }
    {
        WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
        ASSERT_TRUE(client.upgraded());
        // Sent without a hello, so this also covers a session that is still waiting for one.
        client.ping();
        Received after = client.read();
        EXPECT_EQ(after.kind, Received::Kind::failed) << after.close_code;
    }
}

// A client that announces client.selections receives the shell's waiting intents once, as ordinary
// captureTasksStarted events right after its first snapshot reply.
TEST(GatewaySessionTest, SelectionClientsTakeTheTaskWindowIntentsWithTheirFirstSnapshot) {
    TestGateway gateway;
    gateway.shell->intents = {"t1", "t2", "t3"};
    {
        WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
        ASSERT_TRUE(client.upgraded());
        client.hello(1, {"client.selections"});
        // The join is already counted when the hello reply arrives, so no polling is needed here,
        // unlike for the leave at the end.
        EXPECT_EQ(gateway.shell->joined, 1);
        auto snapshot = client.call(2, "system.snapshot");
        ASSERT_TRUE(snapshot.at("result").is_object());
        EXPECT_TRUE(client.notifications.empty()) << "the snapshot reply comes before the intents";
        std::vector<std::string> ids;
        // Each intent becomes an event of its own, so three intents take three reads and have to
        // keep the shell's order.
        for (int i = 0; i < 3; ++i) {
            auto frame = client.read_json();
            EXPECT_EQ(frame.at("params").at("event").at("event").at("type"), json::value("captureTasksStarted"));
            ids.emplace_back(frame.at("params").at("event").at("event").at("data").at(0).as_string());
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3"}));
        // Proves that nothing is handed out without waiting for a timeout. A new intent is made
        // ready, a second snapshot is taken, and then a marker is published. Had "t4" been sent
        // with the snapshot, it would be the next frame; the marker in its place shows that it was
        // not.
        gateway.shell->intents = {"t4"};
        client.call(3, "system.snapshot");
        gateway.hub.publish(protocol::AgentEvent::capture_tasks_started({"marker"}));
        auto next = client.read_json();
        EXPECT_EQ(next.at("params").at("event").at("event").at("data").at(0), json::value("marker"))
            << "the second snapshot went through a lane and handed out nothing";
        client.close();
    }
    // The session notices the closed connection in its own time, so the leave is polled for. The
    // flag below is read after that, when the leave has been recorded.
    EXPECT_TRUE(eventually([&] { return gateway.shell->left == 1; }));
    EXPECT_TRUE(gateway.shell->last_took_intents);
}


// A merged route group that answers its paths with their name.
class NamedGroup final : public listener::RouteGroup {
public:
    NamedGroup(std::string name, std::string prefix, bool fallback) : name_(std::move(name)), prefix_(std::move(prefix)), fallback_(fallback) {}
    std::string_view name() const override { return name_; }
    // A plain prefix test: "/api/v1/tasks" claims "/api/v1/tasks/7" as well as the bare path.
    bool routes(std::string_view path) const override { return path.starts_with(prefix_); }
    bool has_fallback() const override { return fallback_; }
    // The request is taken by value, so the coroutine frame owns it and `path()` stays valid
    // however late the body runs.
    net::awaitable<listener::RouteOutcome> handle(listener::HttpRequest request) override {
        // The answer names the group, the method and the path, for example "api GET
        // /api/v1/tasks/7", so a test can tell from the body alone which group the router picked.
        co_return listener::HttpResponse::text(200, name_ + " " + request.method + " " + std::string(request.path()));
    }

private:
    std::string name_;
    std::string prefix_;
    bool fallback_;
};

// One table runs against two gateways that are given the same groups. It checks the order of
// choice: /rpc first, then a group's own paths, then the fallback, and a 404 where there is none.
TEST(GatewayRouterTest, RpcMethodsAndTheMergedGroups) {
    auto api = std::make_shared<NamedGroup>("api", "/api/v1/tasks", false);
    auto web = std::make_shared<NamedGroup>("server", "/api/v1/setup", true);
    struct Row {
        const char* name;
        bool server_mode;
        http::verb method;
        std::string target;
        unsigned status;
        std::string body;
        // Empty when the response has no Allow header. It separates the two kinds of 405 on /rpc:
        // the router refuses POST and lists the permitted methods, while HEAD passes the router
        // and is refused by the upgrade step, which lists none.
        std::string allow;
    } rows[] = {
        {"POST /rpc", false, http::verb::post, "/rpc", 405, "", "GET,HEAD"},
        {"HEAD /rpc reaches the upgrade and is refused there", false, http::verb::head, "/rpc", 405, "", ""},
        {"GET /rpc without upgrade headers", false, http::verb::get, "/rpc?x=1", 400,
         "Connection header did not include 'upgrade'", ""},
        {"management API", false, http::verb::get, "/api/v1/tasks/7", 200, "api GET /api/v1/tasks/7", ""},
        {"server-mode path in tray mode", false, http::verb::get, "/api/v1/setup", 404, "", ""},
        {"unknown path in tray mode", false, http::verb::get, "/nowhere", 404, "", ""},
        {"server-mode path in server mode", true, http::verb::post, "/api/v1/setup", 200, "server POST /api/v1/setup", ""},
        {"unknown path goes to the fallback", true, http::verb::get, "/index.html", 200, "server GET /index.html", ""},
        {"the fallback never takes /rpc", true, http::verb::delete_, "/rpc", 405, "", "GET,HEAD"},
    };
    // The tray gateway gets the server routes too but has no server state, so they must stay out
    // of reach: /api/v1/setup gives 404 here and 200 on the other gateway, and unknown paths find
    // no fallback.
    TestGateway tray({.api = api, .server_routes = web});
    TestGateway server({.server = std::make_shared<FakeServerMode>(), .api = api, .server_routes = web});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpReply reply = http_call(row.server_mode ? server.port() : tray.port(), row.method, row.target);
        ASSERT_FALSE(reply.error) << reply.error.message();
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        EXPECT_EQ(std::string(reply.headers[http::field::allow]), row.allow);
    }
}

// Before any route: two Host or two Origin lines are refused in either mode, and in server mode a
// Host that is not on the list, on every path.
TEST(GatewayRouterTest, TheListenerRefusesAnUnlistedOrRepeatedHostBeforeAnyRoute) {
    auto api = std::make_shared<NamedGroup>("api", "/api/v1/tasks", false);
    auto web = std::make_shared<NamedGroup>("server", "/api/v1/setup", true);
    // "box" is the machine's own name, which also admits its .local form; "files.example" is an
    // extra listed name. The rows show how a Host is compared: port ignored
    // ("files.example:8080"), case ignored ("BOX"), trailing dot dropped ("box.local."), and an
    // IPv6 literal accepted though it is not listed.
    const auto hosts = std::make_shared<const listener::HostAllowList>("box", std::vector<std::string>{"files.example"});
    TestGateway tray({.api = api, .server_routes = web});
    // Only the server gateway gets the list. The tray one therefore accepts any single Host, but
    // still refuses a repeated one.
    TestGateway server({.server = std::make_shared<FakeServerMode>(), .api = api, .server_routes = web, .hosts = hosts});
    struct Row {
        const char* name;
        bool server_mode;
        std::string target;
        std::string host;
        // Sent in addition to the `host` line, so a "Host" entry here makes a second one. The last
        // row repeats the same Origin twice and is still refused: the number of lines decides, not
        // whether they differ.
        Headers headers;
        unsigned status;
        std::string body;
    } rows[] = {
        {"tray: two hosts", false, "/api/v1/tasks", "127.0.0.1", {{"Host", "evil.example"}}, 403, "Forbidden host"},
        {"tray: two origins", false, "/api/v1/tasks", "127.0.0.1",
         {{"Origin", "http://127.0.0.1"}, {"Origin", "http://evil.example"}}, 403, "Forbidden origin"},
        {"tray: any one host", false, "/api/v1/tasks", "evil.example", {}, 200, "api GET /api/v1/tasks"},
        {"server: a listed name", true, "/index.html", "files.example:8080", {}, 200, "server GET /index.html"},
        {"server: the machine's name", true, "/api/v1/tasks", "BOX", {}, 200, "api GET /api/v1/tasks"},
        {"server: the machine's .local name", true, "/api/v1/setup", "box.local.", {}, 200, "server GET /api/v1/setup"},
        {"server: an IPv6 literal", true, "/index.html", "[2001:db8::1]:17800", {}, 200, "server GET /index.html"},
        {"server: an unlisted name", true, "/index.html", "rebound.example:17800", {}, 403, "Forbidden host"},
        {"server: an unlisted name on /rpc", true, "/rpc", "rebound.example", {}, 403, "Forbidden host"},
        {"server: an unlisted name on the API", true, "/api/v1/tasks", "rebound.example", {}, 403, "Forbidden host"},
        {"server: a listed name twice over an unlisted one", true, "/index.html", "files.example",
         {{"Host", "rebound.example"}}, 403, "Forbidden host"},
        {"server: two origins", true, "/index.html", "files.example",
         {{"Origin", "http://files.example"}, {"Origin", "http://files.example"}}, 403, "Forbidden origin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Written as raw text so that repeated header lines reach the listener exactly as the row
        // gives them.
        const std::string request = raw_request_text("GET", row.target, row.host, row.headers, "");
        HttpReply reply = http_exchange(row.server_mode ? server.port() : tray.port(), request);
        ASSERT_FALSE(reply.error) << reply.error.message();
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
    }
}

// A merged group whose answers are streamed: "/stream/full" announces six bytes and sends them in
// two pieces, "/stream/short" announces ten and ends after three.
class StreamGroup final : public listener::RouteGroup {
public:
    std::string_view name() const override { return "stream"; }
    bool routes(std::string_view path) const override { return path.starts_with("/stream/"); }
    net::awaitable<listener::RouteOutcome> handle(listener::HttpRequest request) override {
        const bool full = request.path() == "/stream/full";
        // Room for two pieces, so both can be queued before anyone reads the body. The sending end
        // is a local of this coroutine; when the coroutine finishes it is destroyed, and the body
        // ends after the queued pieces.
        auto [pipe, body] = async::channel<std::vector<std::uint8_t>>(2);
        (void)pipe.try_send(bytes("abc"));
        if (full) (void)pipe.try_send(bytes("def"));
        listener::StreamedResponse streamed{listener::HttpResponse::bare(200), std::move(body)};
        // The announced length is independent of what was queued: "abc" and "def" make up the
        // promised 6, whereas the short answer promises 10 and queues only the 3 bytes of "abc".
        streamed.head.headers.add("content-length", full ? "6" : "10");
        co_return std::move(streamed);
    }

private:
    static std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
};

// A streamed body has to match its announced length for the connection to be reused. The test asks
// over one raw socket, so it can see both the reuse after a full answer and the end of the
// connection after a short one.
TEST(GatewayStreamedAnswerTest, BodiesArriveWholeAndAShortOneEndsTheConnection) {
    TestGateway gateway({.api = std::make_shared<StreamGroup>()});
    client_net::io_context ioc;
    client_tcp::socket socket(ioc);
    socket.connect(client_tcp::endpoint(client_net::ip::make_address("127.0.0.1"), gateway.port()));
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    // Shared by all reads on this socket, because a read may take in bytes beyond the current
    // response, and those belong to the next one.
    beast::flat_buffer buffer;
    const auto ask = [&](http::verb method, std::string target) {
        http::request<http::empty_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        http::response_parser<http::string_body> parser;
        // The answer to HEAD announces a length but carries no body. Without this the parser would
        // wait for six bytes that do not come.
        parser.skip(method == http::verb::head);
        beast::error_code error;
        http::read(socket, buffer, parser, error);
        // The message is released even after an error, so the caller gets both the error and
        // whatever was parsed.
        return std::make_pair(error, parser.release());
    };

    // Both answers on one connection: the whole body kept it open for the next request.
    auto [full_error, full] = ask(http::verb::get, "/stream/full");
    ASSERT_FALSE(full_error) << full_error.message();
    EXPECT_EQ(full.body(), "abcdef");
    EXPECT_TRUE(full.keep_alive());
    auto [head_error, head] = ask(http::verb::head, "/stream/full");
    ASSERT_FALSE(head_error) << head_error.message();
    // HEAD must report the length that GET would have sent, while the body stays empty.
    EXPECT_EQ(head[http::field::content_length], "6");
    EXPECT_TRUE(head.body().empty());

    // Three of ten announced bytes: the client sees the answer cut short, and the connection ends.
    auto [short_error, cut] = ask(http::verb::get, "/stream/short");
    EXPECT_EQ(short_error, http::error::partial_message);
    beast::error_code after;
    http::request<http::empty_body> again{http::verb::get, "/stream/full", 11};
    again.set(http::field::host, "127.0.0.1");
    // Written out here and not through `ask`, whose write throws on an error. Writing to a
    // connection the peer has closed can still succeed locally, so the read below is tried as
    // well, and an error from either of them proves the point.
    http::write(socket, again, after);
    http::response_parser<http::string_body> parser;
    if (!after) http::read(socket, buffer, parser, after);
    EXPECT_TRUE(after) << "the connection should be closed";
}

// The router refuses ambiguous setups when it is built, so they cannot surface later as a request
// reaching the wrong group.
TEST(GatewayRouterTest, TwoFallbacksOrARouteOverRpcAreRefused) {
    auto first = std::make_shared<NamedGroup>("a", "/a", true);
    auto second = std::make_shared<NamedGroup>("b", "/b", true);
    auto rpc = std::make_shared<RpcRouteState>();
    EXPECT_FALSE(listener::Router::build(rpc, {first, second}).ok());
    EXPECT_FALSE(listener::Router::build(rpc, {std::make_shared<NamedGroup>("c", "/rpc", false)}).ok());
    // With no rpc state there is no /rpc route to protect, so the group refused in the line above
    // is accepted here.
    EXPECT_TRUE(listener::Router::build(nullptr, {std::make_shared<NamedGroup>("c", "/rpc", false)}).ok());
}

// Checks admission through real upgrades: which credentials each mode takes, where they may be
// carried, and whether the resulting session counts as being on the local platform.
TEST(GatewayAdmissionOverTheWireTest, Matrix) {
    auto server_state = std::make_shared<FakeServerMode>();
    server_state->key = "access-key-9";
    TestGateway tray;
    TestGateway server({.server = server_state});
    server.live->store_token("access-key-9");
    const std::string rpc(listener::kRpcSubprotocol);
    struct Row {
        const char* name;
        bool server_mode;
        Headers headers;
        unsigned status;  // 101 when upgraded
        // The subprotocol the response must name. It is the rpc protocol when the token itself
        // came in that header; a client that authenticates with a bearer header gets none, even if
        // it offered one.
        std::string subprotocol;
        // Read for upgraded rows only; in the refused ones it is a filler. The row with a
        // forwarded address shows that a correct key is enough to connect but not to count as
        // local.
        bool local_platform;
    } rows[] = {
        {"tray bearer", false, bearer_header(kTestAgentToken), 101, "", true},
        {"tray bearer offering the rpc protocol", false,
         {{"Authorization", "Bearer " + std::string(kTestAgentToken)}, {"Sec-WebSocket-Protocol", rpc}}, 101, "", true},
        {"tray token as subprotocol entry only", false, {{"Sec-WebSocket-Protocol", rpc + ", " + token_entry(kTestAgentToken)}},
         401, "", false},
        {"tray without credentials", false, {}, 401, "", false},
        {"server subprotocol token from this machine", true,
         {{"Sec-WebSocket-Protocol", rpc + ", " + token_entry("access-key-9")}}, 101, rpc, true},
        {"server bearer access key naming no local host", true,
         {{"Authorization", "Bearer access-key-9"}, {"X-Forwarded-For", "203.0.113.9"}}, 101, "", false},
        {"server agent token", true, bearer_header(kTestAgentToken), 101, "", true},
        {"server foreign origin", true, {{"Authorization", "Bearer access-key-9"}, {"Origin", "https://evil.example"}}, 403, "", false},
        {"server token without the rpc protocol", true, {{"Sec-WebSocket-Protocol", token_entry("access-key-9")}}, 401, "", false},
        {"server wrong key", true, bearer_header("access-key-8"), 401, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WsTestClient client(row.server_mode ? server.port() : tray.port(), row.headers);
        // A refusal carries its status and an empty body, so the client learns nothing more about
        // the cause. 401 stands for a missing or unaccepted credential and 403 for a foreign
        // Origin, which is refused even with the right key.
        if (row.status != 101) {
            EXPECT_FALSE(client.upgraded());
            EXPECT_EQ(client.status(), row.status);
            EXPECT_EQ(client.response_body(), "");
            continue;
        }
        ASSERT_TRUE(client.upgraded()) << client.error().message() << " " << client.status();
        EXPECT_EQ(client.response_header("Sec-WebSocket-Protocol"), row.subprotocol);
        client.hello();
        // The scripted dispatcher answers with the session's platform flag, which makes the result
        // of admission visible from the client's side.
        EXPECT_EQ(client.call(2, "test.platform").at("result"), json::value(row.local_platform));
    }
}

}  // namespace
}  // namespace quorvale::agent::gateway
