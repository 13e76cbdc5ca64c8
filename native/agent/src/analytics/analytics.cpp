// analytics.cpp: the analytics task.
// No report is sent by this build; the task keeps its configuration until the shutdown.
#include "analytics/analytics.hpp"

namespace quorvale::agent::analytics {

AnalyticsConfig AnalyticsConfig::from_env(state::AgentStateStore store, state::DataDirectoryRef dir,
                                          const Environment& env) {
    return AnalyticsConfig{.endpoint = env.get("QUORVALE_ANALYTICS_ENDPOINT").value_or(std::string(kDefaultEndpoint)),
                           .app_key = env.get("QUORVALE_ANALYTICS_APP_KEY").value_or(std::string(kDefaultAppKey)),
                           .store = std::move(store),
                           .dir = std::move(dir)};
}

boost::asio::awaitable<void> run(AnalyticsConfig config, async::ShutdownToken shutdown) {
    (void)config;
    co_await shutdown.cancelled();
}

}  // namespace quorvale::agent::analytics
