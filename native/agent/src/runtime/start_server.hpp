// start_server.hpp: `quorvale-agent --server`: the headless start with two-stage signals.
// The first shutdown signal asks for a full quit; a second one cancels the runtime at once.
// Also the server-mode routes as the shared start builds them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/client.hpp"
#include "event_hub/event_hub.hpp"
#include "gateway/serve.hpp"
#include "ports/diagnostics_service.hpp"
#include "server_mode/options.hpp"
#include "ports/start_handles.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

// The whole mode: options from the environment, a runtime of its own, the recorded start.
[[nodiscard]] Result<void, Error> run_server();

struct ServerRoutesStart {
    const server_mode::ServerModeOptions& options;
    agent::ports::SharedTokenCell token;
    state::AgentStateStore store;
    event_hub::EventHub hub;
    agent::ports::ServerReadinessReceiver readiness;
    std::optional<daemon_client::DaemonHttpEndpoint> daemon_http;
    std::filesystem::path agent_dir;
    // Control credentials of linked devices, accepted in place of the access key.
    std::shared_ptr<ports::LinkService> link;
    // Builds the support bundle of the log download.
    std::shared_ptr<ports::DiagnosticsService> diagnostics;
};

struct ServerRoutes {
    std::shared_ptr<listener::ServerModeAccess> access;
    std::shared_ptr<listener::RouteGroup> routes;
    // The routes' failure limiter, for the management API's routes that take the same key.
    std::shared_ptr<api::http::KeyFailureGate> key_failures;
};

// Server mode's access check and routes over one shared state. Sweeps the scratch archives a
// process that ended mid-export left behind first.
boost::asio::awaitable<ServerRoutes> start_server_routes(ServerRoutesStart start);

}  // namespace quorvale::agent::runtime
