// transport_gateway.hpp: a whole gateway on 127.0.0.1 port 0 for socket tests: the real listener
// owner, router, admission and sessions, with a scripted dispatcher and recording stand-ins for
// the shell and the lifecycle.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "async/watch.hpp"
#include "gateway/serve.hpp"
#include "ports/power.hpp"
#include "gateway/session.hpp"
#include "event_hub/event_hub.hpp"
#include "event_hub/state_tables.hpp"
#include "transport_test_support.hpp"
#include "transport_ws_client.hpp"

namespace quorvale::agent::gateway::testing {

// Given to the gateway as its agent token; a test presents it with bearer_header().
inline constexpr std::string_view kTestAgentToken = "agent-token-for-tests";
inline constexpr std::string_view kTestInstanceId = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

// A gate that requests wait at until the test opens it.
class TestGate {
public:
    // Nothing sets the value back to false, so an opened gate stays open and later requests pass
    // without waiting.
    void open() { sender_.send(true); }
    net::awaitable<void> pass() {
        // The value is checked before the first wait, so an open() that came earlier is not
        // missed. The loop checks again after each change.
        auto receiver = sender_.subscribe();
        while (!receiver.borrow()) (void)co_await receiver.changed();
    }

private:
    // The receiver made with the sender is dropped; each pass() subscribes its own.
    async::WatchSender<bool> sender_ = async::watch<bool>(false).first;
};

// Answers "system.ping" with "pong", "system.snapshot" with the hub's snapshot, "test.fail" with
// error data; methods with a gate wait there; every other method echoes its name.
class ScriptedDispatcher {
public:
    std::map<std::string, std::shared_ptr<TestGate>> gates;  // set before serving starts
    // Without a hub, "system.snapshot" is echoed like any other method.
    std::optional<event_hub::EventHub> hub;
    // Raised before the wait at a gate, so a test can watch the count to learn that a request has
    // arrived and is being held.
    std::atomic<int> calls{0};

    // The returned function keeps a bare pointer to this object, which must therefore outlive the
    // gateway using it. The platform flag is copied out of the context at once, so the coroutine
    // holds no reference to the context while it waits at a gate.
    Dispatcher bind() {
        return [this](protocol::RpcRequest request, const GatewayCallContext& context) {
            return run(std::move(request), context.allow_platform);
        };
    }

    net::awaitable<RpcOutcome> run(protocol::RpcRequest request, bool allow_platform) {
        ++calls;
        if (auto it = gates.find(request.method); it != gates.end()) co_await it->second->pass();
        if (request.method == "system.ping") co_return json::value("pong");
        if (request.method == "system.snapshot" && hub) co_return hub->snapshot().to_value();
        if (request.method == "test.platform") co_return json::value(allow_platform);
        if (request.method == "test.fail") {
            protocol::RpcErrorData data;
            data.code = protocol::RpcErrorCode::not_found;
            data.field = "thing";
            co_return Err(data);
        }
        co_return json::value(request.method);
    }
};

class RecordingLifecycle final : public ports::Lifecycle {
public:
    std::atomic<int> quits{0};
    void request_full_quit() override { ++quits; }
};

// The shell's side of selection clients: counts and hands out the pending task-window intents.
class RecordingShell final : public ports::ShellSessionHooks {
public:
    // Guards the plain fields below, which the gateway's coroutines write while a test reads them;
    // a test should hold it too. No method suspends while holding it.
    std::mutex mutex;
    int joined = 0;
    int left = 0;
    bool last_took_intents = false;
    std::vector<std::string> intents;
    bool task_windows = true;

    net::awaitable<void> selection_client_joined() override {
        std::lock_guard lock(mutex);
        ++joined;
        co_return;
    }
    // The pending ids are taken out before the task_windows check, so with task_windows false they
    // are dropped, not kept for the next client. publish runs with the mutex held and must not
    // call back into this object.
    void take_task_window_intents(const std::function<void(std::string)>& publish) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> taken;
        taken.swap(intents);
        if (!task_windows) return;
        for (auto& id : taken) publish(std::move(id));
    }
    net::awaitable<void> selection_client_left(bool took_intents) override {
        std::lock_guard lock(mutex);
        ++left;
        last_took_intents = took_intents;
        co_return;
    }
};

// Left at its defaults, this gives an ordinary gateway without server mode or extra routes.
struct GatewayOptions {
    // Server mode: admission by the server-mode rules.
    std::shared_ptr<FakeServerMode> server;
    std::shared_ptr<listener::RouteGroup> api;
    std::shared_ptr<listener::RouteGroup> server_routes;
    std::shared_ptr<const listener::HostAllowList> hosts;
    // Port 0 lets the system choose a free port, so tests can run side by side;
    // TestGateway::port() tells which one it was.
    listener::SocketAddress bind = address_of("127.0.0.1", 0);
    std::optional<std::filesystem::path> endpoint_dir;
};

