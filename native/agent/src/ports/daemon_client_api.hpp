// daemon_client_api.hpp: the gateway's daemon interface over the agent's daemon client.
// Error objects are reduced to their data; the daemon's message texts stop here.
#pragma once

#include "daemon_client/client.hpp"
#include "ports/daemon_api.hpp"

namespace quorvale::agent::ports {

class DaemonClientApi final : public DaemonApi {
public:
    explicit DaemonClientApi(daemon_client::DaemonClient client) : client_(std::move(client)) {}

    // DaemonApi
    net::awaitable<Result<json::value, protocol::RpcErrorData>> call(std::string method,
                                                                     std::optional<json::value> params) override;
    daemon_client::DaemonHttpEndpoint http_endpoint() const override { return client_.http_endpoint(); }

private:
    daemon_client::DaemonClient client_;
};

}  // namespace quorvale::agent::ports
