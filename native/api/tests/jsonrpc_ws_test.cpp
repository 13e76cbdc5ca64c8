// /jsonrpc over WebSocket on a connection without a socket: replies in order, the aria2
// notifications made from task events, and the revocation when the token changes or the endpoint
// is switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "aria2_test_support.hpp"
#include "jsonrpc_ws/session.hpp"

namespace quorvale::api {
namespace {

using testing::Aria2Host;
using Kind = http::WsConnection::Message::Kind;

// A connection whose incoming messages the test pushes and whose writes it reads back.
class ScriptedWsConnection final : public http::WsConnection {
public:
    // Up to 16 messages can wait unread, so a test can push a whole script before the session has
    // read its first message.
    ScriptedWsConnection() : incoming_(async::channel<Message>(16)) {}

    // The result of try_send is dropped, so a test must keep its unread messages within the
    // channel's capacity.
    void push(Kind kind, std::string data = {}) { (void)incoming_.first.try_send(Message{.kind = kind, .data = std::move(data)}); }

    net::awaitable<Message> read() override {
        // Suspends until the test pushes something, which keeps an idle session waiting as on a
        // quiet connection. If the channel has closed, recv gives nothing and the session gets a
        // default-made message.
        auto message = co_await incoming_.second.recv();
        co_return message ? std::move(*message) : Message{};
    }
    net::awaitable<bool> write_text(std::string text) override {
        // The session writes on a runtime thread while the test polls from its own. Nothing is
        // awaited while the lock is held, so the coroutine cannot be suspended with it.
        std::lock_guard lock(mutex_);
        written_.push_back(std::move(text));
        co_return true;
    }
    // Pings and pongs report success but leave no record, so they do not shift the positions a
    // test expects in written().
    net::awaitable<bool> write_ping(std::string) override { co_return true; }
    net::awaitable<bool> write_pong(std::string) override { co_return true; }
    net::awaitable<bool> write_close(std::uint16_t code, std::string reason) override {
        std::lock_guard lock(mutex_);
        // A Close frame goes into the same list as the texts, so its place among them can be
        // checked. Code 0 with an empty reason reads "<close 0 >".
        written_.push_back(fmt::format("<close {} {}>", code, reason));
        co_return true;
    }
    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
    }
    const http::SocketAddress& peer() const override { return peer_; }

    // Returns a copy made under the lock, so the caller can go through it while the session writes
    // on.
    std::vector<std::string> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    bool shut_down() const {
        std::lock_guard lock(mutex_);
        return shut_down_;
    }

private:
    std::pair<async::Sender<Message>, async::Receiver<Message>> incoming_;
    mutable std::mutex mutex_;
    std::vector<std::string> written_;
    bool shut_down_ = false;
    http::SocketAddress peer_;
};

// Polls every 5 ms for up to 20 seconds of real time, whatever the manual clock says, and returns
// as soon as the condition holds. The check after the loop catches a condition that came true
// during the last sleep. `done` runs on the test's thread, so it may only read state that is
// guarded against the session.
template <typename Done>
bool wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

struct WsSessionFixture {
    explicit WsSessionFixture(std::string token = "tok") : config_value(testing::open_config(std::move(token))) {
        // The session gets a copy of the configuration, but the token and the toggles are reached
        // through pointers that both copies share. A change made through config_value is therefore
        // seen by the running session.
        config = std::make_shared<const LocalApiConfig>(config_value);
        // The session runs on the runtime while the test goes on. Besides the subscription, the
        // wait below looks for one sleeper on the manual clock: if a test advanced the clock
        // before the ticker slept, that period would not count towards its deadline.
        session = async::spawn(runtime->executor(), jsonrpc::serve_websocket(connection, host, config, clock));
        // The session subscribes first thing; events sent before that would not reach it.
        EXPECT_TRUE(wait_until([&] { return host->events.receiver_count() == 1 && clock.sleepers() == 1; }));
    }
    // Waits until `count` messages were written and gives them.
    std::vector<std::string> written(std::size_t count) {
        // At least `count` messages may have arrived, so callers compare the size themselves. A
        // timeout is only recorded as a failure and gives a shorter list, which is why they assert
        // the size before indexing.
        EXPECT_TRUE(wait_until([&] { return connection->written().size() >= count; })) << connection->written().size();
        return connection->written();
    }
    bool ended() { return session.is_finished(); }

