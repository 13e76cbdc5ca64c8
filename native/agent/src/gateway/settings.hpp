// settings.hpp: the gateway settings, session, power and preferences methods, with the settings
// patch that may move the listener to another port.
// A failed patch leaves settings, token, persisted state and the running listener as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/dispatch.hpp"
#include "ports/listener_control.hpp"
#include "ports/settings_store.hpp"
#include "protocol/gateway_params.hpp"

namespace quorvale::agent::gateway {

// Two version-4 UUIDs, each as 32 lower-case hexadecimal digits: 64 characters.
std::string generate_user_token();

// A server-mode user token: 8 to 128 visible ASCII characters with a letter and a digit.
bool is_acceptable_server_token(std::string_view token) noexcept;

// Applies the patch's switches and port, then the token rules, to `settings` in place.
// `server_mode` decides whether a LAN listener forces a token.
void apply_gateway_patch(ports::GatewaySettings& settings, const protocol::GatewayPatchParams& patch,
                         bool server_mode);

// agent.gateway.patch: validation, the two-phase listener replacement, persistence with
// rollback, then the live settings, the credential change and the gatewayChanged event.
net::awaitable<RpcOutcome> patch_settings(const GatewayServices& services, const GatewayCallContext& context,
                                          protocol::GatewayPatchParams patch);

// Undoes a prepared listener change and announces the previous endpoint to the device link
// again; nothing when everything was undone.
net::awaitable<std::optional<protocol::RpcErrorData>> rollback_listener_change(const GatewayServices& services,
                                                                                const ports::PrepareReply& prepared);

}  // namespace quorvale::agent::gateway
