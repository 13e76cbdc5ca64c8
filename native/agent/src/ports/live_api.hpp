// live_api.hpp: the settings that take effect without a restart once agent.gateway.patch has
// stored them: the management API's endpoint switches and the current user token.
// Changed only after the new settings are persisted and the listener committed.
#pragma once

#include <string>

#include "server/config.hpp"

namespace quorvale::agent::ports {

// The switches the management API reads per request.
using EndpointToggles = api::EndpointToggles;

class LiveApiSettings {
public:
    virtual ~LiveApiSettings() = default;

    virtual void apply_toggles(const EndpointToggles& toggles) = 0;
    // The token against which new connections and API requests are checked.
    virtual std::string current_token() const = 0;
    virtual void store_token(std::string token) = 0;
    // Tells every gateway session that credentials changed; sessions whose credential is no
    // longer valid close with 1008 "credential-revoked".
    virtual void signal_credential_change() = 0;
};

}  // namespace quorvale::agent::ports
