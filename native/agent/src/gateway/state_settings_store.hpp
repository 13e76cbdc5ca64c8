// state_settings_store.hpp: the gateway settings store over the agent state store: the `gateway`
// member and the user token of the locked agent state.
// Changes made through a lease reach the agent state when it persists and when it is released.
#pragma once

#include "ports/settings_store.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::gateway {

namespace net = boost::asio;

class StateSettingsStore final : public ports::GatewaySettingsStore {
public:
    explicit StateSettingsStore(state::AgentStateStore store) : store_(std::move(store)) {}

    net::awaitable<std::unique_ptr<ports::GatewaySettingsLease>> lock() override;

private:
    state::AgentStateStore store_;
};

}  // namespace quorvale::agent::gateway
