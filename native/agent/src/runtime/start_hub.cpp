// start_hub.cpp: the hub's first tables and its projection task.
#include "runtime/start_hub.hpp"

#include <utility>

#include "async/dedicated.hpp"
#include "program/version.hpp"
#include "device_link/device_link.hpp"
#include "runtime/start_shell.hpp"

namespace quorvale::agent::runtime {

namespace {

protocol::ShellStatusDto initial_shell(const program::RuntimeLaunch& launch, const state::AgentState& agent_state) {
    protocol::ShellStatusDto shell;
    // `tray_unavailable` holds the reason when there is no tray, so an empty optional means that
    // the tray works.
    if (!launch.tray_unavailable) {
        shell.tray_available = true;
        auto it = agent_state.preferences.values.find("close_to_tray");
        // Only a stored boolean false makes this false: a missing preference, or one of another
        // type such as the string "no", counts as true.
        shell.resident = it == agent_state.preferences.values.end() || !it->second.is_bool() || it->second.as_bool();
        return shell;
    }
    shell.tray_available = false;
    shell.tray_unavailable_reason = shell_tray_reason(*launch.tray_unavailable);
    // Without a tray the close preference is not consulted; the reason alone decides, and
    // `notBuilt` is the one reason that leaves the shell resident.
    shell.resident = *launch.tray_unavailable == program::TrayUnavailableReason::notBuilt;
    return shell;
}

}  // namespace

event_hub::AgentStateTables initial_tables(const state::AgentState& agent_state, const program::RuntimeLaunch& launch,
                                           protocol::UpdateStatusDto update) {
    protocol::AgentSnapshot snapshot;
    // Only the `session` part of the credentials enters the snapshot; without credentials that
    // member keeps its default.
    if (agent_state.credentials) snapshot.session = agent_state.credentials->session;
    snapshot.sync = agent_state.sync;
    snapshot.preferences = agent_state.preferences;
    snapshot.gateway = agent_state.gateway;
    snapshot.linked_devices = device_link::linked_devices_of(agent_state.linked_devices);
    snapshot.remote_tasks = agent_state.remote_tasks;
    snapshot.cloud_notify.reporting = agent_state.cloud_notify.reporting;
    snapshot.cloud_notify.include_url = agent_state.cloud_notify.include_url;
    snapshot.cloud_notify.include_save_dir = agent_state.cloud_notify.include_save_dir;
    snapshot.shell = initial_shell(launch, agent_state);
    snapshot.update = std::move(update);
    return event_hub::AgentStateTables(std::move(snapshot));
}

std::shared_ptr<std::optional<protocol::RpcErrorData>> start_projection(const async::Executor& executor,
                                                                        ProjectionStart start, ShutdownTasks& tasks) {
    // The hook below and the caller share this object. The pointer returned is never null; an
    // empty optional inside it means that no fatal error was recorded.
    auto fatal_link = std::make_shared<std::optional<protocol::RpcErrorData>>();
    // Without link events no task is spawned and neither hook exists, so the result stays empty
    // for the whole run.
    if (!start.link_events) return fatal_link;
    // The fatal hook writes a plain optional with no lock, from the projection's thread, which is
    // why a reader has to wait until that task is joined. The lost hook holds its own reference to
    // `power`, which must not be null when the link drops.
    event_hub::LinkEndHooks link_hooks{
        .lost = [power = start.power] { power->link_lost(); },
        .fatal = [fatal_link](const protocol::RpcErrorData& error) { *fatal_link = error; }};
    // Beside the engine link, on its thread: a projection that waited behind the sessions would
    // fill the link's queue and stop its reads as surely as a slow link.
    tasks.background.emplace_back(
        "daemon event projection",
        async::spawn(async::dedicated_executor(executor), event_hub::daemon_event_projection(
                                   std::move(*start.link_events), start.hub, std::move(start.sound),
                                   event_hub::CloudNotifyIntake(std::move(start.notices)), start.shutdown,
                                   std::move(link_hooks))));
    return fatal_link;
}

}  // namespace quorvale::agent::runtime
