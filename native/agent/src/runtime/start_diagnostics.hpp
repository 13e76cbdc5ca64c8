// start_diagnostics.hpp: analytics, and the shared HTTP client whose settings the diagnostics own.
#pragma once

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "runtime/shutdown_order.hpp"
#include "state/data_dir.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

// Spawns the analytics task.
void start_analytics(const async::Executor& executor, state::AgentStateStore store, const state::DataDirectoryRef& dir,
                     const Environment& env, async::ShutdownToken shutdown, ShutdownTasks& tasks);

// Builds the shared HTTP client once; a client that cannot be built fails the start.
[[nodiscard]] Result<void, Error> start_shared_http();

}  // namespace quorvale::agent::runtime
