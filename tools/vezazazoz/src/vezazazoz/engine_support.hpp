// engine_support.hpp: the small readers and builders that the engine's source files share (the
// engine is one class written in several files, one concern each). Not for use outside the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/rpc_error.hpp"

namespace quorvale::vezazazoz {

namespace json = boost::json;

// The most rows a table page gives, whatever the asker's limit.
inline constexpr std::uint32_t kMaxPageSize = 5000;

// {}, the result of a call that answers nothing more.
json::value empty_object();
// The host of a URL in lower case, without user information, port or brackets; empty when none.
std::string host_of(std::string_view url);
// Hosts under the reserved top-level name "invalid" never resolve: the simulated transfer fails.
bool is_unresolvable(std::string_view host);
// Why a transfer of `url` cannot begin: not a URL, a scheme the engine does not fetch (file: among
// them), or a host that does not resolve; nothing when it can.
std::optional<std::string> fetch_refusal(std::string_view url);
// The last path segment of a URL, or empty.
std::string name_from_url(std::string_view url);
// A whole decimal number; none for anything else (signs, blanks, overflow).
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// A message object {"type"} of the engine's own frames.
json::object engine_message(std::string_view type);
// A daemon event {"type", "data"}, before the engine stamps it.
json::value daemon_event(std::string_view type, json::value data);
// The notFound errors naming the task or group asked for.
protocol::RpcErrorObject task_not_found(std::string_view task_id);
protocol::RpcErrorObject group_not_found(std::string_view group_id);
// Downloading or preparing: a task that takes a transfer slot.
bool is_active(std::int32_t task_status);
// Pending or active: a task that the tick moves on.
bool is_moving(std::int32_t task_status);

}  // namespace quorvale::vezazazoz
