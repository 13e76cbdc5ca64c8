// daemon_client_engine.hpp: the engine client interface over the agent's daemon client.
// Error objects are reduced to their data; the daemon's message texts stop here.
#pragma once

#include "daemon_client/client.hpp"
#include "ports/engine_client.hpp"

namespace quorvale::agent::ports {

class DaemonClientEngine final : public EngineClient {
public:
    explicit DaemonClientEngine(daemon_client::DaemonClient client) : client_(std::move(client)) {}

    // EngineClient
    net::awaitable<Result<json::value, protocol::RpcErrorData>> call(std::string method,
                                                                     std::optional<json::value> params) override;
    bool is_linked() const override { return client_.connected(); }
    daemon_client::DaemonHttpEndpoint http_endpoint() const override { return client_.http_endpoint(); }

private:
    daemon_client::DaemonClient client_;
};

}  // namespace quorvale::agent::ports
