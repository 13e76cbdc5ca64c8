// sync_service.hpp: what the gateway uses of settings sync.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "ports/cloud_results.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::gateway {
struct GatewayCallContext;
}

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// Settings sync; failures come already through the sync service's own mapping.
class SyncService {
public:
    virtual ~SyncService() = default;
    virtual net::awaitable<RpcResult> status() = 0;
    virtual net::awaitable<Result<void, protocol::RpcErrorData>> set_enabled(bool enabled) = 0;
    virtual net::awaitable<Result<void, protocol::RpcErrorData>> sync_now() = 0;
    virtual net::awaitable<RpcResult> set_local_only(protocol::SyncLocalOnlyParams params) = 0;
    // The body of agent.preferences.patch with the params as they came.
    virtual net::awaitable<RpcResult> preferences_patch(std::optional<json::value> params,
                                                        const gateway::GatewayCallContext& context) = 0;
};

}  // namespace quorvale::agent::ports
