// start_listener.cpp: bind plan and gateway bind.
// The error texts name the address the plan asked for, so a user can see which override failed.
#include "runtime/start_listener.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/socket_address.hpp"
#include "runtime/start_prepare.hpp"
#include "startup_failure/startup_failure.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

using startup_failure::StartupError;
using startup_failure::StartupErrorKind;

namespace {

Error bind_error(Error source) { return Error(StartupError(StartupErrorKind::GatewayBind, std::move(source))); }


bool may_fall_back(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::address_in_use;
}

std::string error_text(const std::error_code& error) { return error.message(); }

}  // namespace


Result<BindPlan, Error> bind_plan(const std::optional<gateway::SocketAddress>& server_listen, const Environment& env,
                                  const protocol::GatewayStatusDto& gateway) {
    if (server_listen) return BindPlan{.address = *server_listen, .fallback_allowed = false};
    if (auto value = env.get(kAgentBindVariable)) {
        if (!text::is_valid_utf8(*value)) {
            return Err(bind_error(Error::message("environment variable was not valid unicode: " + std::string(kAgentBindVariable))));
        }
        auto address = gateway::parse_socket_address(*value);
        if (!address) return Err(bind_error(Error::message("invalid socket address syntax")));
        const auto& ip = address->ip;
        const bool loopback = ip.is_v4() ? ip.bytes[0] == 127 : ip == gateway::IpAddress::parse("::1");
        if (!loopback) return Err(bind_error(Error::message("QUORVALE_AGENT_BIND must be loopback")));
        return BindPlan{.address = *address, .fallback_allowed = false};
    }
    gateway::SocketAddress address{gateway.lan_enabled ? gateway::IpAddress::v4(0, 0, 0, 0) : gateway::IpAddress::v4(127, 0, 0, 1),
                                   gateway.port == 0 ? kDefaultGatewayPort : gateway.port};
    return BindPlan{.address = address, .fallback_allowed = true};
}

Result<gateway::BoundListener, Error> bind_gateway(const async::Executor& executor, const BindPlan& plan) {
    const std::string address = plan.address.to_string();
    auto bound = gateway::BoundListener::bind(executor, plan.address);
    if (bound.ok()) return std::move(bound).value();
    const std::error_code first = bound.error();
    if (!plan.fallback_allowed || !may_fall_back(first)) {
        return Err(bind_error(Error::message("could not bind the UI gateway on " + address + ": " + error_text(first))));
    }
    kLog.warn("UI gateway port is in use or reserved by the system; falling back to an OS-assigned port",
              {{"address", address}, {"error", first}});
    gateway::SocketAddress any_port{plan.address.ip, 0};
    auto retried = gateway::BoundListener::bind(executor, any_port);
    if (retried.ok()) return std::move(retried).value();
    return Err(bind_error(Error::message("could not bind the UI gateway on " + address + " (" + error_text(first) +
                                         ") nor on an OS-assigned port: " + error_text(retried.error()))));
}

}  // namespace quorvale::agent::runtime
