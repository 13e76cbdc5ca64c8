// readiness.hpp: the task that waits for the daemon and then finishes what the start left for it:
// the one-time legacy migrations, the device link, the gateway token and the API's final switches.
// Spawned once per start; it never restarts itself, and a shutdown drops it wherever it waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "daemon_client/migration.hpp"
#include "protocol/rpc_error.hpp"
#include "event_hub/event_hub.hpp"
#include "server_mode/options.hpp"
#include "ports/start_handles.hpp"
#include "device_link/link_port.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;
namespace json = boost::json;

// Each wait for the daemon link lasts at most this long before the "still waiting" line.
inline constexpr std::chrono::seconds kDaemonWaitSlice{30};
// Pause after a migration failed because the daemon went away.
inline constexpr std::chrono::seconds kMigrationRetryPause{1};

// The result of "daemon.migration.linkExport": an object with these members, or an array of the
// three values in this order.
struct LinkMigrationExport {
    std::optional<json::value> identity;  // absent: null
    std::vector<json::value> roster;
    std::uint64_t revision = 0;

    bool operator==(const LinkMigrationExport&) const = default;
    static Result<LinkMigrationExport, Error> from_value(const json::value& value);
};

// LegacyMigrationError: a failed persist (State) or a failed daemon call (Daemon).
using LegacyMigrationError = daemon_client::MigrationError;

// "daemon.migration.linkExport" without params; an answer that does not read is {code internal}.
net::awaitable<Result<LinkMigrationExport, protocol::RpcErrorData>> link_export(daemon_client::EngineClient& engine);
// "daemon.migration.linkAck" with {"revision"}; its outcome is of no interest.
net::awaitable<void> acknowledge_link(daemon_client::EngineClient& engine, std::uint64_t revision);
// The gateway migration (export, store, publish "gatewayChanged", acknowledge) into the agent state and hub.
net::awaitable<Result<void, LegacyMigrationError>> import_gateway_settings(daemon_client::EngineClient& engine,
                                                                         state::AgentStateStore store,
                                                                         event_hub::EventHub hub);

// Everything runtime::run hands to the readiness task.
struct ReadinessInputs {
    // The engine client: its link-up flag and changes, and the migration calls.
    std::shared_ptr<daemon_client::EngineClient> daemon;
    state::AgentStateStore state;
    event_hub::EventHub hub;
    agent::ports::SharedApiEndpointToggles toggles;
    agent::ports::SharedTokenCell token;
    // The gateway state's link members with the link engine behind them.
    std::shared_ptr<device_link::DeviceLinkPort> link;
    async::ShutdownToken shutdown;
    // Server mode only.
    std::optional<agent::ports::ServerModeRecord> server;
    async::Clock* clock = &async::system_clock();
};

// The spawned body: the readiness steps raced against the shutdown token. Nothing when they
// finished or the token won (silently); their error otherwise, logged at ERROR.
net::awaitable<Result<void, Error>> run_daemon_readiness(ReadinessInputs inputs);

// The readiness steps themselves.
net::awaitable<Result<void, Error>> daemon_readiness_task(ReadinessInputs& inputs);

// Spawns the readiness task into the shutdown's readiness slot with `inputs` (whose `server` is
// filled here in server mode). Gives server mode's readiness receiver; in tray mode nobody waits
// for readiness, so the sender goes at once and receivers would see it closed.
agent::ports::ServerReadinessReceiver start_readiness(const async::Executor& executor, ReadinessInputs inputs,
                                                         const std::optional<server_mode::ServerModeOptions>& server,
                                                         async::JoinHandle<Result<void, Error>>& slot);

}  // namespace quorvale::agent::runtime
