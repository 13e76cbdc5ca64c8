// The listener owner and the live port change: prepared replacements, commits, rollbacks and the
// readiness probe, over real sockets; and agent.gateway.patch moving a running gateway.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "listener/restart/listener_owner.hpp"
#include "ports/settings_store.hpp"
#include "protocol/agent_status.hpp"
#include "state/gateway_endpoint.hpp"
#include "gateway/transport_gateway.hpp"
#include "gateway/transport_ws_client.hpp"

namespace quorvale::agent::listener {
namespace {

using namespace gateway::testing;

// A port nobody listens on right now.
std::uint16_t free_port(TestRuntime& rt) {
    // Port 0 makes the system pick an unused port. The probe listener closes on return, so the
    // number is free but not reserved, and a later bind to it can still fail.
    auto probe = BoundListener::bind(rt.executor(), address_of("127.0.0.1", 0));
    return probe.value().local_address().port;
}

bool accepts_connections(std::uint16_t port) {
    // The path does not matter: a reply with an error status still proves that someone listens,
    // and only a failed exchange counts as closed.
    HttpReply reply = http_call(port, http::verb::get, "/nowhere");
    return !reply.error;
}

// A session that passes the upgrade, then answers the first message with `answer` after `delay`
// (or never, with no answer).
class ScriptedRpcGroup final : public RouteGroup {
public:
    // An answer of nullopt makes the session stay silent; the delay then has no effect.
    ScriptedRpcGroup(std::optional<std::string> answer, std::chrono::milliseconds delay)
        : answer_(std::move(answer)), delay_(delay) {}

    // Hellos received so far: the probe is under way once one arrived.
    std::shared_ptr<std::atomic<int>> hellos = std::make_shared<std::atomic<int>>(0);
    std::string_view name() const override { return "scripted /rpc"; }
    bool routes(std::string_view path) const override { return path == "/rpc"; }
    net::awaitable<RouteOutcome> handle(HttpRequest) override {
        UpgradeAccepted accepted;
        // The session copies the answer and delay and shares the counter, so it runs without
        // reaching back into the group.
        accepted.run = [answer = answer_, delay = delay_,
                        hellos = hellos](std::shared_ptr<WsConnection> socket) -> net::awaitable<void> {
            (void)co_await socket->read();
            // Counted after the hello was read and before the delay, so a test that sees the count
            // rise knows the prober is still waiting for its answer.
            ++*hellos;
            // The second read keeps the connection open while nothing is sent, so the prober meets
            // silence and has to run into its own time limit, not a closed connection.
            if (!answer) {
                (void)co_await socket->read();
                co_return;
            }
            co_await async::system_clock().sleep_for(delay);
            (void)co_await socket->write_text(*answer);
            (void)co_await socket->read();
        };
        co_return accepted;
    }

private:
    std::optional<std::string> answer_;
    std::chrono::milliseconds delay_;
};

// The daemon row of the probe test differs from this answer only in its role, so the role alone
// decides that refusal.
constexpr std::string_view kGoodHello =
    R"({"jsonrpc":"2.0","id":1,"result":{"role":"agent","serviceName":"x","serviceVersion":"1","protocolVersion":17,"instanceId":"i","capabilities":[]}})";

// An owner serving a scripted router, for the probe's cases.
struct ScriptedOwner {
    explicit ScriptedOwner(std::shared_ptr<RouteGroup> rpc, std::chrono::milliseconds probe_limit = restart::kReadinessLimit) {
        auto bound = BoundListener::bind(rt.executor(), address_of("127.0.0.1", 0)).value();
        // Read before the listener is moved into the start structure below.
        port = bound.local_address().port;
        control = restart::ListenerControl::create();
        restart::ListenerOwnerStart start{
            .listener = std::move(bound),
            .router = Router::build(nullptr, {std::move(rpc)}).value(),
            .agent_token = "token",
            .endpoint_dir = std::nullopt,
            .control = control,
            .shutdown = shutdown,
            .probe_limit = probe_limit,
        };
        // The owner runs as its own task, so the constructor waits until the control reports it
        // running; commands sent to a control without a running listener are refused.
        owner = async::spawn(rt.executor(), restart::run_listener_owner(std::move(start)));
        EXPECT_TRUE(eventually([&] { return control->is_running(); }));
    }
    ~ScriptedOwner() {
        // Cancelling makes the owner return, and joining it here lets it finish before the members
        // it uses are destroyed.
        shutdown.cancel();
        (void)rt.run(owner.join(), 15s);
    }

