// power.cpp: the power-off state, its one-second task and the power-off request.
#include "power/power.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "platform/path_search.hpp"

namespace quorvale::agent::power {

namespace {

constexpr log::Logger kPowerLog("quorvale_agent::power");
constexpr std::string_view kPowerOffTool = "osascript";
constexpr std::chrono::milliseconds kLateTickTolerance{5};
constexpr std::string_view kPowerOffScript = R"(tell app "System Events" to shut down)";

// now + delay, held at the clock's largest instant when the sum would not fit: such a countdown
// never ends, but the task and the published seconds stay sound.
async::Clock::time_point deadline_after(async::Clock::time_point now, std::uint64_t delay_secs) {
    using Duration = async::Clock::duration;
    const auto room = async::Clock::time_point::max() - now;
    const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
    if (room_secs < 0 || delay_secs >= static_cast<std::uint64_t>(room_secs)) return async::Clock::time_point::max();
    return now + std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(delay_secs)));
}

struct EngineLoad {
    bool linked = false;
    std::uint32_t active = 0;
    bool busy = false;
};

EngineLoad engine_load(const event_hub::EventHub& hub) {
    auto guard = hub.lock();
    const auto& tables = guard.tables();
    const auto& stats = tables.daemon().runtime_stats;
    const std::uint64_t waiting = std::uint64_t{stats.pending_tasks} + stats.retry_pending_tasks;
    return {tables.view().daemon_connected, stats.active_tasks, stats.active_tasks != 0 || waiting != 0};
}

// The whole seconds still to run after the current one: 59 down to 0 for a delay of 60, then the
// power-off. Ticks are a whole number of seconds apart, or a part of a second more after a late
// one; rounded this way, neither lands on the edge of a second, so each value shows exactly once.
std::uint64_t seconds_after_this_one(async::Clock::duration left) {
    if (left <= async::Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count() - 1);
}

}  // namespace

bool PowerState::arm(std::uint64_t delay_secs) {
    std::uint64_t losses = 0;
    {
        std::lock_guard lock(mutex_);
        losses = link_losses_;
    }
    const EngineLoad load = engine_load(hub_);
    bool armed = false;
    if (load.linked && load.active != 0) {
        std::lock_guard lock(mutex_);
        // Counts read from a link that has dropped since describe an engine that may be gone.
        if (link_losses_ == losses) {
            armed_delay_secs_ = delay_secs;
            deadline_.reset();
            armed = true;
        }
    }
    publish();
    return armed;
}

void PowerState::link_lost() {
    bool was_armed = false;
    {
        std::lock_guard lock(mutex_);
        ++link_losses_;
        was_armed = armed_delay_secs_.has_value();
        armed_delay_secs_.reset();
        deadline_.reset();
    }
    if (was_armed) {
        kPowerLog.warn(
            "daemon connection lost: power-off after downloads cancelled, as the downloads may not have finished");
    }
    publish();
}

void PowerState::disarm() {
    {
        std::lock_guard lock(mutex_);
        armed_delay_secs_.reset();
        deadline_.reset();
    }
    publish();
}

protocol::PowerStatusDto PowerState::status_locked(async::Clock::time_point now) const {
    protocol::PowerStatusDto status;
    status.armed_delay_secs = armed_delay_secs_;
    if (deadline_) {
        const auto left = *deadline_ > now ? *deadline_ - now : async::Clock::duration::zero();
        status.countdown_remaining_secs = seconds_after_this_one(left);
    }
    return status;
}

protocol::PowerStatusDto PowerState::status() const {
    std::lock_guard lock(mutex_);
    return status_locked(clock_->now());
}

void PowerState::publish() { publish_status(status()); }

void PowerState::publish_status(const protocol::PowerStatusDto& current) {
    {
        auto guard = hub_.lock();
        if (guard.tables().view().power == current) return;
    }
    hub_.publish(protocol::AgentEvent::power_changed(current));
}

bool PowerState::tick(async::Clock::time_point at) {
    const bool busy = engine_load(hub_).busy;
    bool due = false;
    protocol::PowerStatusDto current;
    {
        std::lock_guard lock(mutex_);
        if (armed_delay_secs_) {
            if (busy) {
                deadline_.reset();
            } else {
                if (!deadline_) deadline_ = deadline_after(at, *armed_delay_secs_);
                if (at >= *deadline_) {
                    armed_delay_secs_.reset();
                    deadline_.reset();
                    due = true;
                }
            }
        }
        current = status_locked(at);
    }
    publish_status(current);
    return due;
}

void power_off(const PowerOffSeams& seams) {
    if (seams.env->get(kDryRunVariable).has_value()) {
        kPowerLog.warn("shutdown dry-run: would power off now");
        return;
    }
    kPowerLog.info("all downloads finished: powering off");
    auto tool = platform::find_on_path(*seams.env, kPowerOffTool);
    if (!tool) {
        kPowerLog.error("could not run power-off command",
                        {{"error", std::make_error_code(std::errc::no_such_file_or_directory).message()}});
        return;
    }
    auto ran = seams.runner->run(platform::ProcessCommand{.program = *tool, .args = {"-e", std::string(kPowerOffScript)}});
    if (!ran) {
        const auto code = platform::os_error(ran.error());
        kPowerLog.error("could not run power-off command", {{"error", code ? code->message() : ran.error().display()}});
    } else if (ran->status.success()) {
        kPowerLog.info("power-off request accepted");
    } else {
        kPowerLog.error("power-off request failed", {{"status", ran->status.describe()}});
    }
}

boost::asio::awaitable<void> run(std::shared_ptr<PowerState> state, async::ShutdownToken shutdown, PowerOffSeams seams) {
    auto& clock = state->clock();
    auto executor = co_await boost::asio::this_coro::executor;
    auto next = clock.now();
    while (!shutdown.is_cancelled()) {
        // One wait on both, so the tick that comes each second costs no cancelled branch; which
        // is checked first is drawn each round.
        const auto first = co_await async::wait_any_until_from(async::random_first(2), clock, next,
                                                               shutdown.cancelled_source());
        if (first == 0) break;
        if (state->tick(next)) {
            async::spawn_detached(executor, async::run_blocking([seams] { power_off(seams); }));
        }
        // A tick that came late moves the schedule: the next one follows a full period later.
        const auto now = clock.now();
        next = now > next + kLateTickTolerance ? now + kTickPeriod : next + kTickPeriod;
    }
}

}  // namespace quorvale::agent::power
