// cloud_errors.cpp: the reason lookup of a cloud failure and the display texts of remote-task failures.
// The texts go to the log only.
#include "gateway/services/cloud_errors.hpp"

#include "base/error.hpp"

namespace quorvale::agent::gateway::services {

// The first match wins, from the most specific knowledge to the least. A 429 that carries a
// code_reason gives that reason, a 429 without one gives rate_limited, and a 500 without one gives
// nothing.
std::optional<protocol::ErrorReason> CloudError::rpc_reason() const {
    if (unreachable) return protocol::ErrorReason::cloud_unreachable;
    if (code_reason) return code_reason;
    if (status == 401) return protocol::ErrorReason::session_expired;
    if (status == 429) return protocol::ErrorReason::rate_limited;
    return std::nullopt;
}

// The cloud and daemon kinds fall back to the plain text when their detail object is absent. Only
// invalid_argument uses field: field "limit" with text "too large" reads "invalid limit: too
// large".
std::string RemoteTaskError::display() const {
    switch (kind) {
        case Kind::cloud: return cloud ? cloud->display() : text;
        case Kind::daemon:
            return fill_placeholders("daemon remote command failed: {}", {daemon ? daemon->debug_text() : text});
        case Kind::taken_offline: return "this device was taken offline by another device";
        case Kind::json: return text;
        case Kind::agent_state: return text;
        case Kind::invalid_action: return fill_placeholders("invalid remote action: {}", {text});
        case Kind::protocol: return fill_placeholders("remote task protocol error: {}", {text});
        case Kind::not_found: return fill_placeholders("remote task not found: {}", {text});
        case Kind::uncontrollable:
            return fill_placeholders("remote task {} is in a state this agent cannot control", {text});
        case Kind::invalid_argument: return fill_placeholders("invalid {}: {}", {field, text});
    }
    // Reached only by a kind with no case above.
    return text;
}

}  // namespace quorvale::agent::gateway::services
