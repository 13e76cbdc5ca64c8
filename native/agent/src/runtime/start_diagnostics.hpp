// start_diagnostics.hpp: analytics, and the egress planner the services that plan their downloads ask.
#pragma once

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "egress/egress.hpp"
#include "event_hub/event_hub.hpp"
#include "platform/process.hpp"
#include "ports/diagnostics_service.hpp"
#include "ports/live_api.hpp"
#include "ports/settings_store.hpp"
#include "runtime/start_adapters.hpp"
#include "supervisor/supervisor.hpp"
#include "runtime/shutdown_order.hpp"
#include "state/data_dir.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

// Spawns the analytics task.
void start_analytics(const async::Executor& executor, state::AgentStateStore store, const state::DataDirectoryRef& dir,
                     const Environment& env, async::ShutdownToken shutdown, ShutdownTasks& tasks);

// What the doctor and its repairs are built from.
struct DoctorStart {
    // The engine client the whole start shares.
    std::shared_ptr<daemon_client::EngineClient> engine;
    event_hub::EventHub hub;
    // The same settings store and live switches as the gateway's service record.
    std::shared_ptr<ports::GatewaySettingsStore> settings;
    std::shared_ptr<ports::LiveApiSettings> live;
    std::shared_ptr<OwnedDesktopPlatform> platform;
    std::shared_ptr<supervisor::DaemonSupervisor> supervision;
    // The persisted agent state the support bundle summarises.
    std::optional<state::AgentStateStore> store;
    std::filesystem::path agent_dir;
    const Environment* env = nullptr;
    platform::ProcessRunner* runner = nullptr;
    bool tray_mode = false;
    // The port the listener bound and the one the agent state holds.
    std::uint16_t bound_port = 0;
    std::uint16_t stored_port = 0;
};

// Builds the doctor, for the gateway's service record.
std::shared_ptr<ports::DiagnosticsService> start_doctor(DoctorStart start);

// A source of the engine's egress planner, for one service that plans its downloads.
egress::EgressPlanSource egress_plan_source(std::shared_ptr<daemon_client::EngineClient> daemon);

}  // namespace quorvale::agent::runtime
