// cloud_results.hpp: what the operations of the cloud ports answer. Each value comes already in
// JSON form; the gateway maps the failures.
#pragma once

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "ports/cloud_errors.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports {

template <typename T>
using CloudResult = Result<T, CloudError>;
using RpcResult = Result<boost::json::value, protocol::RpcErrorData>;

}  // namespace quorvale::agent::ports
