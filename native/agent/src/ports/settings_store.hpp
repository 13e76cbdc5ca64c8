// settings_store.hpp: the gateway settings as the agent state holds them (the `gateway` status and
// the user token), changed in place under the state lock and persisted while it is held.
// The agent's start implements it over the agent state store; tests substitute a failing one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/agent_status.hpp"
#include "state/gateway_endpoint.hpp"

namespace quorvale::agent::ports {

namespace net = boost::asio;

struct GatewaySettings {
    protocol::GatewayStatusDto status;
    std::string user_token;

    bool operator==(const GatewaySettings&) const = default;
};

// GatewaySettingsLease: the held state lock. Destroying it releases the lock.
class GatewaySettingsLease {
public:
    virtual ~GatewaySettingsLease() = default;

    // The locked settings; changes are made here in place.
    virtual GatewaySettings& settings() = 0;
    // Writes the whole agent state as it now stands (the error is the store's AgentStateError).
    virtual net::awaitable<Result<void, Error>> persist_snapshot() = 0;
    // Writes gateway-endpoint.json for `address` into `endpoint_dir` (the agent data directory when
    // absent), then the agent state; the endpoint file is restored when the state write fails.
    virtual net::awaitable<Result<void, Error>> persist_gateway_change(std::optional<std::filesystem::path> endpoint_dir,
                                                                       state::ListenAddress address) = 0;
};

class GatewaySettingsStore {
public:
    virtual ~GatewaySettingsStore() = default;
    // Waits for the state lock (first come, first served).
    virtual net::awaitable<std::unique_ptr<GatewaySettingsLease>> lock() = 0;
};

}  // namespace quorvale::agent::ports
