// cloud_client.hpp: the cloud client the start creates, with the settings-sync task.
// The base URL is checked first: a bad explicit value stops the start rather than fall back.
// The task ends when the shutdown token is cancelled. The cloud-notification service, the CDN
// worker, the device metadata task (runtime/start_cloud_notify) and the remote-task service
// (runtime/start_remote) start beside it over the same client.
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
#include "daemon_client/engine_client.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/cloud_api.hpp"
#include "ports/cloud_auth.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::cloud {

inline constexpr std::string_view kBuiltInBaseUrl = "https://cloud.quorvale.app";

// VODAVUROZ_BASE_URL when set, UTF-8 and not blank (used untrimmed), else the built-in endpoint.
std::string base_url(const Environment& env = process_environment());


struct CloudInputs {
    std::string base_url;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    async::ShutdownToken shutdown;
    // Spawns the settings-sync task over the new client; without it the task only waits for the shutdown.
    std::function<async::JoinHandle<void>(const CloudApiClient&)> spawn_sync = {};
    // Wakes the settings-sync task (a device disconnected while sync is not connected).
    std::function<void()> sync_change = {};
    // Wakes the remote-task service (a device disconnected while the cloud is not connected).
    std::function<void()> remote_reconnect = {};
};

// The client and its tasks under the names the shutdown joins them by.
struct CloudServices {
    std::shared_ptr<CloudApiClient> client;
    std::shared_ptr<ports::CloudAuth> gateway_auth;
    std::shared_ptr<ports::CloudApi> gateway_api;
    async::JoinHandle<void> cloud_sync;
};

// Fails with the base URL check's error, starting nothing.
boost::asio::awaitable<Result<CloudServices, CloudError>> create(CloudInputs inputs);

}  // namespace quorvale::agent::cloud
