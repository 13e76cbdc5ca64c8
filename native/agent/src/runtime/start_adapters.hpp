// start_adapters.hpp: the small bridges the start puts between services that were built apart:
// the full quit's view of the daemon client, the sound service's preference source, and the
// gateway's lifecycle hook.
// Each adapter only forwards; none keeps state of its own.
#pragma once

#include <memory>

#include "daemon_client/client.hpp"
#include "gateway/frames.hpp"
#include "gateway/services/power.hpp"
#include "lifecycle/lifecycle.hpp"
#include "runtime/event_hub.hpp"
#include "sound/service.hpp"

namespace quorvale::agent::runtime {

// The full quit's three ways to the daemon, over the agent's daemon client.
class ClientQuitPort final : public lifecycle::DaemonQuitPort {
public:
    explicit ClientQuitPort(daemon_client::DaemonClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<Result<void, protocol::RpcErrorData>> call_shutdown() override;
    boost::asio::awaitable<Result<std::optional<std::string>, std::string>> find_published() override;
    boost::asio::awaitable<Result<void, std::string>> request_shutdown(std::string url) override;

private:
    daemon_client::DaemonClient client_;
};

// The agent preferences in the hub's tables, for the sound service.
class HubSoundSettings final : public sound::SoundSettingsSource {
public:
    explicit HubSoundSettings(EventHub hub) : hub_(std::move(hub)) {}
    void read_preferences(const std::function<void(const PreferenceValues&)>& read) override;

private:
    EventHub hub_;
};

// The gateway's quit request, and the flags that choose a session's close reason.
class GatewayLifecycle final : public gateway::services::Lifecycle {
public:
    explicit GatewayLifecycle(std::shared_ptr<lifecycle::LifecycleContext> context) : context_(std::move(context)) {}
    void request_full_quit() override { lifecycle::request_full_quit(context_); }
    gateway::LifecycleFlags flags() const;

private:
    std::shared_ptr<lifecycle::LifecycleContext> context_;
};

}  // namespace quorvale::agent::runtime
