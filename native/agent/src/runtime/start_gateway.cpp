// start_gateway.cpp: the gateway's settings and its service record.
#include "runtime/start_gateway.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ports/captures.hpp"
#include "gateway/state_settings_store.hpp"
#include "program/version.hpp"
#include "runtime/log_target.hpp"
#include "runtime/start_adapters.hpp"
#include "api_host/local_api.hpp"
#include "state/agent_token.hpp"

namespace quorvale::agent::runtime {

namespace {

// Services of the record that this build does not have yet: their methods answer as for an absent
// service, and the start names each one in the log so that a missing wire shows.
void log_placeholders(const gateway::GatewayServices& services) {
    // Each flag is a null test on the record's own pointer, so with only `update` null the one
    // line logged names self-update.
    const std::pair<const char*, bool> slots[] = {
        {"capture entry", services.capture_host != nullptr},
        {"device link", services.link != nullptr},
        {"self-update", services.update != nullptr},
        {"cloud sign-in", services.cloud_auth != nullptr},
        {"cloud API", services.cloud != nullptr},
        {"settings sync", services.sync != nullptr},
        {"remote tasks", services.remote != nullptr},
        {"cloud notifications", services.cloud_notify != nullptr},
    };
    for (const auto& [name, present] : slots) {
        if (!present) kLog.info("service not built into this agent", {{"service", name}});
    }
}

}  // namespace

boost::asio::awaitable<Result<GatewaySettings, Error>> load_gateway_settings(state::AgentStateStore store,
                                                                             bool tray_mode) {
    // `locked` lives in the coroutine frame until the return, so the token check, the save and the
    // reads below all work on one state that no other lock holder changes in between.
    auto locked = co_await store.lock();
    auto& current = locked.get();
    // Tray mode with LAN and `jsonrpc` on gives true; LAN with only `api` or `mcp` on gives false,
    // and so does server mode whatever the switches say.
    const bool wants_token =
        tray_mode && current.gateway.lan_enabled && (current.gateway.takeover_enabled || current.gateway.jsonrpc_enabled);
    // The same blanks as the token cell's, which reads such a token as none.
    if (wants_token && text::is_blank(current.gateway_user_token)) {
        // The key and its flag change together before the save, so the snapshot written holds
        // both. A failed save ends the load, and no settings are built on an unsaved key.
        current.gateway_user_token = state::agent_token::generate();
        current.gateway.user_token_configured = true;
        auto saved = co_await store.persist_snapshot(current);
        if (!saved.ok()) co_return Err(Error(std::move(saved).error()));
    }
    ports::EndpointToggles initial;
    // Without a migration revision these four switches keep the defaults of `EndpointToggles`,
    // whatever the state holds; `cors` is copied either way. The flags in `api_config` come from
    // `read_settings` and do not pass through this condition.
    if (current.gateway_migration_revision) {
        initial.takeover = current.gateway.takeover_enabled;
        initial.jsonrpc = current.gateway.jsonrpc_enabled;
        initial.api = current.gateway.api_enabled;
        initial.mcp = current.gateway.mcp_enabled;
    }
    initial.cors = current.gateway.cors_enabled;
    auto toggles = std::make_shared<agent::ports::ApiEndpointToggles>();
    toggles->store(initial);

    // Read after the key step above, so a key generated in this call is already among the values
    // put into the map.
    const auto stored = api_host::local_api::read_settings(
        api_host::local_api::settings_map(current.gateway, current.gateway_user_token));
    auto token = std::make_shared<agent::ports::CurrentTokenCell>(stored.token);
    // The same `token` and `toggles` pointers go into the settings, the API configuration and the
    // live view; separate objects would miss each other's changes. Tray mode with LAN off gives
    // `loopback_only` true and `setup_gate` false; server mode gives false and true, even with LAN
    // off.
    GatewaySettings settings{
        .toggles = toggles,
        .token = token,
        .api_config =
            api::LocalApiConfig{
                .version = std::string(program::kAgentVersion),
                .token = token,
                .toggles = toggles,
                .port = stored.port,
                .server_enabled = stored.enabled,
                .takeover_enabled = stored.takeover,
                .jsonrpc_enabled = stored.jsonrpc,
                .api_enabled = stored.api,
                .mcp_enabled = stored.mcp,
                .lan_enabled = stored.lan,
                .cors_allow_all = stored.cors_allow_all,
                .loopback_only = tray_mode && !current.gateway.lan_enabled,
                .setup_gate = !tray_mode,
            },
        .live = std::make_shared<gateway::LiveGatewaySettings>(token, toggles),
        .settings_store = std::make_shared<gateway::StateSettingsStore>(store),
    };
    co_return settings;
}

// The handles are moved out of `start`, but its `settings` is a reference, so the caller's object
// must live until the call returns. `context` and `capture` are dereferenced untested and must not
// be null.
GatewayServicesStarted start_gateway_services(GatewayServicesStart start) {
    auto gateway_lifecycle = std::make_shared<GatewayLifecycle>(start.lifecycle);
    // `link` here takes the credential service, while the record's own `link` further down takes
    // the device link. The lambda shares ownership of `gateway_lifecycle`, so the flags are asked
    // for afresh on each call.
    auto transport = std::make_shared<gateway::GatewayTransportState>(gateway::GatewayTransportState{
        .identity = start.context->identity(),
        .dispatcher = nullptr,
        .live_settings = start.settings.live,
        .link = std::move(start.link_credentials),
        .shell = std::move(start.shell),
        .lifecycle_flags = [gateway_lifecycle] { return gateway_lifecycle->flags(); },
    });
    auto listener_control = listener::restart::ListenerControl::create();
    auto services = std::make_shared<const gateway::GatewayServices>(gateway::GatewayServices{
        .daemon = std::move(start.daemon),
        .hub = start.hub,
        .settings_store = start.settings.settings_store,
        .listener = listener_control,
        .live_api = start.settings.live,
        .link = std::move(start.link),
        .captures = start.capture->pending,
        .capture_outcomes = start.capture->outcomes,
        .capture_host = std::make_shared<agent::capture::PipelineCaptureHost>(start.capture),
        .platform = std::move(start.platform),
        .sound = std::make_shared<PlayerSoundPreview>(),
        .diagnostics = std::move(start.diagnostics),
        .update = std::move(start.update),
        .power = std::make_shared<GatewayPower>(std::move(start.power)),
        .lifecycle = gateway_lifecycle,
        .cloud_auth = std::move(start.cloud_auth),
        .cloud = std::move(start.cloud),
        .sync = std::move(start.sync),
        .remote = std::move(start.remote),
        .cloud_notify = std::move(start.cloud_notify),
        .server_mode = start.server_mode,
        .transport = std::move(transport),
    });
    log_placeholders(*services);
    return GatewayServicesStarted{.services = std::move(services), .listener_control = std::move(listener_control)};
}

}  // namespace quorvale::agent::runtime
