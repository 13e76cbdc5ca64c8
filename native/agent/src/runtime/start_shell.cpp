// start_shell.cpp: the shell's adapters over the agent's services.
// Every hub read runs its callback under the hub's lock and copies out; nothing here waits while
// holding it.
#include "runtime/start_shell.hpp"

#include "gateway/dispatch.hpp"
#include "platform/executable.hpp"
#include "update/restart.hpp"
#include "shell/context.hpp"
#include "shell/session_hooks.hpp"
#include "shell/task_windows.hpp"
#include "shell/shell_task.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;
namespace json = boost::json;

namespace {

// Connects the desktop shell to the agent through small adapters and prepares the shell's task.
// `prepare_shell` puts the hub, daemon client, lifecycle and power state into one shared
// `ShellOwned`, builds the shell's context over it and returns hooks, a task window callback and a
// spawn function. Spawning comes later, once the gateway's services exist, and runs `run_shell`,
// which gathers the inputs and awaits the shell. Hub events reach the shell as bare kinds from
// `shell_event_kind`; the details are read separately through `read_state`.
shell::UpdatePhase phase_of(protocol::UpdatePhase phase) {
    switch (phase) {
        case protocol::UpdatePhase::idle: return shell::UpdatePhase::idle;
        case protocol::UpdatePhase::checking: return shell::UpdatePhase::checking;
        case protocol::UpdatePhase::up_to_date: return shell::UpdatePhase::up_to_date;
        case protocol::UpdatePhase::available: return shell::UpdatePhase::available;
        case protocol::UpdatePhase::downloading: return shell::UpdatePhase::downloading;
        case protocol::UpdatePhase::ready: return shell::UpdatePhase::ready;
        case protocol::UpdatePhase::installing: return shell::UpdatePhase::installing;
        case protocol::UpdatePhase::failed: return shell::UpdatePhase::failed;
    }
    // Reached only by a value outside the enumerators. Leaving out a `default` label lets the
    // compiler warn when a new phase has no case.
    return shell::UpdatePhase::idle;
}

// Reduces the hub's receiver to three outcomes: an event with its kind, lagged, or closed.
class HubSubscriptionAdapter final : public shell::HubSubscription {
public:
    explicit HubSubscriptionAdapter(event_hub::EventReceiver receiver) : receiver_(std::move(receiver)) {}
    net::awaitable<shell::HubReceive> recv() override {
        auto next = co_await receiver_.recv();
        if (next.ok()) co_return shell::HubReceive{shell::HubReceive::Kind::event, shell_event_kind(*next.value())};
        // Lag is kept apart from the end of the subscription. Any other receive error falls
        // through and is reported as closed.
        if (next.error().kind == async::ChannelErrc::lagged) co_return shell::HubReceive{shell::HubReceive::Kind::lagged};
        co_return shell::HubReceive{shell::HubReceive::Kind::closed};
    }

private:
    event_hub::EventReceiver receiver_;
};

class ShellHub final : public shell::EventHub {
public:
    explicit ShellHub(event_hub::EventHub hub) : hub_(std::move(hub)) {}

