// signed_in_state.hpp: the agent state of a device signed in to the stand-in account "u-1" with
// the tokens "at-1" and "rt-1", for tests of the cloud client and the work that follows it.
#pragma once

#include <string>

#include "state/agent_state.hpp"

namespace quorvale::agent::testing {

inline state::AgentState signed_in_state(std::string device_id, bool signed_in = true) {
    state::AgentState initial;
    initial.device_id = std::move(device_id);
    initial.device_name = "Desk";
    initial.platform = "linux";
    if (signed_in) {
        state::CloudCredentials credentials;
        credentials.access_token = "at-1";
        credentials.refresh_token = "rt-1";
        credentials.session = protocol::AgentSessionDto{};
        credentials.session->user.id = "u-1";
        initial.credentials = credentials;
        initial.account_uid = "u-1";
    }
    return initial;
}

}  // namespace quorvale::agent::testing
