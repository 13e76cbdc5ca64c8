// cloud_client.hpp: the cloud client the start creates, with its five background tasks.
// The base URL is checked first: a bad explicit value stops the start rather than fall back.
// Each task ends when the shutdown token is cancelled. The cloud-notification service, the CDN
// worker and the device metadata task start beside it (runtime/start_cloud_notify).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/client.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"
#include "event_hub/event_hub.hpp"
#include "gateway/services/cloud_services.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::cloud {

inline constexpr std::string_view kBuiltInBaseUrl = "https://cloud.quorvale.app";

// VODAVUROZ_BASE_URL when set, UTF-8 and not blank (used untrimmed), else the built-in endpoint.
std::string base_url(const Environment& env = process_environment());


struct CloudInputs {
    std::string base_url;
    daemon_client::DaemonClient daemon;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    async::ShutdownToken shutdown;
    // Spawns the settings-sync task over the new client; without it the task only waits for the shutdown.
    std::function<async::JoinHandle<void>(const CloudApiClient&)> spawn_sync = {};
    // Wakes the settings-sync task (a device disconnected while sync is not connected).
    std::function<void()> sync_change = {};
};

// The client and its tasks under the names the shutdown joins them by.
struct CloudServices {
    std::shared_ptr<CloudApiClient> client;
    std::shared_ptr<gateway::services::CloudAuth> gateway_auth;
    std::shared_ptr<gateway::services::CloudApi> gateway_api;
    async::JoinHandle<void> cloud_sync;
    async::JoinHandle<void> remote_tasks;
};

// Fails with the base URL check's error, starting nothing.
boost::asio::awaitable<Result<CloudServices, CloudError>> create(CloudInputs inputs);

}  // namespace quorvale::agent::cloud
