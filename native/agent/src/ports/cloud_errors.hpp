// cloud_errors.hpp: the failures of the cloud client and of the remote-task service as the gateway
// receives them, to be turned into error data by rpc_error.
// Their texts are for the log only; clients see the mapped code, field and reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports {

// CloudError: a failed cloud call.
struct CloudError {
    std::string message;
    std::optional<std::string> code;     // the cloud's machine code
    std::optional<std::uint16_t> status;  // the HTTP status
    bool retryable = false;
    bool unreachable = false;
    // A reason set by the caller in place of the one the code maps to.
    std::optional<protocol::ErrorReason> code_reason;

    // The reason clients see: cloudUnreachable for an unreachable cloud; else the code's reason
    // (code_reason when set, else the code table);
    // else sessionExpired for HTTP 401 and rateLimited for 429; else none.
    std::optional<protocol::ErrorReason> rpc_reason() const;
    // The reason of one of the cloud's codes, compared exactly (case and length).
    static std::optional<protocol::ErrorReason> reason_for_code(std::string_view code);
    std::string display() const { return message; }
};

// RemoteTaskError: the remote-task service's failure, one case per kind.
struct RemoteTaskError {
    enum class Kind {
        cloud,             // `cloud`
        daemon,            // "daemon remote command failed: {}" with `daemon`
        taken_offline,     // "this device was taken offline by another device"
        json,              // a remote-task response that is not valid JSON; `text` is the decoder's
        agent_state,       // `text` is the state store error's text
        invalid_action,    // "invalid remote action: {}" with `text` the action
        protocol,          // "remote task protocol error: {}"
        not_found,         // "remote task not found: {}" with `text` the task id
        uncontrollable,    // "remote task {} is in a state this agent cannot control"
        invalid_argument,  // "invalid {}: {}" with `field`, `text` the message and maybe `reason`
    };

    Kind kind = Kind::protocol;
    std::string text;
    std::optional<CloudError> cloud;
    std::optional<protocol::RpcErrorData> daemon;
    std::string field;
    std::optional<protocol::ErrorReason> reason;

    std::string display() const;
};

}  // namespace quorvale::agent::ports
