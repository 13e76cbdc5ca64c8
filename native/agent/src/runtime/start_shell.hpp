// start_shell.hpp: the desktop shell task as the start spawns it, with the adapters that give the
// shell its view of the event hub, the daemon client, the in-process gateway and the lifecycle.
// The adapters live as long as the shell task: it owns them through the returned handle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <optional>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "daemon_client/engine_client.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/session.hpp"
#include "lifecycle/lifecycle.hpp"
#include "event_hub/event_hub.hpp"
#include "program/launch.hpp"
#include "power/power.hpp"
#include "shell/agent_port.hpp"

namespace quorvale::agent::runtime {

using program::RuntimeLaunch;
using program::TrayUnavailableReason;

// The hub receive kind a frame stands for, as the shell sorts them.
shell::HubEventKind shell_event_kind(const protocol::EventFrame& frame);

// The reason as the shell and the clients name it.
protocol::TrayUnavailableReason shell_tray_reason(TrayUnavailableReason reason);

struct ShellStart {
    event_hub::EventHub hub;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    std::shared_ptr<lifecycle::LifecycleContext> lifecycle;
    std::shared_ptr<agent::power::PowerState> power;
    RuntimeLaunch launch;
    async::ShutdownToken shutdown;
    const Environment* env = &process_environment();
};

// The shell made ready before the gateway's service record, which holds its hooks, and started
// once that record exists: the shell runs the agent's methods through it.
struct ShellPrepared {
    // What the gateway's sessions of desktop clients change in the shell's shared record.
    std::shared_ptr<ports::ShellSessionHooks> hooks;
    // Queues a task window for a task created outside the desktop UI; does nothing once the
    // shell has ended.
    std::function<void(std::string task_id)> push_task_window;
    // Spawns the shell task over the finished record, once; it ends when the token is cancelled.
    std::function<async::JoinHandle<void>(std::shared_ptr<const gateway::GatewayServices> gateway)> spawn;
};

ShellPrepared prepare_shell(const async::Executor& executor, ShellStart start);

}  // namespace quorvale::agent::runtime
