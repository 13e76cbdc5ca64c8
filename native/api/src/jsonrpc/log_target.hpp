// log_target.hpp: the log target of the JSON-RPC machinery and the aria2 methods.
#pragma once

#include "base/log.hpp"

namespace quorvale::api::jsonrpc {

inline constexpr log::Logger kJsonRpcLog("quorvale_api::jsonrpc");

}  // namespace quorvale::api::jsonrpc
