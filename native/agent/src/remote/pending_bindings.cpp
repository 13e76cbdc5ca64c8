// TEMPORARY (removed by the bindings branch): link placeholders while bindings, status reports
// and the removal of local tasks are written.
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

// Gives every operation here a fixed answer, whatever its arguments: awaitables that carry a
// result complete with an error, so callers take their failure path, and the void ones finish
// without touching the context. daemon_tasks answers nullopt, which a caller can tell from an
// empty list, and match_score answers 0. Nothing is read, stored or sent. report_status and
// resolve_status_conflict have the same signatures as in reports.cpp, so only one of the two files
// can be linked.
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

}  // namespace quorvale::agent::remote
