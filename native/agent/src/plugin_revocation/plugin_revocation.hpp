// plugin_revocation.hpp: the periodic plugin check: shortly after start and then daily, the daemon
// lists its plugins and, when an ordinary (not developer-mode) plugin is installed, fetches the
// market list, against which the daemon itself checks for revoked plugins. The agent disables
// nothing itself and keeps nothing between passes.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/plugin.hpp"

namespace quorvale::agent::plugin_revocation {

inline constexpr std::chrono::seconds kFirstWait{120};
inline constexpr std::chrono::seconds kWaitBetweenPasses{86'400};

// Whether the plugin runs in developer mode (such plugins are not in the market).
bool is_developer_mode(const protocol::PluginDto& plugin);

// The check until the shutdown token is cancelled, or for good once the daemon answers that it
// has no plugin list. Waits on `clock`.
boost::asio::awaitable<void> run(std::shared_ptr<daemon_client::EngineClient> daemon, async::Clock& clock,
                                 async::ShutdownToken shutdown);

// Spawns the check on the runtime with the real clock.
async::JoinHandle<void> spawn(const async::Executor& executor, std::shared_ptr<daemon_client::EngineClient> daemon,
                              async::ShutdownToken shutdown);

}  // namespace quorvale::agent::plugin_revocation
