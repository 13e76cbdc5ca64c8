// start_listener.cpp: bind plan, gateway bind, the saved port and the endpoint file.
// The error texts name the address the plan asked for, so a user can see which override failed.
#include "runtime/start_listener.hpp"

#include <charconv>

#include "async/blocking.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "listener/socket_address.hpp"
#include "runtime/start_prepare.hpp"
#include "state/agent_token.hpp"
#include "state/gateway_endpoint.hpp"
#include "state/state_store.hpp"
#include "startup_failure/startup_failure.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

using startup_failure::StartupError;
using startup_failure::StartupErrorKind;

namespace {

// Settles which address the gateway listens on, binds it and records where it ended up. bind_plan
// picks the address and says whether another port will do, bind_gateway carries that plan out, and
// open_listener joins the two and puts the bound port into the agent state, saving it when
// something changed. publish_endpoint then needs the bound address rather than the planned one,
// because a fallback makes the planned port wrong. Errors from planning and binding are wrapped as
// GatewayBind, those from files as DataDir.
Error bind_error(Error source) { return Error(StartupError(StartupErrorKind::GatewayBind, std::move(source))); }

Error state_file_error(Error source) { return Error(StartupError(StartupErrorKind::DataDir, std::move(source))); }

// 127.0.0.0/8 or ::1 exactly; a mapped IPv4 address counts as the IPv6 address it is.
bool is_loopback_listener(const listener::SocketAddress& address) {
    if (address.ip.is_v4()) return address.ip.bytes[0] == 127;
    return address.ip == address.ip.loopback_of_family();
}


// These two errors concern the port, so another port may succeed. Others, such as an address this
// machine does not have, would fail again on port 0 and are reported at once.
bool may_fall_back(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::address_in_use;
}

std::string error_text(const std::error_code& error) { return error.message(); }

}  // namespace


Result<BindPlan, Error> bind_plan(const std::optional<listener::SocketAddress>& server_listen, const Environment& env,
                                  const protocol::GatewayStatusDto& gateway) {
    if (server_listen) return BindPlan{.address = *server_listen, .fallback_allowed = false};
    if (auto value = env.get(kAgentBindVariable)) {
        if (!text::is_valid_utf8(*value)) {
            return Err(bind_error(Error::message("environment variable was not valid unicode: " + std::string(kAgentBindVariable))));
        }
        auto address = listener::parse_socket_address(*value);
        if (!address) return Err(bind_error(Error::message("invalid socket address syntax")));
        const auto& ip = address->ip;
        const bool loopback = ip.is_v4() ? ip.bytes[0] == 127 : ip == listener::IpAddress::parse("::1");
        if (!loopback) return Err(bind_error(Error::message("QUORVALE_AGENT_BIND must be loopback")));
        return BindPlan{.address = *address, .fallback_allowed = false};
    }
    listener::SocketAddress address{gateway.lan_enabled ? listener::IpAddress::v4(0, 0, 0, 0) : listener::IpAddress::v4(127, 0, 0, 1),
                                   gateway.port == 0 ? kDefaultGatewayPort : gateway.port};
    return BindPlan{.address = address, .fallback_allowed = true};
}

Result<listener::BoundListener, Error> bind_gateway(const async::Executor& executor, const BindPlan& plan) {
    const std::string address = plan.address.to_string();
    auto bound = listener::BoundListener::bind(executor, plan.address);
    if (bound.ok()) return std::move(bound).value();
    const std::error_code first = bound.error();
    if (!plan.fallback_allowed || !may_fall_back(first)) {
        return Err(bind_error(Error::message("could not bind the UI gateway on " + address + ": " + error_text(first))));
    }
    kLog.warn("UI gateway port is in use or reserved by the system; falling back to an OS-assigned port",
              {{"address", address}, {"error", first}});
    listener::SocketAddress any_port{plan.address.ip, 0};
    auto retried = listener::BoundListener::bind(executor, any_port);
    if (retried.ok()) return std::move(retried).value();
    return Err(bind_error(Error::message("could not bind the UI gateway on " + address + " (" + error_text(first) +
                                         ") nor on an OS-assigned port: " + error_text(retried.error()))));
}