    // Declared first and so destroyed last, after the handles of the tasks that run on it.
    TestRuntime rt;
    async::ShutdownToken shutdown;
    std::shared_ptr<restart::ListenerControl> control;
    async::JoinHandle<Result<void, Error>> owner;
    std::uint16_t port = 0;
};

TEST(ListenerOwnerTest, PrepareServesBothPortsAndCommitRetiresTheOldOne) {
    TestGateway gateway;
    const std::uint16_t old_port = gateway.port();
    // Opened and greeted before the change, to show later that a session in use outlives the
    // listener that accepted it.
    WsTestClient early(old_port, bearer_header(kTestAgentToken));
    ASSERT_TRUE(early.upgraded());
    early.hello();

    // Port 0 leaves the choice to the system, so the real port has to be read from the reply.
    auto prepared = gateway.rt.run(gateway.control->prepare(0));
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    EXPECT_EQ(prepared->previous.port, old_port);
    EXPECT_EQ(prepared->previous.ip, "127.0.0.1");
    const std::uint16_t new_port = prepared->replacement.port;
    EXPECT_NE(new_port, 0);
    EXPECT_NE(new_port, old_port);

    // Between prepare and commit both listeners accept new sessions, so clients can arrive on
    // either port.
    WsTestClient on_new(new_port, bearer_header(kTestAgentToken));
    WsTestClient on_old(old_port, bearer_header(kTestAgentToken));
    ASSERT_TRUE(on_new.upgraded());
    ASSERT_TRUE(on_old.upgraded());

    // Commit returns only once the old port has stopped accepting, as the next check relies on
    // this without waiting.
    ASSERT_TRUE(gateway.rt.run(gateway.control->commit()).ok());
    EXPECT_FALSE(accepts_connections(old_port));
    EXPECT_TRUE(accepts_connections(new_port));
    // Sessions opened through the old listener go on.
    EXPECT_EQ(early.call(2, "system.ping").at("result"), json::value("pong"));
    // This session was upgraded through the old listener but had not said hello before the commit,
    // so even one that had only just begun goes on.
    EXPECT_EQ(on_old.hello().at("result").at("role"), json::value("agent"));
    EXPECT_TRUE(gateway.stop().ok());
    EXPECT_FALSE(accepts_connections(new_port));
}

TEST(ListenerOwnerTest, RefusalsKeepTheActiveListener) {
    log::ScopedCapture capture;
    TestGateway gateway;
    auto& rt = gateway.rt;

    // The gateway's own active listener holds this port, so the bind itself fails and no
    // replacement comes into being.
    auto busy = rt.run(gateway.control->prepare(gateway.port()));
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(ports::is_address_in_use(busy.error()));
    EXPECT_EQ(busy.error().display(), "gateway bind failed: Address already in use");

    // With nothing prepared, commit is an error but rollback succeeds, so a caller can roll back
    // without knowing how far a change got.
    EXPECT_EQ(rt.run(gateway.control->commit()).error().display(), "gateway restart failed: no prepared gateway listener");
    EXPECT_TRUE(rt.run(gateway.control->rollback()).ok()) << "a rollback with nothing prepared succeeds";

    auto first = rt.run(gateway.control->prepare(0));
    ASSERT_TRUE(first.ok());
    // Only one replacement can be pending. The second request is refused without touching the
    // first, whose port still accepts below.
    auto second = rt.run(gateway.control->prepare(0));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "gateway restart failed: a listener replacement is already prepared");
    EXPECT_TRUE(accepts_connections(first->replacement.port)) << "the first preparation stays";

