// daemon_api.hpp: what the gateway's methods use of the daemon client: one JSON-RPC call, the
// daemon's HTTP endpoint and a POST to it (the blob uploads).
// Implemented over the daemon client by the agent's start and by fakes in tests; never blocks.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::gateway::services {

namespace json = boost::json;
namespace net = boost::asio;

// The daemon's HTTP base URL (the link URL with ws mapped to http) and the HTTP credential the
// link's challenge-response derived. Exists only while a link is established.
struct DaemonHttpEndpoint {
    std::string base_url;
    std::string credential;
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

class DaemonApi {
public:
    virtual ~DaemonApi() = default;

    // Sends `method` (with its "daemon." prefix) and `params` exactly as given (absent stays
    // absent). The daemon's error data when its error carries some; {code internal} when it
    // carries none or the reply is unreadable; {code unavailable, retryable true} at once while the
    // link is down. The daemon's message texts are never passed on.
    virtual net::awaitable<Result<json::value, protocol::RpcErrorData>> call(std::string method,
                                                                             std::optional<json::value> params) = 0;

    virtual std::optional<DaemonHttpEndpoint> http_endpoint() const = 0;

    // One POST through the daemon client's HTTP client; the error is the transport failure's text.
    virtual net::awaitable<Result<HttpReply, std::string>> http_post(std::string url,
                                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                                      std::string body) = 0;
};

}  // namespace quorvale::agent::gateway::services
