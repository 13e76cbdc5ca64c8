// frames.cpp: the replies and close frames of a `/rpc` session.
// Replies are written member by member so their order is fixed whatever the JSON library does.
#include "gateway/frames.hpp"

#include "base/log.hpp"
#include "protocol/json_writer.hpp"
#include "gateway/log_target.hpp"

namespace quorvale::agent::gateway {

namespace {

// Builds the JSON-RPC replies of a session, turns them into text and queues them, along with close
// frames, on the outgoing channel. Failures other than parse errors share one domain code and are
// told apart by message and data. A reply stays a GatewayReply until send_reply serializes it, and
// both senders wait for the channel and report whether it took the message.
protocol::RpcErrorObject domain_error(std::string_view message, std::optional<protocol::RpcErrorData> data) {
    protocol::RpcErrorObject error;
    error.code = protocol::kDomainErrorCode;
    error.message = std::string(message);
    error.data = std::move(data);
    return error;
}

}  // namespace

// A null result still counts as success, because is_error looks at which alternative the variant
// holds, not at the value.
GatewayReply success_reply(protocol::RequestId id, json::value result) {
    return GatewayReply{std::move(id), std::move(result)};
}

GatewayReply parse_error_reply(const protocol::ReadError& error) {
    protocol::RpcErrorObject object;
    object.code = protocol::kParseErrorCode;
    object.message = error.display();
    return GatewayReply{std::nullopt, std::move(object)};
}

GatewayReply hello_rejected_reply(protocol::RequestId id, protocol::RpcErrorData data) {
    return GatewayReply{std::move(id), domain_error(kHelloRejected, std::move(data))};
}

// The code and retryable flag match service_unavailable, so a client may try again in both cases.
GatewayReply lane_refused_reply(protocol::RequestId id) {
    protocol::RpcErrorData data;
    data.code = protocol::RpcErrorCode::unavailable;
    data.retryable = true;
    return GatewayReply{std::move(id), domain_error(kAgentRpcFailed, std::move(data))};
}

GatewayReply dispatch_error_reply(protocol::RequestId id, protocol::RpcErrorData data) {
    return GatewayReply{std::move(id), domain_error(kAgentRpcFailed, std::move(data))};
}

std::string serialize_reply(const GatewayReply& reply) {
    std::string out;
    out.reserve(128);
    out.push_back('{');
    protocol::json_writer::field_name(out, "jsonrpc");
    protocol::json_writer::string(out, protocol::kJsonRpcVersion);
    protocol::json_writer::field_name(out, "id");
    if (reply.id) {
        reply.id->write_json(out);
    } else {
        protocol::json_writer::null(out);
    }
    // The test must come first: error() and result() use std::get, which throws when the variant
    // holds the other alternative.
    if (reply.is_error()) {
        protocol::json_writer::field_name(out, "error");
        reply.error().write_json(out);
    } else {
        protocol::json_writer::field_name(out, "result");
        protocol::json_writer::value(out, reply.result());
    }
    out.push_back('}');
    return out;
}

// Both arguments are references that the coroutine does not copy, so they must stay alive until it
// has finished.
net::awaitable<bool> send_reply(event_pump::OutgoingSender& outgoing, const GatewayReply& reply) {
    // A named value: g++ 12 destroys an aggregate temporary handed straight to a coroutine twice.
    event_pump::OutgoingMessage message = event_pump::OutgoingMessage::text(serialize_reply(reply));
    auto sent = co_await outgoing.send(std::move(message));
    co_return sent.ok();
}

net::awaitable<bool> send_close(event_pump::OutgoingSender& outgoing, std::uint16_t code, std::string_view reason) {
    event_pump::OutgoingMessage message = event_pump::OutgoingMessage::close(code, std::string(reason));
    auto sent = co_await outgoing.send(std::move(message));
    // Success means only that the channel took the frame, not that the peer received it.
    if (!sent.ok()) {
        kLog.debug("gateway peer closed before close frame", {{"close_code", code}});
        co_return false;
    }
    co_return true;
}

// A restart flag without a quit request is ignored and gives agent-shutdown. Quit and restart
// without a planned relaunch give service-quit, so clients are not told of a restart that has no
// plan.
std::string_view shutdown_close_reason(const LifecycleFlags& flags) noexcept {
    if (!flags.quit_requested) return kReasonAgentShutdown;
    if (!flags.restart_requested) return kReasonServiceQuit;
    return flags.relaunch_planned ? kReasonServiceRestart : kReasonServiceQuit;
}

}  // namespace quorvale::agent::gateway