    EXPECT_TRUE(rt.run(gateway.control->rollback()).ok());
    // Rollback closes the replacement's port before it returns and empties the pending slot, so
    // the commit that follows fails as if nothing had been prepared.
    EXPECT_FALSE(accepts_connections(first->replacement.port));
    EXPECT_EQ(rt.run(gateway.control->commit()).error().display(), "gateway restart failed: no prepared gateway listener");
    EXPECT_TRUE(accepts_connections(gateway.port()));
    EXPECT_TRUE(rt.run(gateway.control->prepare(0)).ok()) << "a rolled-back change can be prepared again";
}

TEST(ListenerOwnerTest, TheProbeWantsAnAuthenticatedAgentHello) {
    struct Row {
        const char* name;
        // No value means the session never answers, which is the time-out case.
        std::optional<std::string> answer;
        std::string error;
    } rows[] = {
        {"an error response", std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})"),
         "gateway restart failed: replacement listener rejected official hello"},
        {"another id", std::string(R"({"jsonrpc":"2.0","id":2,"result":{}})"),
         "gateway restart failed: replacement listener rejected official hello"},
        {"a daemon hello",
         std::string(R"({"jsonrpc":"2.0","id":1,"result":{"role":"daemon","serviceName":"x","serviceVersion":"1","protocolVersion":17,"instanceId":"i","capabilities":[]}})"),
         "gateway restart failed: replacement listener returned an incompatible hello"},
        {"no answer", std::nullopt, "gateway restart failed: gateway authenticated readiness timed out"},
    };
    // The answer with another id gets the rejected error, not the incompatible one, although its
    // result is empty too: the id is judged before the contents.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Long enough for a loaded machine to answer; only the silent row waits it out.
        ScriptedOwner owner(std::make_shared<ScriptedRpcGroup>(row.answer, 0ms), 2000ms);
        // A port free a moment ago can be taken by an outgoing connection of another test before
        // the owner binds it; the row is then tried on another port.
        std::uint16_t port = free_port(owner.rt);
        // A named port is used instead of 0 because a failed prepare returns no address, and the
        // test has to know which port to bind afterwards.
        auto prepared = owner.rt.run(owner.control->prepare(port));
        // Only an address in use leads to another try. Any other error is the probe's verdict and
        // is compared with the row.
        for (int retry = 0; retry < 5 && !prepared.ok() && ports::is_address_in_use(prepared.error()); ++retry) {
            port = free_port(owner.rt);
            prepared = owner.rt.run(owner.control->prepare(port));
        }
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error().display(), row.error);
        // Binding the same port shows that a failed probe let the replacement go; the temporary
        // listener closes again at once.
        EXPECT_TRUE(BoundListener::bind(owner.rt.executor(), address_of("127.0.0.1", port)).ok()) << "the port is free again";
    }
    // The counterpart to the refusals: the same scripted route with a proper agent hello lets
    // prepare succeed.
    ScriptedOwner good(std::make_shared<ScriptedRpcGroup>(std::string(kGoodHello), 0ms));
    EXPECT_TRUE(good.rt.run(good.control->prepare(0)).ok());
}

TEST(ListenerOwnerTest, AListenerOnTheUnspecifiedAddressIsProbedOnLoopback) {
    TestGateway gateway({.bind = address_of("0.0.0.0", 0)});
    // Prepare succeeds only after the probe got its hello, so success shows that the replacement
    // could be reached.
    auto prepared = gateway.rt.run(gateway.control->prepare(0));
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    // The reported address stays the one that was bound; the address used for probing does not
    // replace it.
    EXPECT_EQ(prepared->replacement.ip, "0.0.0.0");
}

TEST(ListenerOwnerTest, AnAbandonedPrepareLeavesNothingPrepared) {
    log::ScopedCapture capture;
    // The 300 ms delay leaves a window in which the hello has arrived but the probe is not
    // finished, and the caller is aborted within it.
    auto rpc = std::make_shared<ScriptedRpcGroup>(std::string(kGoodHello), 300ms);
    ScriptedOwner owner(rpc);
    auto caller = async::spawn(owner.rt.executor(), owner.control->prepare(0));
    ASSERT_TRUE(eventually([&] { return rpc->hellos->load() == 1; })) << "the owner is inside the probe";
    // This ends only the task waiting for the reply. The owner goes on with its probe and finds
    // out when it has nobody to tell.
    caller.abort();
    EXPECT_TRUE(eventually([&] { return capture.count("gateway prepare caller closed before acknowledgement") == 1; }));
    // If the abandoned replacement were still pending, this would be refused as already prepared.
    auto again = owner.rt.run(owner.control->prepare(0));
    EXPECT_TRUE(again.ok()) << again.error().display();
}

