// power.hpp: switching the machine off once the downloads are done, after a grace delay.
// Clients arm it while a download is active; a one-second task counts the delay down while the
// engine is idle and starts the power-off when it runs out. Every change of the armed delay or of
// the remaining seconds is published as "powerChanged". Only the engine's counts say whether the
// downloads are done, so losing the engine link calls the power-off off.
// The hub lock and the power mutex are never held together, and neither across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "platform/process.hpp"
#include "protocol/agent_status.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::power {

// Set (to any value, even empty) to replace the final power-off by a log line.
inline constexpr std::string_view kDryRunVariable = "QUORVALE_SHUTDOWN_DRY_RUN";
inline constexpr std::chrono::seconds kTickPeriod{1};

// PowerState: shared by the power task, the gateway and the tray.
class PowerState {
public:
    explicit PowerState(event_hub::EventHub hub, async::Clock& clock = async::system_clock())
        : hub_(std::move(hub)), clock_(&clock) {}

    // Arms the power-off with the delay when the linked engine reports an active download (pending
    // or retrying tasks alone do not count, nor the last counts of an engine that is gone); arming
    // again restarts a running countdown. Publishes either way and says whether it armed.
    bool arm(std::uint64_t delay_secs);
    // Calls the power-off and its countdown off, and publishes.
    void disarm();
    // The engine link dropped: a download may have been lost with the engine, and a new engine
    // would count as idle. An armed power-off is called off (WARN line) and the change published;
    // an arm that read the counts before the drop does not take.
    void link_lost();
    // Publishes the current status when it differs from the one the hub holds.
    void publish();
    // The status as clients see it now.
    protocol::PowerStatusDto status() const;

    // One step of the power task, for the tick due at `at`: a busy engine stops the countdown, an
    // idle one starts it or, at its end, disarms. Publishes; true when the power-off is due now.
    // The countdown is measured between tick instants, never the moments the ticks happen to run.
    bool tick(async::Clock::time_point at);

    const event_hub::EventHub& hub() const noexcept { return hub_; }
    async::Clock& clock() const noexcept { return *clock_; }

private:
    protocol::PowerStatusDto status_locked(async::Clock::time_point now) const;
    void publish_status(const protocol::PowerStatusDto& current);

    event_hub::EventHub hub_;
    async::Clock* clock_;
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> armed_delay_secs_;
    std::optional<async::Clock::time_point> deadline_;
    // Link losses seen so far; lets arm() tell that the link dropped while it read the counts.
    std::uint64_t link_losses_ = 0;
};

// What the power-off action needs of the world.
struct PowerOffSeams {
    const Environment* env = &process_environment();
    platform::ProcessRunner* runner = &platform::system_process_runner();
};

// The power-off request: osascript asks the system to shut down (found through the PATH), waited
// for on the calling thread; with the dry-run variable set only a WARN line. Outcomes are logged.
void power_off(const PowerOffSeams& seams = {});

// The power task: ticks once a second (a late tick delays the next, no catch-up burst) until the
// token is cancelled; an expired countdown starts power_off on the blocking pool.
boost::asio::awaitable<void> run(std::shared_ptr<PowerState> state, async::ShutdownToken shutdown,
                                 PowerOffSeams seams = {});

}  // namespace quorvale::agent::power