    void read_preferences(const std::function<void(const shell::PreferenceValues&)>& read) override {
        hub_.read_preferences(read);
    }
    void update_shell(
        const std::function<std::optional<protocol::ShellStatusDto>(const protocol::ShellStatusDto&)>& decide) override {
        hub_.update_shell(decide);
    }
    // `guard` is held until `read` returns, and `view` refers into the guarded tables. The
    // callback must copy what it wants to keep.
    void read_state(const std::function<void(const shell::HubState&)>& read) override {
        auto guard = hub_.lock();
        const auto& view = guard.tables().view();
        // A local that is gone when this method returns, so the callback may not keep a reference
        // to it either.
        const shell::UpdatePromptStatus update{.phase = phase_of(view.update.phase),
                                               .has_update = view.update.has_update,
                                               .latest_version = view.update.latest_version};
        // The last two values are counts, not lists: two pending captures and one pending
        // selection arrive as 2 and 1.
        read(shell::HubState{view.preferences.values, view.shell, view.power, update, view.daemon.runtime_stats,
                             view.pending_captures.size(), view.daemon.pending_selections.size()});
    }
    void publish_shell_changed(protocol::ShellStatusDto status) override {
        hub_.publish(protocol::AgentEvent::shell_changed(std::move(status)));
    }
    void publish_capture_tasks_started(std::vector<std::string> task_ids) override {
        hub_.publish(protocol::AgentEvent::capture_tasks_started(std::move(task_ids)));
    }
    // Each call makes a new receiver, owned by the returned adapter.
    std::unique_ptr<shell::HubSubscription> subscribe() override {
        return std::make_unique<HubSubscriptionAdapter>(hub_.subscribe());
    }

private:
    event_hub::EventHub hub_;
};

// Lets the shell call the agent's own RPC methods in process. It shares ownership of the service
// record, so the record lives at least as long as this adapter.
class ShellGateway final : public shell::LocalGateway {
public:
    explicit ShellGateway(std::shared_ptr<const gateway::GatewayServices> services) : services_(std::move(services)) {}
    net::awaitable<Result<json::value, protocol::RpcErrorObject>> dispatch_local(std::string method,
                                                                               json::object params) override {
        // The optional is always filled, so a call without parameters sends an empty object and
        // not an absent value.
        std::optional<json::value> value(json::value(std::move(params)));
        auto outcome = co_await gateway::dispatch_local(*services_, std::move(method), std::move(value));
        if (outcome.ok()) co_return std::move(outcome).value();
        protocol::RpcErrorObject error;
        // Every failure gets this same code and message; what went wrong is found only in `data`.
        error.code = -32000;
        error.message = "agent RPC failed";
        error.data = std::move(outcome).error();
        co_return Err(std::move(error));
    }

private:
    std::shared_ptr<const gateway::GatewayServices> services_;
};

// Gives the shell a narrow view of the lifecycle context, whose flags are shared with the rest of
// the agent.
class ShellLifecycle final : public shell::Lifecycle {
public:
    explicit ShellLifecycle(std::shared_ptr<lifecycle::LifecycleContext> context) : context_(std::move(context)) {}
    void request_full_quit() override { lifecycle::request_full_quit(context_); }
    bool quit_requested() const override { return context_->requested.load(); }
    // Only sets the flag. This call asks for no quit; that takes `request_full_quit`.
    void set_restart_requested() override { context_->restart_requested.store(true); }

private:
    std::shared_ptr<lifecycle::LifecycleContext> context_;
};

// Disarming is the one power operation the shell can reach through this adapter.
class ShellPower final : public shell::PowerState {
public:
    explicit ShellPower(std::shared_ptr<agent::power::PowerState> state) : state_(std::move(state)) {}
    void disarm() override { state_->disarm(); }

private:
    std::shared_ptr<agent::power::PowerState> state_;
};

// Everything the shell task borrows, owned for the task's whole life.
// The in-process gateway is not among them: the context and its hooks come before the gateway's
// record that the gateway runs over, and the task holds that adapter itself.
struct ShellOwned {
    ShellOwned(event_hub::EventHub event_hub, std::shared_ptr<daemon_client::EngineClient> client,
               std::shared_ptr<lifecycle::LifecycleContext> life, std::shared_ptr<agent::power::PowerState> power_state)
        : hub(std::move(event_hub)), daemon(std::move(client)), lifecycle(std::move(life)), power(std::move(power_state)) {}
    ShellHub hub;
    // Must not be null: `prepare_shell` dereferences it for the context, which relies on this
    // owner to keep the client alive.
    std::shared_ptr<daemon_client::EngineClient> daemon;
    ShellLifecycle lifecycle;
    ShellPower power;
};

// Parameters are taken by value so that the coroutine frame owns them until `shell::run` ends; the
// inputs draw on `owned` and `gateway` all that time. `env` is the exception, a plain pointer
// whose target the caller has to keep alive.
net::awaitable<void> run_shell(std::shared_ptr<ShellOwned> owned, ShellGateway gateway,
                               std::shared_ptr<shell::ShellContext> context,
                               std::optional<protocol::TrayUnavailableReason> reason, RuntimeLaunch launch,
                               const Environment* env, async::ShutdownToken shutdown) {
    // Under the tray host the shell takes the host's ends; without one it runs on its own.
    shell::host::ShellHostHandles handles;
    // Moves the host's ends out of `launch`, so they can be used for one run only. The two fields
    // below are set after this move, which would otherwise overwrite them.
    if (launch.host) handles = std::move(*launch.host);
    handles.tray_unavailable_reason = reason;
    handles.started_at_login = launch.autostart;
    shell::ShellTaskInputs inputs{
        .handles = std::move(handles),
        .context = std::move(context),
        .lifecycle = owned->lifecycle,
        .power = owned->power,
        .gateway = gateway,
        .relaunch = update::restart::process_slot(),
        .shutdown = std::move(shutdown),
    };
    inputs.environment = env;
    co_await shell::run(std::move(inputs));
}

}  // namespace