Result<listener::BoundListener, Error> bind_server_address(const async::Executor& executor,
                                                          const listener::SocketAddress& address) {
    // Fallback is off, as in the server branch of bind_plan, so binding early or late treats a
    // busy port alike.
    return bind_gateway(executor, BindPlan{.address = address, .fallback_allowed = false});
}

boost::asio::awaitable<Result<OpenedListener, Error>> open_listener(
    const async::Executor& executor, const std::optional<server_mode::ServerModeOptions>& server,
    const Environment& env, const state::DataDirectoryRef& dir, state::AgentState& agent_state,
    std::optional<Result<listener::BoundListener, Error>> bound) {
    std::optional<listener::SocketAddress> server_listen;
    if (server) server_listen = server->listen;
    // Worked out even when the bind was made earlier, because port_editable below depends on the
    // plan's fallback_allowed.
    auto plan = bind_plan(server_listen, env, agent_state.gateway);
    if (!plan.ok()) co_return Err(std::move(plan).error());
    if (!bound) bound = bind_gateway(executor, plan.value());
    if (!bound->ok()) co_return Err(std::move(*bound).error());
    OpenedListener opened{.listener = std::move(*bound).value(), .local = {}};
    // Read from the socket, not the plan: after a bind to port 0 only the socket knows the real
    // number.
    opened.local = opened.listener.local_address();

    // Serves both the comparison and the rollback. If 17800 was busy and the system gave 50123,
    // the two differ, the state is saved, and the next start without an override tries 50123
    // first.
    const protocol::GatewayStatusDto gateway_before = agent_state.gateway;
    agent_state.gateway.port = opened.local.port;
    agent_state.gateway.port_editable = plan.value().fallback_allowed;
    if (agent_state.gateway != gateway_before) {
        auto saved = co_await state::AgentStateStore::persist_snapshot(dir, agent_state);
        if (!saved.ok()) {
            // Puts back the two fields changed above, so the state in memory does not claim a port
            // the file never received.
            agent_state.gateway.port = gateway_before.port;
            agent_state.gateway.port_editable = gateway_before.port_editable;
            co_return Err(state_file_error(Error(std::move(saved).error())));
        }
    }
    // Set after the comparison, so it does not cause a save by itself. It follows the actual bind:
    // a loopback override leaves it false even when lan_enabled is true.
    agent_state.gateway.lan_active = server.has_value() || !is_loopback_listener(opened.local);
    co_return opened;
}

boost::asio::awaitable<Result<PublishedEndpoint, Error>> publish_endpoint(bool tray_mode, const Environment& env,
                                                                         const std::filesystem::path& agent_dir,
                                                                         const listener::SocketAddress& local) {
    // The folder is copied into the job but env is captured by reference, so the caller's
    // environment must outlive the job.
    auto token_job = [agent_dir, &env] { return state::agent_token::load_or_create(agent_dir, env); };
    auto token = co_await async::run_blocking(std::move(token_job));
    if (!token.ok()) co_return Err(state_file_error(std::move(token).error()));
    PublishedEndpoint published{.agent_token = std::move(token).value(), .endpoint_dir = std::nullopt};

    published.endpoint_dir =
        state::gateway_endpoint_dir(tray_mode, env.get(state::agent_token::kTokenFileVariable), agent_dir);
    // The token is in place before the endpoint file is written, so a client that finds the file
    // can already find the token. With no folder for this mode, the step is skipped and the call
    // still succeeds.
    if (published.endpoint_dir) {
        const state::ListenAddress address{local.ip.to_string(), local.port};
        const std::filesystem::path folder = *published.endpoint_dir;
        auto endpoint_job = [agent_dir, folder, address] {
            return state::GatewayEndpointFile::write(agent_dir, folder, address);
        };
        auto written = co_await async::run_blocking(std::move(endpoint_job));
        if (!written.ok()) co_return Err(state_file_error(Error(std::move(written).error())));
    }
    co_return published;
}

}  // namespace quorvale::agent::runtime
