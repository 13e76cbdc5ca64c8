// start_gateway.hpp: the gateway's settings as the start reads them from the agent state (the
// endpoint switches, the token cell and the management API's configuration), and the gateway's
// service record that the router, the sessions, the shell and the clipboard watch share.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "gateway/dispatch.hpp"
#include "listener/restart/listener_control.hpp"
#include "gateway/session.hpp"
#include "ports/link_service.hpp"
#include "ports/shell_session.hpp"
#include "ports/update_service.hpp"
#include "lifecycle/lifecycle.hpp"
#include "power/power.hpp"
#include "server/config.hpp"
#include "capture/capture_service.hpp"
#include "gateway/identity.hpp"
#include "ports/start_handles.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

struct GatewaySettings {
    agent::ports::SharedApiEndpointToggles toggles;
    agent::ports::SharedTokenCell token;
    api::LocalApiConfig api_config;
    // The gateway's view of the token cell and the switches, and where its settings changes are
    // written: the service record and the doctor share both.
    std::shared_ptr<gateway::LiveGatewaySettings> live;
    std::shared_ptr<ports::GatewaySettingsStore> settings_store;
};

// Under the state lock: a tray agent whose LAN endpoints need a key gets one generated and saved;
// then the switches and the token as stored. Fails only when that key cannot be saved.
boost::asio::awaitable<Result<GatewaySettings, Error>> load_gateway_settings(state::AgentStateStore store,
                                                                             bool tray_mode);

// Every service of the record, known before it is built: nothing is handed in afterwards.
struct GatewayServicesStart {
    const GatewaySettings& settings;
    // The engine client the whole start shares.
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    std::shared_ptr<lifecycle::LifecycleContext> lifecycle;
    std::shared_ptr<capture::CaptureService> capture;
    std::shared_ptr<ports::PlatformActions> platform;
    std::shared_ptr<agent::power::PowerState> power;
    std::shared_ptr<const gateway::AgentContext> context;
    std::shared_ptr<ports::UpdateService> update;
    bool server_mode = false;
    std::shared_ptr<ports::CloudAuth> cloud_auth;
    std::shared_ptr<ports::CloudApi> cloud;
    std::shared_ptr<ports::CloudNotify> cloud_notify;
    std::shared_ptr<ports::RemoteTasks> remote;
    std::shared_ptr<ports::SyncService> sync;
    std::shared_ptr<ports::DeviceLink> link;
    std::shared_ptr<ports::DiagnosticsService> diagnostics;
    // The transport's: the desktop shell's session hooks and the linked-device checks.
    std::shared_ptr<ports::ShellSessionHooks> shell;
    std::shared_ptr<ports::LinkService> link_credentials;
};

struct GatewayServicesStarted {
    std::shared_ptr<const gateway::GatewayServices> services;
    std::shared_ptr<listener::restart::ListenerControl> listener_control;
};

// One token cell and one set of switches: what the settings change writes is what admission, the
// sessions, the management API and server mode read next. Logs each service this build lacks.
GatewayServicesStarted start_gateway_services(GatewayServicesStart start);

}  // namespace quorvale::agent::runtime
