// TEMPORARY (removed by the task-list branch): link placeholders while the list, commands and
// the gateway methods are written.
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

net::awaitable<std::vector<protocol::RemoteTaskDto>> snapshot_remote_tasks(ContextPtr) { co_return std::vector<protocol::RemoteTaskDto>(); }
net::awaitable<std::string> own_device_id(ContextPtr) { co_return std::string(); }
void drop_remote_task(std::vector<protocol::RemoteTaskDto>&, std::string_view) {}
net::awaitable<RemoteResult<std::vector<protocol::RemoteTaskDto>>> refresh_remote_tasks(ContextPtr, std::uint64_t) {
    co_return Err(protocol_failure("not built"));
}
net::awaitable<RemoteResult<void>> apply_local_command(ContextPtr, std::uint64_t, RemoteCommand, bool) {
    co_return Err(protocol_failure("not built"));
}
std::shared_ptr<gateway::services::RemoteTasks> make_gateway_remote(ContextPtr) { return nullptr; }

}  // namespace quorvale::agent::remote
