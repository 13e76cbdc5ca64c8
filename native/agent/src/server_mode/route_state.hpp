// route_state.hpp: what the server-mode routes share: the web root, the live access key, the agent
// state and hub for the setup, the readiness signal, the daemon's HTTP service, the log export and
// the failure limiter. Built once per start; only its interior cells change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "base/result.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "listener/admission.hpp"
#include "ports/link_service.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/start_handles.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::server_mode {

// Writes the support bundle to the path; the error's display text.
using LogArchiver = std::function<boost::asio::awaitable<Result<void, std::string>>(std::filesystem::path target)>;
// Blocks until no archive is being written to the path: an export ended early may still be writing
// its archive on the blocking pool.
using ArchiveSettle = std::function<void(const std::filesystem::path& target)>;

struct ServerRouteState {
    std::optional<std::filesystem::path> webroot;
    // The live access key, shared with the management API and the `/rpc` admission.
    agent::ports::SharedTokenCell token;
    std::optional<state::AgentStateStore> store;
    std::optional<event_hub::EventHub> hub;
    std::optional<agent::ports::ServerReadinessReceiver> readiness;
    std::optional<daemon_client::DaemonHttpEndpoint> daemon_http;
    // The agent data directory, where the log export writes its scratch archive.
    std::filesystem::path data_dir;
    LogArchiver export_logs;
    ArchiveSettle settle_export;
    // Absent while the device link does not run.
    std::shared_ptr<ports::LinkService> link;
    std::shared_ptr<listener::AuthFailureLimiter> limiter = std::make_shared<listener::AuthFailureLimiter>();
    bool demo = false;
    bool allow_local_platform = false;
    async::Clock* clock = &async::system_clock();
};

}  // namespace quorvale::agent::server_mode
