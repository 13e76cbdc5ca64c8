// reply.hpp: the reply routines the agent methods share when they turn an outcome into the
// method's answer: cloud results, the self-update status, and the acknowledgement of void results.
// Error data passes through unchanged; cloud failures are mapped by rpc_error::from_cloud.
#pragma once

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "gateway/dispatch.hpp"
#include "ports/cloud_errors.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::agent::gateway::rpc_reply {

// A cloud call's value as the result; its failure through rpc_error::from_cloud.
RpcOutcome from_cloud_result(Result<json::value, ports::CloudError> result);
// {"ok": true} for a cloud call that succeeded without a value.
RpcOutcome ok_from_cloud_result(const Result<void, ports::CloudError>& result);
// {"ok": true}, or the error data unchanged.
RpcOutcome ok_or_error(const Result<void, protocol::RpcErrorData>& result);

// The update status in its value form (all 17 members).
RpcOutcome update_status(const protocol::UpdateStatusDto& status);

}  // namespace quorvale::agent::gateway::rpc_reply
