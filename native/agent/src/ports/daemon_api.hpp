// daemon_api.hpp: what the gateway's methods use of the daemon client: one JSON-RPC call and the
// daemon's HTTP service (the blob uploads).
// Implemented over the daemon client by the agent's start and by fakes in tests; never blocks.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

class DaemonApi {
public:
    virtual ~DaemonApi() = default;

    // Sends `method` (with its "daemon." prefix) and `params` exactly as given (absent stays
    // absent). The daemon's error data when its error carries some; {code internal} when it
    // carries none or the reply is unreadable; {code unavailable, retryable true} at once while the
    // link is down. The daemon's message texts are never passed on.
    virtual net::awaitable<Result<json::value, protocol::RpcErrorData>> call(std::string method,
                                                                             std::optional<json::value> params) = 0;

    // The daemon's HTTP service (the blob store); holds no pair while no link is established.
    virtual daemon_client::DaemonHttpEndpoint http_endpoint() const = 0;
};

}  // namespace quorvale::agent::ports
