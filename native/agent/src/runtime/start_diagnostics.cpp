// start_diagnostics.cpp: analytics and the shared HTTP client.
#include "runtime/start_diagnostics.hpp"

#include <chrono>
#include <utility>

#include "analytics/analytics.hpp"
#include "http_client/http_client.hpp"

namespace quorvale::agent::runtime {

void start_analytics(const async::Executor& executor, state::AgentStateStore store, const state::DataDirectoryRef& dir,
                     const Environment& env, async::ShutdownToken shutdown, ShutdownTasks& tasks) {
    auto config = analytics::AnalyticsConfig::from_env(std::move(store), dir, env);
    tasks.background.emplace_back("analytics", async::spawn(executor, analytics::run(std::move(config), std::move(shutdown))));
}

Result<void, Error> start_shared_http() {
    auto shared_http = http_client::build(std::chrono::seconds(5), std::chrono::seconds(60));
    if (!shared_http.ok()) return Err(std::move(shared_http).error());
    return {};
}

}  // namespace quorvale::agent::runtime
