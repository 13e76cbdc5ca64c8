// operations.hpp: the remote-task operations the service, the event handling and the gateway's
// methods call on one another. Every operation takes the context and the session generation its
// caller captured (see context.hpp) and passes the session guard with it before it changes state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/shutdown_token.hpp"
#include "cloud/event_stream.hpp"
#include "ports/remote_tasks.hpp"
#include "protocol/cloud_records.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/remote_task.hpp"
#include "protocol/task.hpp"
#include "remote/context.hpp"
#include "state/agent_state.hpp"

namespace quorvale::agent::remote {

// ---- the service (service.cpp, stream_reader.cpp, session_loop.cpp) ----

// Keeps the remote event stream of the signed-in account open until `shutdown`.
net::awaitable<void> run_service(ContextPtr context, async::ShutdownToken shutdown);

// Publishes cloudConnectionChanged unless the hub already holds the same record.
void publish_cloud_connection(event_hub::EventHub& hub, protocol::CloudConnectionState state,
                              const RemoteError* error = nullptr);

// ---- events, acceptance and the device roster (events.cpp, accept.cpp, roster.cpp) ----

// One event of the stream (any JSON value); the caller awaits it before the next.
net::awaitable<RemoteResult<EventOutcome>> handle_event(ContextPtr context, cloud::StreamEvent event,
                                                        std::uint64_t generation);

// Replaces remoteTasks and publishes remoteTasksChanged under the guard; persists when asked.
net::awaitable<RemoteResult<void>> store_remote_tasks(ContextPtr context, std::uint64_t generation,
                                                      std::vector<protocol::RemoteTaskDto> tasks, bool persist);

// A command as both ways deliver it.
struct RemoteCommand {
    std::string task_id;
    std::string command_id;
    protocol::RemoteCommandAction action = protocol::RemoteCommandAction::pause;
    bool delete_files = false;
};
RemoteResult<RemoteCommand> parse_command_event(const json::value& event);

// Creates the local download of every task dispatched here that is pending and unbound.
net::awaitable<void> accept_pending_dispatches(ContextPtr context, std::uint64_t generation);

// The trimmed directory when a dispatched save directory may be used on this device.
std::optional<std::string> usable_save_dir(std::string_view text);

net::awaitable<Result<void, CloudError>> fetch_device_roster(ContextPtr context, std::uint64_t generation);
// True when the roster was published; `mark_connected` is read once the fetch succeeded.
net::awaitable<bool> refresh_device_roster(ContextPtr context, std::uint64_t generation, const bool& mark_connected);

// ---- bindings, reports, removal, the list, commands, the methods (bindings.cpp, reports.cpp,
// ---- local_removal.cpp, task_list.cpp, commands.cpp, methods.cpp) ----

net::awaitable<RemoteResult<std::optional<std::string>>> bound_local_task(ContextPtr context, std::uint64_t generation,
                                                                          std::string remote_id);
net::awaitable<void> rebuild_bindings(ContextPtr context, std::uint64_t generation);
net::awaitable<void> remove_binding(ContextPtr context, std::uint64_t generation, std::string remote_id);
net::awaitable<Result<json::value, protocol::RpcErrorData>> run_daemon_command(ContextPtr context,
                                                                               std::uint64_t generation,
                                                                               std::string method,
                                                                               std::string local_id, bool delete_files);
// The daemon's task list as the hub mirrors it; nothing while the daemon is not connected.
std::optional<std::vector<protocol::TaskDto>> daemon_tasks(const event_hub::EventHub& hub);
// 12, 14 or 16 when `local` may carry `remote`; 0 otherwise.
int match_score(const protocol::RemoteTaskDto& remote, const protocol::TaskDto& local);

net::awaitable<RemoteResult<void>> report_status(ContextPtr context, std::uint64_t generation, std::string remote_id,
                                                 protocol::RemoteTaskStatus status, std::optional<std::string> error,
                                                 std::optional<protocol::TaskDto> local);
net::awaitable<void> resolve_status_conflict(ContextPtr context, std::uint64_t generation, std::string remote_id);
net::awaitable<void> remove_local_task(ContextPtr context, std::uint64_t generation, std::string remote_id);

net::awaitable<std::vector<protocol::RemoteTaskDto>> snapshot_remote_tasks(ContextPtr context);
net::awaitable<std::string> own_device_id(ContextPtr context);
void drop_remote_task(std::vector<protocol::RemoteTaskDto>& tasks, std::string_view id);

// The most remote tasks the agent keeps, stores and sends to its clients, and the most bytes of
// text they may hold together: an account may have any number, and every change of the list goes
// to every client whole. Within the bound, tasks bound to a local download come first, then those
// dispatched to this device and not finished, then the others sent to or from it, then the rest,
// each in list order; the kept tasks keep their order. Returns the dispatches to this device
// still pending that did not fit: acceptance reads the kept list, so they are refused instead.
inline constexpr std::size_t kKeptRemoteTasks = 1000;
inline constexpr std::size_t kKeptRemoteTaskBytes = 1024 * 1024;
std::vector<protocol::RemoteTaskDto> bound_remote_tasks(std::vector<protocol::RemoteTaskDto>& tasks,
                                                        const state::AgentState& state);
// Tells the cloud that each of `tasks`, dispatched here past the list's bound and not bound to a
// local download, failed, with the reason: a dispatch is never left pending for ever.
net::awaitable<void> refuse_dispatches_past_bound(ContextPtr context, std::uint64_t generation,
                                                  std::vector<protocol::RemoteTaskDto> tasks);
net::awaitable<RemoteResult<std::vector<protocol::RemoteTaskDto>>> refresh_remote_tasks(ContextPtr context,
                                                                                        std::uint64_t generation);

// Applies a command to the bound local task. `record_id` false leaves recording the command id
// to the caller (a gateway cancel or delete records it once the cloud accepted the command).
net::awaitable<RemoteResult<void>> apply_local_command(ContextPtr context, std::uint64_t generation,
                                                       RemoteCommand command, bool record_id = true);

// agent.remote.list, agent.remote.dispatch, agent.remote.command and the reconnect wake-up.
std::shared_ptr<ports::RemoteTasks> make_gateway_remote(ContextPtr context);

}  // namespace quorvale::agent::remote