TEST(ListenerOwnerTest, CommandsBeyondTheChannelsRoomWaitAndAreAnswered) {
    // The delayed answer keeps the owner busy with the probe while the rollbacks below pile up
    // behind it.
    ScriptedOwner owner(std::make_shared<ScriptedRpcGroup>(std::string(kGoodHello), 300ms));
    auto preparing = async::spawn(owner.rt.executor(), owner.control->prepare(0));
    std::vector<async::JoinHandle<Result<void, ports::GatewayRestartError>>> rollbacks;
    for (int i = 0; i < 6; ++i) rollbacks.push_back(async::spawn(owner.rt.executor(), owner.control->rollback()));
    // The first value is the outcome of the joined task, the second check that of the command
    // itself.
    EXPECT_TRUE(owner.rt.run(preparing.join()).value().ok());
    // Each rollback succeeds whatever its turn: one may drop the prepared replacement, and the
    // others find nothing prepared, which is no error.
    for (auto& rollback : rollbacks) EXPECT_TRUE(owner.rt.run(rollback.join()).value().ok());
}

TEST(ListenerOwnerTest, ShutdownWhilePreparedStopsBothListeners) {
    TestGateway gateway;
    auto prepared = gateway.rt.run(gateway.control->prepare(0));
    ASSERT_TRUE(prepared.ok());
    // Neither commit nor rollback came before this, so the shutdown itself has to deal with the
    // pending replacement.
    EXPECT_TRUE(gateway.stop().ok());
    EXPECT_FALSE(gateway.control->is_running());
    EXPECT_FALSE(accepts_connections(gateway.port()));
    EXPECT_FALSE(accepts_connections(prepared->replacement.port));
    // After the owner has gone, a command gets an error instead of waiting for a reply nobody
    // would send.
    EXPECT_EQ(gateway.rt.run(gateway.control->prepare(0)).error().display(),
              "gateway restart failed: gateway has no running listener");
}

TEST(ListenerOwnerTest, ASecondOwnerOnTheSameControlDoesNotStart) {
    TestGateway gateway;
    auto second = BoundListener::bind(gateway.rt.executor(), address_of("127.0.0.1", 0)).value();
    // The listener and the shutdown token are new and only the control is shared with the running
    // gateway, so the control is what makes the start fail.
    restart::ListenerOwnerStart start{
        .listener = std::move(second),
        .router = Router::build(nullptr, {}).value(),
        .agent_token = "token",
        .endpoint_dir = std::nullopt,
        .control = gateway.control,
        .shutdown = async::ShutdownToken(),
    };
    // Run in place, not spawned: a refused owner returns its error right away instead of serving.
    auto outcome = gateway.rt.run(restart::run_listener_owner(std::move(start)));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().display(), "gateway listener owner was already started");
}

// ---- agent.gateway.patch through the real dispatcher ----

// The gateway settings kept in memory; the endpoint file written for real.
class EndpointWritingStore final : public ports::GatewaySettingsStore {
public:
    EndpointWritingStore(std::filesystem::path dir, ports::GatewaySettings settings)
        : dir_(std::move(dir)), settings_(std::move(settings)) {}

    // Holds the store's lock for as long as it lives, through the guard it owns. It refers to the
    // store without owning it, so the store has to outlive it.
    class Lease final : public ports::GatewaySettingsLease {
    public:
        Lease(EndpointWritingStore& store, async::AsyncLockGuard guard) : store_(store), guard_(std::move(guard)) {}
        // A reference into the store, not a copy: changes made through it count at once, with no
        // separate step to save them.
        ports::GatewaySettings& settings() override { return store_.settings_; }
        net::awaitable<Result<void, Error>> persist_snapshot() override { co_return Result<void, Error>{}; }
        net::awaitable<Result<void, Error>> persist_gateway_change(std::optional<std::filesystem::path> endpoint_dir,
                                                                   state::ListenAddress address) override {
            // Without a directory in the call, the store's own is used. A failed write goes back
            // to the caller as an error.
            auto written = state::GatewayEndpointFile::write(store_.dir_, endpoint_dir.value_or(store_.dir_), address);
            if (!written.ok()) co_return Err(Error(written.error()));
            co_return Result<void, Error>{};
        }

    private:
        EndpointWritingStore& store_;
        async::AsyncLockGuard guard_;
    };

    net::awaitable<std::unique_ptr<ports::GatewaySettingsLease>> lock() override {
        // Waits until an earlier lease is gone; moving the guard into the new lease ties the
        // unlock to that lease's destruction.
        auto guard = co_await mutex_.lock();
        co_return std::make_unique<Lease>(*this, std::move(guard));
    }

