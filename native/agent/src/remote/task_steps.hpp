// task_steps.hpp: the steps of bindings, reports and local removal that the list refresh, the
// commands and the gateway's methods call, gathered in one record so that tests can put fakes in
// their place; the agent always uses real_task_steps().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/operations.hpp"

namespace quorvale::agent::remote {

struct TaskSteps {
    std::function<net::awaitable<RemoteResult<std::optional<std::string>>>(ContextPtr, std::uint64_t, std::string)>
        bound_local_task;
    std::function<net::awaitable<void>(ContextPtr, std::uint64_t)> rebuild_bindings;
    std::function<net::awaitable<void>(ContextPtr, std::uint64_t, std::string)> remove_binding;
    std::function<net::awaitable<Result<json::value, protocol::RpcErrorData>>(ContextPtr, std::uint64_t, std::string,
                                                                              std::string, bool)>
        run_daemon_command;
    std::function<net::awaitable<RemoteResult<void>>(ContextPtr, std::uint64_t, std::string, protocol::RemoteTaskStatus,
                                                     std::optional<std::string>, std::optional<protocol::TaskDto>)>
        report_status;
    std::function<net::awaitable<void>(ContextPtr, std::uint64_t, std::string)> remove_local_task;
};

// The operations of operations.hpp.
const TaskSteps& real_task_steps();

// The list, the commands and the methods over the given steps.
net::awaitable<RemoteResult<std::vector<protocol::RemoteTaskDto>>> refresh_remote_tasks_with(TaskSteps steps,
                                                                                             ContextPtr context,
                                                                                             std::uint64_t generation);
net::awaitable<RemoteResult<void>> apply_local_command_with(TaskSteps steps, ContextPtr context,
                                                            std::uint64_t generation, RemoteCommand command,
                                                            bool record_id);
std::shared_ptr<ports::RemoteTasks> make_gateway_remote_with(TaskSteps steps, ContextPtr context);

// The cloud's list answer: the array under "tasks", else under "value"; elements that do not read
// are skipped with a warning. An answer without such an array is an error: it must never count as
// an empty list, which would end every remote download this device carries.
RemoteResult<std::vector<protocol::RemoteTaskDto>> read_task_list(const json::value& answer);

// Whether `dir` (trimmed) is absolute on the device `to_device` of the published roster; an
// unknown device or one without a path style accepts anything. Fails with the saveDir refusal.
RemoteResult<void> check_target_save_dir(const event_hub::EventHub& hub, const std::string& to_device,
                                         const std::string& dir);

}  // namespace quorvale::agent::remote
