// rpc_error.hpp: the one place where failures of the layers below the gateway's handlers become
// the structured error data clients receive (platform, cloud, remote tasks, listener changes,
// internal failures), shared by the gateway and the subsystems that answer its methods.
// The failures' texts go to the log only, never into the reply.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ports/cloud_errors.hpp"
#include "ports/listener_control.hpp"
#include "platform/platform_error.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports::rpc_error {

// The conversions log under the gateway's target, whichever layer calls them: the replies they
// shape are the gateway's, and log filters name it.
inline constexpr log::Logger kLog("quorvale_agent::gateway");

// The answer to a refused or unknown method: {code unsupported, retryable false}.
protocol::RpcErrorData unsupported();

// Logs ERROR "agent RPC internal error" {context, error} under quorvale_agent::gateway and
// answers {code internal, retryable false}. For failures the client cannot correct.
protocol::RpcErrorData internal(std::string_view context, std::string_view error_text);
protocol::RpcErrorData internal_from(std::string_view context, const Error& error);
protocol::RpcErrorData internal_message(std::string_view context, std::string error_text);
// A blocking task that did not complete (it panicked or was cancelled): `failure` is why.
protocol::RpcErrorData from_join(std::string_view context, std::string_view failure);

// action and integration failures: internal (logged as internal with "platform action");
// unsupported: unsupported; path not found: notFound (DEBUG "platform target is missing");
// unknown URL scheme: invalidArgument with field "scheme".
protocol::RpcErrorData from_platform(const platform::PlatformError& error);

// DEBUG "VodaVuroz request failed" {status, code, message}; then by the error's reason, its HTTP
// status, its code text and its retryable flag.
protocol::RpcErrorData from_cloud(const CloudError& error);

protocol::RpcErrorData from_remote(const RemoteTaskError& error);

// ERROR "gateway listener replacement failed" {error} under quorvale_agent::gateway::restart;
// {conflict, gatewayPortInUse} for a bind failure "address in use", else {internal, gatewayRestartFailed}.
protocol::RpcErrorData from_listener_change(const GatewayRestartError& error);

}  // namespace quorvale::agent::ports::rpc_error