    ports::GatewaySettings current() {
        // Read between calls only.
        return settings_;
    }

private:
    std::filesystem::path dir_;
    async::AsyncMutex mutex_;
    // Changed under the mutex through a lease; current() reads it without locking.
    ports::GatewaySettings settings_;
};

std::string endpoint_file(const std::filesystem::path& dir) {
    return test_files::read_file(dir / "gateway-endpoint.json");
}

// Tests compare the whole file with this text, so another field, a space or a line break would
// fail them as well as a wrong port.
std::string endpoint_bytes(std::uint16_t port) {
    return R"({"rpcUrl":"ws://127.0.0.1:)" + std::to_string(port) + R"(/rpc"})";
}

class GatewayPatchTest : public ::testing::Test {
protected:
    GatewayPatchTest() : gateway({.endpoint_dir = dir.path()}) {
        gateway.context->transport->dispatcher = nullptr;  // the real dispatcher from here on
        ports::GatewaySettings settings;
        // The stored port matches the one really bound, so the patch starts from consistent
        // settings.
        settings.status.port = gateway.port();
        settings.status.port_editable = true;
        store = std::make_shared<EndpointWritingStore>(dir.path(), settings);
        gateway.context->settings_store = store;
        // Written up front so that a refused move can be told from a successful one by the file's
        // contents.
        EXPECT_TRUE(state::GatewayEndpointFile::write(dir.path(), dir.path(),
                                                      state::ListenAddress{"127.0.0.1", gateway.port()})
                        .ok());
    }

    // Declared before the gateway, which takes this path while it is being constructed and is
    // destroyed before the directory.
    test_files::TempDir dir;
    TestGateway gateway;
    std::shared_ptr<EndpointWritingStore> store;
};

TEST_F(GatewayPatchTest, MovingToAFreePortKeepsTheCallerAndClosesTheOldPort) {
    const std::uint16_t old_port = gateway.port();
    // The caller sits on the listener that its own request will retire, so the reply has to come
    // back over a connection that outlives it.
    WsTestClient caller(old_port, bearer_header(kTestAgentToken));
    ASSERT_TRUE(caller.upgraded());
    caller.hello();
    // A port free a moment ago can be taken by an outgoing connection of another test before the
    // gateway binds it; a refused move changes nothing, so another port is tried.
    std::uint16_t new_port = 0;
    json::value reply;
    for (int attempt = 0; attempt < 5; ++attempt) {
        new_port = free_port(gateway.rt);
        // The ids run from 2 to 6 over five attempts, clear of the 10 used for the ping below.
        reply = caller.call(2 + attempt, "agent.gateway.patch", json::object{{"port", new_port}});
        if (reply.as_object().contains("result")) break;
    }
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    EXPECT_EQ(reply.at("result").at("port"), json::value(new_port));

    EXPECT_EQ(endpoint_file(dir.path()), endpoint_bytes(new_port));
    EXPECT_EQ(store->current().status.port, new_port);
    EXPECT_EQ(caller.call(10, "system.ping").as_object().contains("result"), true) << "the caller's connection stays";
    // The reply came after the commit, so the old port is already closed here and needs no
    // waiting.
    EXPECT_FALSE(accepts_connections(old_port));
    WsTestClient later(new_port, bearer_header(kTestAgentToken));
    EXPECT_TRUE(later.upgraded());
}

TEST_F(GatewayPatchTest, MovingToABusyPortIsRefusedAndChangesNothing) {
    log::ScopedCapture capture;
    const std::uint16_t old_port = gateway.port();
    // Kept in a variable so that the port stays taken for the whole test.
    auto occupier = BoundListener::bind(gateway.rt.executor(), address_of("127.0.0.1", 0)).value();
    const std::uint16_t busy = occupier.local_address().port;
    WsTestClient caller(old_port, bearer_header(kTestAgentToken));
    ASSERT_TRUE(caller.upgraded());
    caller.hello();
    auto reply = caller.call(2, "agent.gateway.patch", json::object{{"port", busy}});
    EXPECT_EQ(reply.at("error"), json::parse(R"({"code":-32000,"message":"agent RPC failed",)"
                                             R"("data":{"code":"conflict","retryable":false,"reason":"gatewayPortInUse"}})"));
    // The file, the stored settings, the old port and the owner are each checked, since a partly
    // applied move could show in just one of them.
    EXPECT_EQ(endpoint_file(dir.path()), endpoint_bytes(old_port));
    EXPECT_EQ(store->current().status.port, old_port);
    EXPECT_TRUE(accepts_connections(old_port));
    EXPECT_TRUE(gateway.control->is_running());
    EXPECT_TRUE(gateway.rt.run(gateway.control->prepare(0)).ok()) << "nothing stayed prepared";
}

