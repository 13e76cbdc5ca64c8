// start_diagnostics.hpp: analytics, and the egress planner the services that plan their downloads ask.
#pragma once

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/client.hpp"
#include "egress/egress.hpp"
#include "runtime/shutdown_order.hpp"
#include "state/data_dir.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

// Spawns the analytics task.
void start_analytics(const async::Executor& executor, state::AgentStateStore store, const state::DataDirectoryRef& dir,
                     const Environment& env, async::ShutdownToken shutdown, ShutdownTasks& tasks);

// A source of the engine's egress planner, for one service that plans its downloads.
egress::EgressPlanSource egress_plan_source(daemon_client::DaemonClient daemon);

}  // namespace quorvale::agent::runtime