// Frames that hold no agent event, and agent events without a case below, become `other`. A new
// event kind that the shell should react to needs its own case.
shell::HubEventKind shell_event_kind(const protocol::EventFrame& frame) {
    const auto* agent = std::get_if<protocol::AgentEvent>(&frame.event.event);
    if (agent == nullptr) return shell::HubEventKind::other;
    switch (agent->kind()) {
        case protocol::AgentEventKind::daemon: {
            // Picks the payload by the number of the event kind, so the enumerators and the
            // variant's alternatives must stay in the same order. A payload that does not match
            // its kind makes `std::get` throw.
            const auto& daemon = std::get<static_cast<std::size_t>(protocol::AgentEventKind::daemon)>(agent->payload);
            // A new request and a resolved one both alter the set of pending selections, so they
            // share one kind.
            if (std::holds_alternative<protocol::SelectionRequestDto>(daemon.payload) ||
                std::holds_alternative<protocol::DaemonEvent::SelectionResolved>(daemon.payload)) {
                return shell::HubEventKind::selection_changed;
            }
            return shell::HubEventKind::other;
        }
        case protocol::AgentEventKind::pending_captures_changed: return shell::HubEventKind::pending_captures_changed;
        case protocol::AgentEventKind::daemon_snapshot_replaced: return shell::HubEventKind::daemon_snapshot_replaced;
        case protocol::AgentEventKind::daemon_connection_changed: {
            const bool connected =
                std::get<static_cast<std::size_t>(protocol::AgentEventKind::daemon_connection_changed)>(agent->payload);
            // Only a connection coming up has a kind of its own; a lost connection is reported as
            // `other`.
            return connected ? shell::HubEventKind::daemon_connected : shell::HubEventKind::other;
        }
        default: return shell::HubEventKind::other;
    }
}

protocol::TrayUnavailableReason shell_tray_reason(TrayUnavailableReason reason) {
    switch (reason) {
        case TrayUnavailableReason::notBuilt: return protocol::TrayUnavailableReason::not_built;
        case TrayUnavailableReason::noDisplay: return protocol::TrayUnavailableReason::no_display;
        case TrayUnavailableReason::noHost: return protocol::TrayUnavailableReason::no_host;
        case TrayUnavailableReason::initFailed: return protocol::TrayUnavailableReason::init_failed;
    }
    // An unknown value still yields a reason, so the tray is not taken for available.
    return protocol::TrayUnavailableReason::init_failed;
}

// Builds everything but starts nothing; the task runs only once the returned `spawn` is called.
ShellPrepared prepare_shell(const async::Executor& executor, ShellStart start) {
    auto owned = std::make_shared<ShellOwned>(start.hub, start.daemon, start.lifecycle, start.power);
    // Stays empty when the launch names no reason, which tells the shell that the tray is not
    // ruled out.
    std::optional<protocol::TrayUnavailableReason> reason;
    if (start.launch.tray_unavailable) reason = shell_tray_reason(*start.launch.tray_unavailable);
    // The context refers to the adapters; both go with the task. The adapters are let go as soon
    // as the context is: a weak reference (the gateway's desktop-client hooks) keeps the deleter,
    // and with it anything it still held, for as long as that reference lives.
    auto context = std::shared_ptr<shell::ShellContext>(
        new shell::ShellContext(owned->hub, *owned->daemon, async::system_clock(), reason),
        [owned](shell::ShellContext* p) mutable {
            // The context goes first because it refers to the adapters in `owned`. With the
            // reverse order, the last holder would destroy them while the context still pointed at
            // them.
            delete p;
            owned.reset();
        });
    auto hooks = std::make_shared<shell::DesktopClientHooks>(context);
    // The callback holds a weak reference so that it does not keep the context alive after the
    // shell task has ended.
    std::weak_ptr<shell::ShellContext> weak_context = context;
    auto push_task_window = [weak_context](std::string task_id) {
        if (auto live = weak_context.lock()) shell::push_task_window_intent(live, std::move(task_id));
    };
    // Once this function returns, this closure is what keeps the context and the adapters alive
    // until the task starts. It is `mutable` because the call moves them on into the task's frame;
    // a second call would find them empty, hence the rule to spawn once.
    auto spawn = [executor, owned, context, reason, launch = start.launch, env = start.env,
                  shutdown = start.shutdown](std::shared_ptr<const gateway::GatewayServices> gateway) mutable {
        return async::spawn(executor, run_shell(std::move(owned), ShellGateway(std::move(gateway)), std::move(context),
                                                reason, std::move(launch), env, std::move(shutdown)));
    };
    return ShellPrepared{.hooks = std::move(hooks),
                         .push_task_window = std::move(push_task_window),
                         .spawn = std::move(spawn)};
}

}  // namespace quorvale::agent::runtime
