// link_reply.cpp: the reply of the device-link methods from their outcome.
#include "device_link/link_reply.hpp"

#include <boost/json/object.hpp>

#include "listener/log_target.hpp"

namespace quorvale::agent::device_link::link_reply {

// Turns a link outcome into the gateway's reply: success becomes a fixed object, while a failure
// is logged and then mapped to RPC error data in the context its mode selects. Numbers other than
// 0 and 1, negative ones included, fall to plain instead of being rejected.
ReplyMode mode_of(int mode) {
    if (mode == 0) return ReplyMode::pairing;
    if (mode == 1) return ReplyMode::peer;
    return ReplyMode::plain;
}

protocol::RpcErrorData error_data(const ::quorvale::link::LinkServiceError& error, ReplyMode mode) {
    using ::quorvale::link::LinkRpcContext;
    switch (mode) {
        case ReplyMode::pairing: return ::quorvale::link::to_rpc_data(error, LinkRpcContext::pairing);
        case ReplyMode::peer: return ::quorvale::link::to_rpc_data(error, LinkRpcContext::peer);
        case ReplyMode::plain: break;
    }
    // Plain is returned after the switch, so a ReplyMode holding a number outside its enumerators
    // still gets error data.
    return ::quorvale::link::to_rpc_data(error, LinkRpcContext::plain);
}

Result<boost::json::value, protocol::RpcErrorData> request_failed_reply(
    const Result<void, ::quorvale::link::LinkServiceError>& outcome, ReplyMode mode) {
    if (outcome.ok()) return boost::json::value(boost::json::object{{"ok", true}});
    // Under the gateway's target, beside the call it answers.
    listener::kLog.warn("agent.link request failed", {{"error", outcome.error().display()}});
    return Err(error_data(outcome.error(), mode));
}

}  // namespace quorvale::agent::device_link::link_reply
