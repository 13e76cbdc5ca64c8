// analytics.hpp: the analytics configuration read at start and the analytics task.
// The endpoint and key come from the environment, else the built-in values.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::analytics {

inline constexpr std::string_view kDefaultEndpoint = "https://analytics.quorvale.app/v1/events";
inline constexpr std::string_view kDefaultAppKey = "quorvale-agent";

struct AnalyticsConfig {
    std::string endpoint;
    std::string app_key;
    state::AgentStateStore store;
    state::DataDirectoryRef dir;

    // QUORVALE_ANALYTICS_ENDPOINT and QUORVALE_ANALYTICS_APP_KEY when set. Cannot fail.
    static AnalyticsConfig from_env(state::AgentStateStore store, state::DataDirectoryRef dir,
                                    const Environment& env = process_environment());
};

// Ends when the token is cancelled.
boost::asio::awaitable<void> run(AnalyticsConfig config, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::analytics
