// frames.hpp: everything a `/rpc` session writes apart from event notifications: JSON-RPC
// replies (one per text message) and close frames, with the gateway's own error replies.
// Only the session's writer (the event pump) touches the socket; these are queued for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "protocol/read_error.hpp"
#include "protocol/rpc.hpp"
#include "protocol/rpc_error.hpp"
#include "event_pump/session_pump.hpp"

namespace quorvale::agent::gateway {

namespace json = boost::json;
namespace net = boost::asio;

// Close codes and the reasons the session sends with them.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseEventGap = 4009;
inline constexpr std::string_view kReasonCredentialRevoked = "credential-revoked";
inline constexpr std::string_view kReasonEventGap = "event-gap";
inline constexpr std::string_view kReasonAgentShutdown = "agent-shutdown";
inline constexpr std::string_view kReasonServiceQuit = "service-quit";
inline constexpr std::string_view kReasonServiceRestart = "service-restart";

inline constexpr std::string_view kAgentRpcFailed = "agent RPC failed";
inline constexpr std::string_view kHelloRejected = "hello rejected";

// GatewayReply: one JSON-RPC reply; no id (written as null) for a frame that did not read.
struct GatewayReply {
    std::optional<protocol::RequestId> id;
    std::variant<json::value, protocol::RpcErrorObject> body;

    bool is_error() const noexcept { return body.index() == 1; }
    const protocol::RpcErrorObject& error() const { return std::get<1>(body); }
    const json::value& result() const { return std::get<0>(body); }
};

GatewayReply success_reply(protocol::RequestId id, json::value result);
// -32700 with the reader's text and position, id null.
GatewayReply parse_error_reply(const protocol::ReadError& error);
// -32000 "hello rejected" with the hello check's error data.
GatewayReply hello_rejected_reply(protocol::RequestId id, protocol::RpcErrorData data);
// -32000 "agent RPC failed" {unavailable, retryable}: the request's lane is full or gone.
GatewayReply lane_refused_reply(protocol::RequestId id);
// -32000 "agent RPC failed" carrying the dispatcher's error data unchanged.
GatewayReply dispatch_error_reply(protocol::RequestId id, protocol::RpcErrorData data);

// Compact JSON: jsonrpc, id, then result or error {code, message[, data]}.
std::string serialize_reply(const GatewayReply& reply);

// Queues `reply` on the session's outgoing channel, waiting for room; false when the writer is gone.
net::awaitable<bool> send_reply(event_pump::OutgoingSender& outgoing, const GatewayReply& reply);
// Queues a close frame, waiting for room; when the writer is gone logs DEBUG
// "gateway peer closed before close frame" {close_code} and returns false.
net::awaitable<bool> send_close(event_pump::OutgoingSender& outgoing, std::uint16_t code, std::string_view reason);

// What the shutdown close reason depends on: the lifecycle flags, and whether a relaunch plan is
// stored with its relaunch flag set (read under the plan's lock by whoever fills this in).
struct LifecycleFlags {
    bool quit_requested = false;
    bool restart_requested = false;
    bool relaunch_planned = false;
};

// "agent-shutdown" without a full quit; "service-restart" for a quit with a restart and a
// relaunch plan; otherwise "service-quit".
std::string_view shutdown_close_reason(const LifecycleFlags& flags) noexcept;

}  // namespace quorvale::agent::gateway
