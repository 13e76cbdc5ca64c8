// state_error.hpp: the error of the agent state store and of the files written beside it.
// Boxed into a general Error it keeps these texts; the start and the readiness task return it so.
#pragma once

#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace quorvale::agent::state {

enum class AgentStateErrc { Locked, Io, Json, Acl };

constexpr std::string_view error_text(AgentStateErrc kind) {
    switch (kind) {
        case AgentStateErrc::Locked: return "agent state is already locked";
        case AgentStateErrc::Io: return "agent state I/O failed: {}";
        case AgentStateErrc::Json: return "agent state JSON is invalid: {}";
        case AgentStateErrc::Acl: return "agent state ACL setup failed: {}";
    }
    return "agent state error";
}

constexpr std::string_view error_debug_name(AgentStateErrc kind) {
    switch (kind) {
        case AgentStateErrc::Locked: return "Locked";
        case AgentStateErrc::Io: return "Io";
        case AgentStateErrc::Json: return "Json";
        case AgentStateErrc::Acl: return "Acl";
    }
    return "AgentStateError";
}

using AgentStateError = CodedError<AgentStateErrc>;

// An Io error carrying the system error `code` as its cause text.
AgentStateError io_error(std::error_code code);

}  // namespace quorvale::agent::state
