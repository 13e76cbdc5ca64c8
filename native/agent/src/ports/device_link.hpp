// device_link.hpp: what the gateway uses of the device-link service: its twelve agent.link.*
// methods and the re-announcement of the gateway's endpoint after the listener moved.
// Absent from the service record until the agent's start installs it.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/rpc_error.hpp"
#include "state/gateway_endpoint.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// Who makes a link call, as far as the link's methods tell callers apart.
enum class LinkCaller { local, linked_device };

class DeviceLink {
public:
    virtual ~DeviceLink() = default;

    // One agent.link.* method with its params exactly as received. The service decides from its
    // own rows whether `caller` may make the call; a refusal answers like an unknown name.
    virtual net::awaitable<Result<json::value, protocol::RpcErrorData>> handle_rpc(std::string method,
                                                                                   std::optional<json::value> params,
                                                                                   LinkCaller caller) = 0;
    // Advertises the gateway at `address`; the error's display text is the link service's.
    virtual net::awaitable<Result<void, Error>> on_endpoint_changed(state::ListenAddress address) = 0;
};

}  // namespace quorvale::agent::ports
