// reply.cpp: the reply routines the agent methods share.
// Values built by the record codecs cannot fail to build, so no internal error arises here.
#include "gateway/reply.hpp"

#include "ports/rpc_error.hpp"

namespace quorvale::agent::gateway::rpc_reply {

RpcOutcome from_cloud_result(Result<json::value, ports::CloudError> result) {
    if (!result) return Err(rpc_error::from_cloud(result.error()));
    return std::move(result).value();
}

RpcOutcome ok_from_cloud_result(const Result<void, ports::CloudError>& result) {
    if (!result) return Err(rpc_error::from_cloud(result.error()));
    return ok_result();
}

RpcOutcome ok_or_error(const Result<void, protocol::RpcErrorData>& result) {
    if (!result) return Err(result.error());
    return ok_result();
}

RpcOutcome update_status(const protocol::UpdateStatusDto& status) { return status.to_value(); }

}  // namespace quorvale::agent::gateway::rpc_reply