    // Members are destroyed in reverse order, so the runtime, declared first, outlasts the session
    // handle and what the session works with.
    std::unique_ptr<async::Runtime> runtime = testing::api_runtime();
    std::shared_ptr<Aria2Host> host = std::make_shared<Aria2Host>();
    std::shared_ptr<ScriptedWsConnection> connection = std::make_shared<ScriptedWsConnection>();
    // Time moves only when a test calls advance, so the check for a changed token comes due when
    // the test wants it.
    async::ManualClock clock;
    LocalApiConfig config_value;
    std::shared_ptr<const LocalApiConfig> config;
    async::JoinHandle<void> session;
};

TEST(JsonRpcWebSocket, RepliesInOrderAndNeedsTheTokenParameter) {
    WsSessionFixture fixture;
    fixture.connection->push(Kind::text, R"({"id":1,"method":"aria2.getVersion"})");
    // Neither the binary message nor the ping leaves an entry in written(), so the six pushes give
    // four.
    fixture.connection->push(Kind::binary, "ignored");
    fixture.connection->push(Kind::ping, "p");
    fixture.connection->push(Kind::text, "not json");
    fixture.connection->push(Kind::text, "[]");
    // A batch of one call is still answered with an array.
    fixture.connection->push(Kind::text, R"([{"id":2,"method":"aria2.getGlobalStat","params":["token:tok"]}])");
    const auto written = fixture.written(4);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0], R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"Unauthorized"}})");
    EXPECT_TRUE(written[1].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"))
        << written[1];
    EXPECT_EQ(written[2], "[]");
    // The counters are texts, not numbers, and are zero because the host has no tasks and gives no
    // speeds.
    EXPECT_EQ(written[3], R"([{"jsonrpc":"2.0","id":2,"result":{"downloadSpeed":"0","uploadSpeed":"0","numActive":"0",)"
                          R"("numWaiting":"0","numStopped":"0","numStoppedTotal":"0"}}])");
    // A refused call and a text that is no JSON were answered without ending the session.
    EXPECT_FALSE(fixture.ended());
    fixture.connection->push(Kind::close);
    ASSERT_TRUE(wait_until([&] { return fixture.ended(); }));
    EXPECT_TRUE(fixture.connection->shut_down());
    EXPECT_EQ(fixture.connection->written().size(), 4u) << "the session sent something after the peer's close";
}

TEST(JsonRpcWebSocket, TaskEventsBecomeNotifications) {
    WsSessionFixture fixture;
    // This call carries the token, without which the session would not be notified. Waiting for
    // its reply makes sure the token has been taken in before the first event is sent.
    fixture.connection->push(Kind::text, R"({"id":1,"method":"aria2.tellActive","params":["token:tok"]})");
    ASSERT_EQ(fixture.written(1).size(), 1u);
    // Upper case on purpose: the GID is the first 16 hexadecimal digits without hyphens and in
    // lower case, so 0F8B0A3E-1C2D-4E5F becomes 0f8b0a3e1c2d4e5f and the rest of the id is left
    // out.
    const std::string id = "0F8B0A3E-1C2D-4E5F-9A6B-7C8D9E0F1A2B";
    // Paired by position with `methods` below, so a kind added here needs its method at the same
    // place. The names differ in two pairs: Removed becomes onDownloadStop and Failed becomes
    // onDownloadError.
    const std::vector<TaskEventKind> kinds = {TaskEventKind::Started,   TaskEventKind::Paused, TaskEventKind::Removed,
                                              TaskEventKind::Completed, TaskEventKind::Failed, TaskEventKind::BtCompleted};
    // Six events fit in the broadcast buffer of 16, so none is lost if the session has not read
    // the earlier ones yet.
    for (auto kind : kinds) fixture.host->events.send(TaskEvent{.task_id = id, .kind = kind});
    // One reply and six notifications make seven; the comparison below therefore starts at index
    // 1.
    const auto written = fixture.written(7);
    const std::vector<std::string_view> methods = {"aria2.onDownloadStart",    "aria2.onDownloadPause",
                                                   "aria2.onDownloadStop",     "aria2.onDownloadComplete",
                                                   "aria2.onDownloadError",    "aria2.onBtDownloadComplete"};
    ASSERT_EQ(written.size(), methods.size() + 1);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(written[i + 1],
                  fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":[{{"gid":"0f8b0a3e1c2d4e5f"}}]}})", methods[i]));
    }
    // The host's event channel closing ends the session without a Close frame.
    fixture.host->events = async::broadcast<TaskEvent>(1).first;
    ASSERT_TRUE(wait_until([&] { return fixture.ended(); }));
    EXPECT_EQ(fixture.connection->written().size(), methods.size() + 1);
}

