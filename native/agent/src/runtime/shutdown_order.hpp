// shutdown_order.hpp: the end of the agent's run: the tasks of the start are awaited in a fixed
// order, each outcome is logged, and one result is chosen for the whole run.
// Nothing here has a deadline or aborts a background task: each ends with the cancelled token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::runtime {

// The names of the background tasks, in the order the shutdown awaits them.
inline constexpr std::string_view kBackgroundTaskOrder[] = {
    "daemon event projection", "CDN", "cloud notify", "cloud sync", "remote tasks", "device link",
    "device metadata", "background effects", "sound", "analytics", "power", "command-line links", "shell"};

// ShutdownTasks: what the start leaves to the shutdown.
struct ShutdownTasks {
    async::JoinHandle<Result<void, Error>> readiness;
    // By name; awaited in kBackgroundTaskOrder, whatever order they were added in. A name with
    // no handle is passed over.
    std::vector<std::pair<std::string, async::JoinHandle<void>>> background;
    async::JoinHandle<void> bridge;
    // Server mode: the bridge slot holds a placeholder that is aborted first.
    bool abort_bridge = false;
};

// Awaits readiness, the background tasks and the bridge slot in turn and returns the run's
// result: `serving` when it is an error, else the first failure met in that order.
boost::asio::awaitable<Result<void, Error>> ordered_shutdown(Result<void, Error> serving, ShutdownTasks tasks);

// A task that never ends by itself (the bridge slot of server mode).
boost::asio::awaitable<void> pending_forever();

}  // namespace quorvale::agent::runtime
