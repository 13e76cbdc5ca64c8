// start_diagnostics.cpp: analytics and the egress planner's sources.
#include "runtime/start_diagnostics.hpp"

#include <utility>

#include "analytics/analytics.hpp"

namespace quorvale::agent::runtime {

void start_analytics(const async::Executor& executor, state::AgentStateStore store, const state::DataDirectoryRef& dir,
                     const Environment& env, async::ShutdownToken shutdown, ShutdownTasks& tasks) {
    auto config = analytics::AnalyticsConfig::from_env(std::move(store), dir, env);
    tasks.background.emplace_back("analytics", async::spawn(executor, analytics::run(std::move(config), std::move(shutdown))));
}

egress::EgressPlanSource egress_plan_source(daemon_client::DaemonClient daemon) {
    auto planner = egress::daemon_planner(std::move(daemon));
    return egress::make_plan_source([planner = std::move(planner)] { return planner; });
}

}  // namespace quorvale::agent::runtime
