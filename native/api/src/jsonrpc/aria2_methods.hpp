// aria2_methods.hpp: the aria2 method table: every aria2 call answered from the agent's tasks
// through the API host, with aria2's method names, results and failure texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "jsonrpc/call.hpp"
#include "protocol/create_task.hpp"
#include "protocol/task.hpp"
#include "server/host.hpp"

namespace quorvale::api::aria2 {

namespace json = boost::json;
namespace net = boost::asio;

// One complete reply object (success or failure); never fails outward.
net::awaitable<json::value> dispatch(jsonrpc::RpcCall call);

std::span<const std::string_view> method_names() noexcept;
std::span<const std::string_view> notification_names() noexcept;

// ---- Steps shared with the status and listing methods ----

// The text of parameter 0, or the failure reply.
Result<std::string, json::value> gid_param(const jsonrpc::RpcCall& call);
// The one task the GID names (1 to 32 hexadecimal digits, hyphens and letter case ignored), or a
// failure message.
Result<protocol::TaskDto, std::string> resolve_gid(const std::vector<protocol::TaskDto>& tasks, std::string_view gid);
net::awaitable<Result<protocol::TaskDto, std::string>> resolve_gid(LocalApiHost& host, std::string_view gid);
json::value ok_reply(const json::value& id, const Result<void, ApiHostError>& outcome);
json::value gid_reply(const json::value& id, const std::string& gid, const Result<void, ApiHostError>& outcome);
json::value text_array(std::span<const std::string_view> names);
// Code 1 with `message`, the call's id.
json::value failure(const jsonrpc::RpcCall& call, std::string_view message);

// The task-creation request of aria2.addUri (torrent absent) or aria2.addTorrent, or the failure
// message. Without an API token a client must not choose where files go: a per-task directory, or
// an output name that is a path, is refused as changing the global directory is.
Result<protocol::CreateTaskRequest, std::string> creation_request(const jsonrpc::RpcCall& call, bool torrent);

// ---- The status and listing methods ----
net::awaitable<json::value> tell_status(jsonrpc::RpcCall call);
net::awaitable<json::value> task_record_method(jsonrpc::RpcCall call);
net::awaitable<json::value> tell_active(jsonrpc::RpcCall call);
net::awaitable<json::value> tell_listing(jsonrpc::RpcCall call, bool stopped);
net::awaitable<json::value> global_stat(jsonrpc::RpcCall call);
net::awaitable<json::value> purge_download_result(jsonrpc::RpcCall call);
net::awaitable<json::value> remove_download_result(jsonrpc::RpcCall call);

// The window of a waiting or stopped listing over `count` entries: positions in reply order.
std::vector<std::size_t> listing_window(std::size_t count, std::int64_t offset, std::int64_t num);

}  // namespace quorvale::api::aria2
