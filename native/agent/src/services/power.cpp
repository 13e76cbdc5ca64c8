// power.cpp: the power task.
// Nothing arms a power-off in this build, so the task waits for the shutdown only.
#include "services/power.hpp"

namespace quorvale::agent::services::power {

std::shared_ptr<PowerState> create(runtime::EventHub hub) { return std::make_shared<PowerState>(std::move(hub)); }

boost::asio::awaitable<void> run(std::shared_ptr<PowerState> state, async::ShutdownToken shutdown) {
    co_await shutdown.cancelled();
    state->armed.store(false);
}

}  // namespace quorvale::agent::services::power
