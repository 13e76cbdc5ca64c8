// TEMPORARY (removed by the tasks branch): link placeholders while bindings, reports, removal,
// the list, commands and the methods are written.
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

net::awaitable<RemoteResult<std::optional<std::string>>> bound_local_task(ContextPtr, std::uint64_t, std::string) {
    co_return Err(protocol_failure("not built"));
}
net::awaitable<void> rebuild_bindings(ContextPtr, std::uint64_t) { co_return; }
net::awaitable<void> remove_binding(ContextPtr, std::uint64_t, std::string) { co_return; }
net::awaitable<Result<json::value, protocol::RpcErrorData>> run_daemon_command(ContextPtr, std::uint64_t, std::string,
                                                                               std::string, bool) {
    co_return Err(protocol::RpcErrorData{});
}
std::optional<std::vector<protocol::TaskDto>> daemon_tasks(const event_hub::EventHub&) { return std::nullopt; }
int match_score(const protocol::RemoteTaskDto&, const protocol::TaskDto&) { return 0; }
net::awaitable<RemoteResult<void>> report_status(ContextPtr, std::uint64_t, std::string, protocol::RemoteTaskStatus,
                                                 std::optional<std::string>, std::optional<protocol::TaskDto>) {
    co_return Err(protocol_failure("not built"));
}
net::awaitable<void> resolve_status_conflict(ContextPtr, std::uint64_t, std::string) { co_return; }
net::awaitable<void> remove_local_task(ContextPtr, std::uint64_t, std::string) { co_return; }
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