// A management route that answers once the test opens its gate: a request in progress that a
// retiring listener lets finish.
class GatedGroup final : public RouteGroup {
public:
    // The gate and the counter are shared pointers, and the test reaches both through the group to
    // follow and release the request.
    std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
    std::shared_ptr<std::atomic<int>> arrived = std::make_shared<std::atomic<int>>(0);
    std::string_view name() const override { return "gated"; }
    bool routes(std::string_view path) const override { return path == "/gated"; }
    net::awaitable<RouteOutcome> handle(HttpRequest) override {
        // Counted before the wait, so the test can see that the request is in progress while it is
        // held.
        ++*arrived;
        co_await gate->pass();
        co_return HttpResponse::text(200, "done");
    }
};

net::awaitable<void> take_state_lock(std::shared_ptr<EndpointWritingStore> store) {
    // Completes only when no other lease is held; dropping it at once leaves the lock free again.
    auto lease = co_await store->lock();
    lease.reset();
}

TEST(GatewayPatchCommitTest, AHalfSentRequestDoesNotHoldTheCommitNorTheCommitTheStateLock) {
    test_files::TempDir dir;
    auto gated = std::make_shared<GatedGroup>();
    TestGateway gateway({.api = gated, .endpoint_dir = dir.path()});
    gateway.context->transport->dispatcher = nullptr;
    ports::GatewaySettings settings;
    settings.status.port = gateway.port();
    settings.status.port_editable = true;
    auto store = std::make_shared<EndpointWritingStore>(dir.path(), settings);
    gateway.context->settings_store = store;
    const std::uint16_t old_port = gateway.port();

    // A request head that never completes, on the listener about to retire.
    client_net::io_context ioc;
    client_tcp::socket half(ioc);
    half.connect(client_tcp::endpoint(client_net::ip::make_address("127.0.0.1"), old_port));
    // The blank line that ends a request head is missing, so the server keeps waiting for more.
    // The socket stays open until the test ends.
    client_net::write(half, client_net::buffer(std::string_view("GET /gated HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
    // A complete request in progress on it, which the retiring listener lets finish.
    HttpReply slow_reply;
    // The call blocks until the gate opens, so it needs its own thread; its reply is read only
    // after the join.
    std::thread slow([&] { slow_reply = http_call(old_port, http::verb::get, "/gated"); });
    // The request has to be inside the handler before the move starts, or the retiring listener
    // might not count it as in progress.
    ASSERT_TRUE(eventually([&] { return gated->arrived->load() == 1; }));

    WsTestClient caller(old_port, bearer_header(kTestAgentToken));
    ASSERT_TRUE(caller.upgraded());
    caller.hello();
    const std::uint16_t new_port = free_port(gateway.rt);
    // Sent without waiting for the reply, because the gate that the commit depends on is opened
    // further down by this same thread.
    caller.send(json::serialize(json::object{
        {"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.gateway.patch"}, {"params", json::object{{"port", new_port}}}}));
    // The commit now waits for the gated request; the state lock is free meanwhile.
    ASSERT_TRUE(eventually([&] { return endpoint_file(dir.path()) == endpoint_bytes(new_port); }));
    const auto locked_at = std::chrono::steady_clock::now();
    // A commit that held the state lock while waiting for the gated request would block this,
    // since the gate is still shut.
    gateway.rt.run(take_state_lock(store), 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - locked_at, 1s);

    const auto opened_at = std::chrono::steady_clock::now();
    // Lets the complete request finish, the one thing the commit should still be waiting for.
    gated->gate->open();
    slow.join();
    EXPECT_EQ(slow_reply.status, 200u);
    const json::value reply = caller.reply_to(2);
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    // The half-sent request is still open at this point, so a reply this soon after the gate
    // opened shows that the commit did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - opened_at, 2s) << "the half-sent request held the commit";
    EXPECT_EQ(store->current().status.port, new_port);
    EXPECT_FALSE(accepts_connections(old_port));
}

}  // namespace
}  // namespace quorvale::agent::listener
