// link_reply.hpp: the reply of the device-link methods that answer {"ok": true} on success:
// a failure is logged once and answered with the link error's structured data for the method's
// reply mode.
#pragma once

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "link/errors.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::device_link::link_reply {

// 0: pairing (approve); 1: one peer (remove); any other value: plain (discovery, stop pairing).
enum class ReplyMode : int { pairing = 0, peer = 1, plain = 2 };

ReplyMode mode_of(int mode);

protocol::RpcErrorData error_data(const ::quorvale::link::LinkServiceError& error, ReplyMode mode);

// {"ok": true}, or WARN "agent.link request failed" {error} and the error's data.
Result<boost::json::value, protocol::RpcErrorData> request_failed_reply(
    const Result<void, ::quorvale::link::LinkServiceError>& outcome, ReplyMode mode);

}  // namespace quorvale::agent::device_link::link_reply
