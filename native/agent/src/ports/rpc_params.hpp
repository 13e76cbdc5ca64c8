// rpc_params.hpp: reading single members out of a method's params where no params record exists.
// A refusal names the member in `field`; nothing is logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports::rpc_params {

namespace json = boost::json;

// The text of member `name`: the params must be an object whose member is a non-empty string.
// Anything else is {invalidArgument, field: name}.
[[nodiscard]] Result<std::string, protocol::RpcErrorData> require_string(const std::optional<json::value>& params,
                                                                         std::string_view name);
[[nodiscard]] Result<std::string, protocol::RpcErrorData> require_string(const json::value& params,
                                                                         std::string_view name);

// {invalidArgument, retryable false, field: name}.
protocol::RpcErrorData invalid_member(std::string_view name);

}  // namespace quorvale::agent::ports::rpc_params
