// power.hpp: the power-off state the shell and the gateway arm and disarm, and its task.
// The start creates it disarmed; the task only holds it until the agent shuts down.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "runtime/event_hub.hpp"

namespace quorvale::agent::services::power {

// PowerState: shared by the power task, the shell and the gateway.
struct PowerState {
    explicit PowerState(runtime::EventHub event_hub) : hub(std::move(event_hub)) {}
    runtime::EventHub hub;
    // Disarmed: no power-off is planned and no countdown runs.
    std::atomic<bool> armed{false};
};

std::shared_ptr<PowerState> create(runtime::EventHub hub);

// Ends when the token is cancelled.
boost::asio::awaitable<void> run(std::shared_ptr<PowerState> state, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::services::power
