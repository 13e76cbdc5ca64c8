// power.cpp: arming and disarming the power-off, and the power task.
// No countdown runs in this build, so the task waits for the shutdown only.
#include "services/power.hpp"

namespace quorvale::agent::services::power {

bool arm(PowerState& state, std::uint64_t delay_secs) {
    std::uint32_t active = 0;
    {
        auto guard = state.hub.lock();
        active = guard.tables().daemon().runtime_stats.active_tasks;
    }
    if (active != 0) {
        state.delay_secs.store(delay_secs);
        state.armed.store(true);
    }
    publish(state);
    return active != 0;
}

void disarm(PowerState& state) {
    state.armed.store(false);
    publish(state);
}

void publish(PowerState& state) {
    protocol::PowerStatusDto status;
    if (state.armed.load()) status.armed_delay_secs = state.delay_secs.load();
    {
        auto guard = state.hub.lock();
        if (guard.tables().view().power == status) return;
    }
    state.hub.publish(protocol::AgentEvent::power_changed(status));
}

std::shared_ptr<PowerState> create(runtime::EventHub hub) { return std::make_shared<PowerState>(std::move(hub)); }

boost::asio::awaitable<void> run(std::shared_ptr<PowerState> state, async::ShutdownToken shutdown) {
    co_await shutdown.cancelled();
    state->armed.store(false);
}

}  // namespace quorvale::agent::services::power
