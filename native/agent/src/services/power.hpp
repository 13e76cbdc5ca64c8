// power.hpp: the power-off state the shell and the gateway arm and disarm, and its task.
// The start creates it disarmed; the task only holds it until the agent shuts down.
#pragma once

#include <atomic>
#include <cstdint>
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
    // The delay of the armed power-off, in seconds; meaningless while disarmed.
    std::atomic<std::uint64_t> delay_secs{0};
};

// Arms the power-off only while the engine reports an active task; publishes the power status
// either way and says whether it armed.
bool arm(PowerState& state, std::uint64_t delay_secs);
void disarm(PowerState& state);
// Publishes the power status when it differs from the one the hub holds.
void publish(PowerState& state);

std::shared_ptr<PowerState> create(runtime::EventHub hub);

// Ends when the token is cancelled.
boost::asio::awaitable<void> run(std::shared_ptr<PowerState> state, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::services::power