// The gateway under test; stops with its shutdown token when destroyed.
class TestGateway {
public:
    explicit TestGateway(GatewayOptions options = {}) : hub(event_hub::AgentStateTables{}) {
        dispatcher.hub = hub;
        link = ports::LinkService::create({}, MapEnvironment{});
        link_engine = std::make_shared<FakeLinkEngine>();
        link->start(link_engine);
        // The fake server mode gets the same link as the transport, before anything is served.
        if (options.server) options.server->link = link;
        live = std::make_shared<LiveGatewaySettings>();

        auto transport = std::make_shared<GatewayTransportState>();
        transport->identity.role = protocol::PeerRole::agent;
        transport->identity.service_name = "quorvale-agent";
        transport->identity.service_version = "0.6.3";
        transport->identity.protocol_version = 17;
        transport->identity.instance_id = std::string(kTestInstanceId);
        transport->identity.capabilities = {"agent.gateway", "agent.auth"};
        transport->dispatcher = dispatcher.bind();
        transport->live_settings = live;
        transport->link = link;
        transport->shell = shell;
        // Read again on each call under the lock, so set_flags() takes effect while the gateway is
        // running.
        transport->lifecycle_flags = [this] {
            std::lock_guard lock(flags_mutex);
            return flags;
        };

        // One control goes both to the services, as the listener that a port change replaces, and
        // to serve(), which runs it. With two different objects a port change would not reach the
        // running listener.
        control = listener::restart::ListenerControl::create();
        context = std::make_shared<GatewayServices>();
        context->hub = hub;
        context->listener = control;
        context->lifecycle = lifecycle;
        context->live_api = live;
        context->transport = transport;
        // Server mode follows from whether a fake was given, so the flag and the admission rules
        // cannot disagree.
        context->server_mode = options.server != nullptr;

        auto bound = listener::BoundListener::bind(rt.executor(), options.bind);
        if (!bound.ok()) throw std::runtime_error("cannot bind: " + bound.error().message());
        // Read here because the listener is moved into the start values next. With port 0 this is
        // where the real port becomes known.
        address = bound->local_address();
        GatewayStart start{
            .listener = std::move(bound).value(),
            .api = options.api,
            .agent_token = std::string(kTestAgentToken),
            .owner_extra = options.endpoint_dir,
            .context = context,
            .shutdown = shutdown,
            .server = options.server,
            .server_routes = options.server_routes,
            .hosts = options.hosts,
            .listener_control = control,
        };
        owner = async::spawn(rt.executor(), gateway::serve(std::move(start)));
        // The owner serves once its running flag is up.
        if (!eventually([&] { return control->is_running(); })) throw std::runtime_error("listener owner did not start");
    }

    // An exception leaving a destructor would end the whole test program, so it is turned into a
    // test failure. A test that has already called stop() is not joined a second time.
    ~TestGateway() {
        shutdown.cancel();
        try {
            if (!stopped_) (void)stop();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "gateway did not stop: " << e.what();
        }
    }

    // Cancels the shutdown token and returns the owner's result.
    Result<void, Error> stop() {
        shutdown.cancel();
        // Set before the join, so that if the join throws, the destructor does not try it again.
        stopped_ = true;
        // There are two results inside each other: the outer one says whether the task could be
        // joined, the inner one is what serve() returned.
        auto joined = rt.run(owner.join(), 15s);
        if (!joined.ok()) return Err(Error::message(joined.error().display()));
        return std::move(joined).value();
    }

    void set_flags(LifecycleFlags value) {
        std::lock_guard lock(flags_mutex);
        flags = value;
    }

    std::uint16_t port() const { return address.port; }

    // Declared first and so destroyed last, after the owner's handle and everything else that runs
    // on it.
    TestRuntime rt;
    event_hub::EventHub hub;
    ScriptedDispatcher dispatcher;
    std::shared_ptr<ports::LinkService> link;
    std::shared_ptr<FakeLinkEngine> link_engine;
    std::shared_ptr<LiveGatewaySettings> live;
    std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<GatewayServices> context;
    std::shared_ptr<listener::restart::ListenerControl> control;
    async::ShutdownToken shutdown;
    async::JoinHandle<Result<void, Error>> owner;
    listener::SocketAddress address;
    std::mutex flags_mutex;
    LifecycleFlags flags;

private:
    bool stopped_ = false;
};

// Takes any token, so a test can also present a wrong one.
inline Headers bearer_header(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

}  // namespace quorvale::agent::gateway::testing
