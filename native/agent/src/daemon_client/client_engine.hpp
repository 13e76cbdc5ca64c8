// client_engine.hpp: the engine client interface over the agent's daemon client.
// Every copy of the client reaches the same link: the start makes one adapter and shares it.
#pragma once

#include "daemon_client/client.hpp"
#include "daemon_client/engine_client.hpp"

namespace quorvale::agent::daemon_client {

class DaemonClientEngine final : public EngineClient {
public:
    explicit DaemonClientEngine(DaemonClient client) : client_(std::move(client)) {}

    // EngineClient
    net::awaitable<DaemonReply> call_value(std::string method, std::optional<json::value> params) override {
        return client_.call_value(std::move(method), std::move(params));
    }
    net::awaitable<Result<std::string, protocol::RpcErrorObject>> call_text(
        std::string method, std::optional<json::value> params) override {
        return client_.call_text(std::move(method), std::move(params));
    }
    bool is_linked() const override { return client_.connected(); }
    async::WatchReceiver<std::uint64_t> link_ups() const override { return client_.link_ups(); }
    std::string current_url() const override { return client_.current_url(); }
    DaemonHttpEndpoint http_endpoint() const override { return client_.http_endpoint(); }

private:
    DaemonClient client_;
};

}  // namespace quorvale::agent::daemon_client
