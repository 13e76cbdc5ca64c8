// link_rpc.hpp: the gateway's device-link service: the twelve agent.link.* methods over the link
// operations, and the re-announcement after the listener moved.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ports/device_link.hpp"
#include "device_link/device_link.hpp"
#include "device_link/link_ops.hpp"

namespace quorvale::agent::device_link {

using LinkMethod = net::awaitable<Result<json::value, protocol::RpcErrorData>> (*)(LinkOps& ops,
                                                                                  std::optional<json::value> params);

// LinkMethodRow: one agent.link.* method and its arm.
// The gateway queues every name under the prefix on one lane and sends it here.
struct LinkMethodRow {
    std::string_view name;
    LinkMethod handler;
};

// Every agent.link.* method, once.
std::span<const LinkMethodRow> link_methods();

class LinkRpc final : public ports::DeviceLink {
public:
    LinkRpc(std::shared_ptr<StartLinkPort> port, std::shared_ptr<LinkOps> ops) : port_(std::move(port)), ops_(std::move(ops)) {}

    // The name is compared whole and case-sensitively; any other name under the prefix, and a
    // call its row refuses to `caller`, is unsupported, with nothing logged.
    net::awaitable<Result<json::value, protocol::RpcErrorData>> handle_rpc(std::string method,
                                                                           std::optional<json::value> params,
                                                                           ports::LinkCaller caller) override;
    // The one owner of the link's re-announcement after a port change.
    net::awaitable<Result<void, Error>> on_endpoint_changed(state::ListenAddress address) override;

private:
    std::shared_ptr<StartLinkPort> port_;
    std::shared_ptr<LinkOps> ops_;
};

}  // namespace quorvale::agent::device_link
