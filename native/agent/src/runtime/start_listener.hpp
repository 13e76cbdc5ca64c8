// start_listener.hpp: where the gateway listener binds and the bind itself, with the fall-back to
// an OS-assigned port that only the saved address may take.
// Every failure here is a StartupError of kind GatewayBind.
#pragma once

#include <optional>
#include <string_view>

#include "async/task.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "gateway/transport.hpp"
#include "protocol/agent_status.hpp"

namespace quorvale::agent::runtime {

inline constexpr std::uint16_t kDefaultGatewayPort = 17800;
inline constexpr std::string_view kAgentBindVariable = "QUORVALE_AGENT_BIND";

struct BindPlan {
    gateway::SocketAddress address;
    // Only the saved address may fall back to an OS-assigned port.
    bool fallback_allowed = false;
};

// The server-mode listen address when given (the environment is not read then); else
// QUORVALE_AGENT_BIND, which must be loopback; else the saved settings (0.0.0.0 with LAN access).
[[nodiscard]] Result<BindPlan, Error> bind_plan(const std::optional<gateway::SocketAddress>& server_listen,
                                                const Environment& env, const protocol::GatewayStatusDto& gateway);

// Binds the plan's address; a busy or reserved port falls back to port 0 when allowed (WARN).
[[nodiscard]] Result<gateway::BoundListener, Error> bind_gateway(const async::Executor& executor, const BindPlan& plan);

}  // namespace quorvale::agent::runtime
