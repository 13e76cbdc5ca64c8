// update_service.hpp: the self-update operations behind agent.update.*.
// Failures arrive already converted by the update service's own error mapping.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

class UpdateService {
public:
    virtual ~UpdateService() = default;

    // Without a channel the service takes the one of the settings; an unknown channel is
    // invalidArgument with field "channel".
    virtual net::awaitable<Result<json::value, protocol::RpcErrorData>> check(protocol::UpdateCheckParams params) = 0;
    virtual net::awaitable<Result<protocol::UpdateStatusDto, protocol::RpcErrorData>> download() = 0;
    virtual net::awaitable<Result<protocol::UpdateStatusDto, protocol::RpcErrorData>> install() = 0;
    // Cancels a running download; the status afterwards.
    virtual net::awaitable<protocol::UpdateStatusDto> cancel() = 0;
};

}  // namespace quorvale::agent::ports
