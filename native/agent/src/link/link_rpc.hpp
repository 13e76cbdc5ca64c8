// link_rpc.hpp: the gateway's device-link service over the agent's link port: the discovery
// switch among the agent.link.* methods, and the re-announcement after the listener moved.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/services/device_link.hpp"
#include "link/device_link.hpp"

namespace quorvale::agent::link {

class LinkRpc final : public gateway::services::DeviceLink {
public:
    explicit LinkRpc(std::shared_ptr<StartLinkPort> port) : port_(std::move(port)) {}

    // agent.link.discovery.set; every other method answers as for an agent without them.
    net::awaitable<Result<json::value, protocol::RpcErrorData>> handle_rpc(std::string method,
                                                                           std::optional<json::value> params) override;
    net::awaitable<Result<void, Error>> on_endpoint_changed(state::ListenAddress address) override;

private:
    std::shared_ptr<StartLinkPort> port_;
};

}  // namespace quorvale::agent::link
