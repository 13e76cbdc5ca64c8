// start_listener.hpp: where the gateway listener binds and the bind itself, with the fall-back to
// an OS-assigned port that only the saved address may take; then the port saved in the agent
// state, the agent token and the endpoint file that tell local clients where to connect.
// Every failure of the bind is a StartupError of kind GatewayBind, of the files one of kind DataDir.
#pragma once

#include <optional>
#include <string_view>

#include "async/task.hpp"
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/transport.hpp"
#include "protocol/agent_status.hpp"
#include "server_mode/options.hpp"
#include "state/agent_state.hpp"
#include "state/data_dir.hpp"

namespace quorvale::agent::runtime {

inline constexpr std::uint16_t kDefaultGatewayPort = 17800;
inline constexpr std::string_view kAgentBindVariable = "QUORVALE_AGENT_BIND";

struct BindPlan {
    listener::SocketAddress address;
    // Only the saved address may fall back to an OS-assigned port.
    bool fallback_allowed = false;
};

// The server-mode listen address when given (the environment is not read then); else
// QUORVALE_AGENT_BIND, which must be loopback; else the saved settings (0.0.0.0 with LAN access).
[[nodiscard]] Result<BindPlan, Error> bind_plan(const std::optional<listener::SocketAddress>& server_listen,
                                                const Environment& env, const protocol::GatewayStatusDto& gateway);

// Binds the plan's address; a busy or reserved port falls back to port 0 when allowed (WARN).
[[nodiscard]] Result<listener::BoundListener, Error> bind_gateway(const async::Executor& executor, const BindPlan& plan);

// The gateway listener as the start opened it.
struct OpenedListener {
    listener::BoundListener listener;
    listener::SocketAddress local;
};

// A server given its address (QUORVALE_BIND) needs no state to listen: its listener is bound, and
// queues the clients that come early, while the start still reads and completes the state. The
// outcome, a failure too, is the one open_listener takes up.
[[nodiscard]] Result<listener::BoundListener, Error> bind_server_address(const async::Executor& executor,
                                                                        const listener::SocketAddress& address);

// Binds the gateway for this run, unless `bound` holds the outcome of a bind made earlier, and
// records the bound port in the agent state (saved when it changed; the state is left as it was
// when that fails). Sets the state's LAN flag.
boost::asio::awaitable<Result<OpenedListener, Error>> open_listener(
    const async::Executor& executor, const std::optional<server_mode::ServerModeOptions>& server,
    const Environment& env, const state::DataDirectoryRef& dir, state::AgentState& agent_state,
    std::optional<Result<listener::BoundListener, Error>> bound = std::nullopt);

// What local clients read to find and enter the gateway.
struct PublishedEndpoint {
    std::string agent_token;
    // The folder the endpoint file was written to, when this run writes one.
    std::optional<std::filesystem::path> endpoint_dir;
};

// Loads or creates the agent token and writes the endpoint file where this mode keeps it.
boost::asio::awaitable<Result<PublishedEndpoint, Error>> publish_endpoint(bool tray_mode, const Environment& env,
                                                                         const std::filesystem::path& agent_dir,
                                                                         const listener::SocketAddress& local);

}  // namespace quorvale::agent::runtime
