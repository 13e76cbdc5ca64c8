// TEMPORARY (removed by the events branch): link placeholders while events, acceptance and the
// roster are written.
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

// Answers each call with a constant: handling an event, storing tasks, parsing a command and
// fetching the roster fail with "not built", accepting dispatches does nothing, and no save
// directory is usable. The context is never touched and no event is published. Both roster
// functions are also defined in roster.cpp, so the two files cannot be linked together.
net::awaitable<RemoteResult<EventOutcome>> handle_event(ContextPtr, json::value, std::uint64_t) {
    co_return Err(protocol_failure("not built"));
}
net::awaitable<RemoteResult<void>> store_remote_tasks(ContextPtr, std::uint64_t, std::vector<protocol::RemoteTaskDto>,
                                                      bool) {
    co_return Err(protocol_failure("not built"));
}
RemoteResult<RemoteCommand> parse_command_event(const json::value&) { return Err(protocol_failure("not built")); }
net::awaitable<void> accept_pending_dispatches(ContextPtr, std::uint64_t) { co_return; }
std::optional<std::string> usable_save_dir(std::string_view) { return std::nullopt; }
net::awaitable<Result<void, CloudError>> fetch_device_roster(ContextPtr, std::uint64_t) {
    co_return Err(cloud::invalid_response("not built"));
}
net::awaitable<bool> refresh_device_roster(ContextPtr, std::uint64_t, const bool&) { co_return false; }

}  // namespace quorvale::agent::remote
