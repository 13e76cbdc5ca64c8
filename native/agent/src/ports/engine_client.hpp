// engine_client.hpp: what the gateway's methods and the subsystems ask of the engine client: one
// JSON-RPC call, whether the link is up, and the engine's HTTP service (the blob uploads).
// Implemented once over the daemon client (ports/daemon_client_engine) and by a fake in tests; never blocks.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

class EngineClient {
public:
    virtual ~EngineClient() = default;

    // Sends `method` (with its "daemon." prefix) and `params` exactly as given (absent stays
    // absent). The daemon's error data when its error carries some; {code internal} when it
    // carries none or the reply is unreadable; {code unavailable, retryable true} at once while the
    // link is down. The daemon's message texts are never passed on.
    virtual net::awaitable<Result<json::value, protocol::RpcErrorData>> call(std::string method,
                                                                             std::optional<json::value> params) = 0;

    // Whether a handshaken link to the daemon is up now.
    virtual bool is_linked() const = 0;

    // The daemon's HTTP service (the blob store); holds no pair while no link is established.
    virtual daemon_client::DaemonHttpEndpoint http_endpoint() const = 0;
};

}  // namespace quorvale::agent::ports
