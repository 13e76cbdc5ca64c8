// launcher.cpp: the three ways the shell starts the desktop UI.
// No lock is held while spawning: the show-window mutex and the prompt mutex are taken only for
// the few fields they guard.
#include "shell/launcher.hpp"

#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "shell/log_target.hpp"

namespace quorvale::agent::shell {

namespace {

using platform::PlatformError;

platform::ProcessRunner& runner_of(const ShellContext& context) {
    return context.launcher.runner != nullptr ? *context.launcher.runner : platform::system_process_runner();
}

Result<void, PlatformError> start(const ShellContext& context, std::vector<std::string> args, std::function<void()> on_exit) {
    auto exe = context.launcher.locate ? context.launcher.locate() : platform::desktop_executable();
    return platform::launch_desktop(runner_of(context), exe, std::move(args), std::move(on_exit));
}

void lower_launches_in_flight(ShellContext& context) {
    std::lock_guard lock(context.prompt_mutex);
    if (context.prompt_launch.launches_in_flight > 0) --context.prompt_launch.launches_in_flight;
}

}  // namespace

void show_window(const std::shared_ptr<ShellContext>& context) {
    {
        std::lock_guard lock(context->show_window_mutex);
        ShowWindowLaunch& launch = context->show_window_launch;
        const Instant now = context->clock.now();
        if (launch.last_launch_at) {
            const auto elapsed = now > *launch.last_launch_at ? now - *launch.last_launch_at : async::Clock::duration::zero();
            if (elapsed < kShowWindowCoalesce || (elapsed < kShowWindowInFlight && launch.in_flight)) {
                kLog.debug("desktop launch for show-window already in flight; coalesced");
                return;
            }
        }
        launch.last_launch_at = now;
        launch.in_flight = true;
    }
    // The reaper thread may outlive the runtime: it holds the shell only weakly, so the shell and
    // the services it keeps are never destroyed there after their event loop is gone.
    auto started = start(*context, {}, [weak = std::weak_ptr<ShellContext>(context)] {
        const auto alive = weak.lock();
        if (!alive) return;
        std::lock_guard lock(alive->show_window_mutex);
        alive->show_window_launch.in_flight = false;
    });
    if (!started) {
        {
            std::lock_guard lock(context->show_window_mutex);
            context->show_window_launch.in_flight = false;
        }
        kLog.warn("could not launch desktop", {{"error", started.error()}});
    }
}

Result<void, PlatformError> launch_desktop_with_args(const std::shared_ptr<ShellContext>& context, std::vector<std::string> args) {
    auto started = start(*context, std::move(args), [weak = std::weak_ptr<ShellContext>(context)] {
        const auto alive = weak.lock();
        if (!alive) return;
        lower_launches_in_flight(*alive);
        alive->wake_up.notify_one();
    });
    if (!started) lower_launches_in_flight(*context);
    return started;
}

Result<void, PlatformError> launch_desktop(const ShellContext& context, std::vector<std::string> args) {
    return start(context, std::move(args), nullptr);
}

}  // namespace quorvale::agent::shell