// Notifications name other clients' downloads: with a token set, a session hears of them only
// once one of its calls carried the token.
TEST(JsonRpcWebSocket, OnlyASessionThatSentTheTokenIsNotified) {
    // Without a first_message the session makes no call before the event. `notified` says whether
    // that event must reach it.
    struct Row {
        const char* name;
        std::string token;
        std::optional<std::string> first_message;
        bool notified;
    } rows[] = {
        {"no call", "tok", std::nullopt, false},
        {"a call without the token", "tok", R"({"id":1,"method":"aria2.getVersion"})", false},
        {"a wrong token", "tok", R"({"id":1,"method":"aria2.getVersion","params":["token:tok2"]})", false},
        {"a listing call without the token", "tok", R"({"id":1,"method":"system.listMethods"})", false},
        {"the token in a call", "tok", R"({"id":1,"method":"aria2.getVersion","params":["token:tok"]})", true},
        {"the token in a listing call", "tok", R"({"id":1,"method":"system.listNotifications","params":["token:tok"]})", true},
        {"the token in a batch", "tok", R"([{"id":1,"method":"aria2.getVersion"},{"id":2,"method":"aria2.getVersion","params":["token:tok"]}])", true},
        {"the token inside a multicall", "tok",
         R"({"id":1,"method":"system.multicall","params":[[{"methodName":"aria2.getVersion","params":["token:tok"]}]]})", true},
        {"no token configured", "", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new session for each row, because a token once accepted counts for the rest of its
        // session and would carry over to the next row.
        WsSessionFixture fixture(row.token);
        std::size_t replies = 0;
        if (row.first_message) {
            fixture.connection->push(Kind::text, *row.first_message);
            ASSERT_EQ(fixture.written(++replies).size(), replies);
        }
        // Sent only after the reply to the first message has been seen, so the session has already
        // judged the token by then.
        fixture.host->events.send(TaskEvent{.task_id = "0F8B0A3E-1C2D-4E5F-9A6B-7C8D9E0F1A2B", .kind = TaskEventKind::Started});
        const std::string notification =
            R"({"jsonrpc":"2.0","method":"aria2.onDownloadStart","params":[{"gid":"0f8b0a3e1c2d4e5f"}]})";
        if (row.notified) {
            const auto written = fixture.written(replies + 1);
            ASSERT_EQ(written.size(), replies + 1);
            EXPECT_EQ(written.back(), notification);
            continue;
        }
        // Waits for the reply to a later call, by when a notification would have been written.
        fixture.connection->push(Kind::text, R"({"id":9,"method":"system.listNotifications"})");
        // Looks for id 9 instead of a number of messages, since an unwanted notification would
        // raise the number too. The call is answered without a token and carries none, so it
        // cannot turn notifications on itself.
        ASSERT_TRUE(wait_until([&] {
            const auto written = fixture.connection->written();
            return std::any_of(written.begin(), written.end(),
                               [](const std::string& text) { return text.starts_with(R"({"jsonrpc":"2.0","id":9,)"); });
        }));
        for (const auto& text : fixture.connection->written()) EXPECT_NE(text, notification);
    }
}

TEST(JsonRpcWebSocket, ATokenChangeClosesTheSessionAtTheNextTick) {
    WsSessionFixture fixture;
    // The first period passes with the same token, to show that a tick alone closes nothing. The
    // ticker must be asleep again before the next advance, or its new deadline would be counted
    // from the later time and the second tick would not come.
    fixture.clock.advance(jsonrpc::kRevocationCheckPeriod);
    // The tick found the token unchanged and the ticker sleeps again.
    ASSERT_TRUE(wait_until([&] { return fixture.clock.next_deadline() > fixture.clock.now(); }));
    EXPECT_FALSE(fixture.ended());
    EXPECT_TRUE(fixture.connection->written().empty());
    // Replaced through the shared token object. No message is pushed afterwards, so only the tick
    // can discover the change.
    fixture.config_value.token->replace("other");
    fixture.clock.advance(jsonrpc::kRevocationCheckPeriod);
    const auto written = fixture.written(1);
    EXPECT_EQ(written, std::vector<std::string>{"<close 0 >"});
    ASSERT_TRUE(wait_until([&] { return fixture.ended(); }));
}

TEST(JsonRpcWebSocket, AMessageAfterTheEndpointWasSwitchedOffIsNotAnswered) {
    // With no token configured the call below would be answered, so only the switch can be what
    // stops it.
    WsSessionFixture fixture("");
    fixture.config_value.toggles->store({.takeover = true, .jsonrpc = false, .api = true});
    // The clock is not advanced, so the switch is noticed when the message arrives and not at a
    // tick.
    fixture.connection->push(Kind::text, R"({"id":1,"method":"aria2.getVersion"})");
    const auto written = fixture.written(1);
    EXPECT_EQ(written, std::vector<std::string>{"<close 0 >"});
    ASSERT_TRUE(wait_until([&] { return fixture.ended(); }));
    // Still just the Close entry once the session has ended: the call got no reply after it
    // either.
    EXPECT_EQ(fixture.connection->written().size(), 1u);
}

TEST(JsonRpcWebSocket, TheUpgradeTakesNoTokenNoSubprotocolAndCapsMessages) {
    auto runtime = testing::api_runtime();
    auto group = api_server::router(std::make_shared<Aria2Host>(), testing::open_config("tok"));
    // The request carries no token although one is configured. It is accepted all the same,
    // because over WebSocket the token is asked for in the calls. "keep-alive, Upgrade" also shows
    // that the upgrade word is found inside a list.
    auto upgrade = testing::request_of("GET", "/jsonrpc", {},
                                       {{"Host", "127.0.0.1:1"}, {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
    auto outcome = runtime->block_on(group->handle(upgrade));
    ASSERT_TRUE(outcome.ok());
    // The outcome holds one of several types, and get_if gives null when it is an ordinary
    // response, hence the assertion before the pointer is used.
    const auto* accepted = std::get_if<http::UpgradeAccepted>(&outcome.value());
    ASSERT_NE(accepted, nullptr);
    EXPECT_FALSE(accepted->subprotocol);
    // 4 * 1024 * 1024, the largest message the connection is to accept.
    EXPECT_EQ(accepted->message_limit, 4'194'304u);
    EXPECT_FALSE(accepted->control_frames_end_reads);

    // A plain GET on the same path is an upgrade that lacks its headers: it gets a 400 with a
    // plain text, not a JSON-RPC error.
    auto plain = testing::request_of("GET", "/jsonrpc");
    const auto refused = testing::serve(*runtime, *group, plain);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Connection header did not include 'upgrade'");
}

}  // namespace
}  // namespace quorvale::api
