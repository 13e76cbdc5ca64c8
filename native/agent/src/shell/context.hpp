// context.hpp: the desktop shell's shared record, one per agent: client counts, launch
// bookkeeping of the desktop UI, the task-window intents, the selection subscription and the
// residency flags the shell task keeps up to date.
// Lock order: prompt_mutex before the hub's lock; each plain mutex is held only to copy or update.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "platform/process.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/agent_status.hpp"
#include "shell/agent_port.hpp"

namespace quorvale::agent::shell {

using Instant = async::Clock::time_point;

// Two desktop launches for prompts or task windows start at least this far apart.
inline constexpr std::chrono::seconds kLaunchSpacing{1};

// The later of a pending time and `candidate`.
inline Instant later_of(const std::optional<Instant>& current, Instant candidate) {
    return current ? std::max(*current, candidate) : candidate;
}

// ShowWindowLaunch: the coalescing state of main-window launches.
struct ShowWindowLaunch {
    std::optional<Instant> last_launch_at;
    bool in_flight = false;
};

// TaskWindowIntents: pending task-window task ids, oldest first, at most 1024.
class TaskWindowIntents {
public:
    static constexpr std::size_t kCapacity = 1024;

    bool empty() const noexcept { return ids_.empty(); }
    std::size_t size() const noexcept { return ids_.size(); }
    const std::string& oldest() const { return ids_.front(); }
    const std::deque<std::string>& ids() const noexcept { return ids_; }
    // Appends; returns the id dropped from a full queue, if any.
    std::optional<std::string> push_back(std::string id);
    std::deque<std::string> take_all() { return std::exchange(ids_, {}); }
    void drop_all() { ids_.clear(); }

private:
    std::deque<std::string> ids_;
};

// PromptLaunchState: launch bookkeeping shared by prompts, the update prompt and task windows.
struct PromptLaunchState {
    TaskWindowIntents intents;
    std::uint64_t omitted_intents = 0;
    std::optional<Instant> next_launch_at;
    std::uint32_t launches_in_flight = 0;
    std::uint32_t task_window_attempts = 0;
    std::uint32_t prompt_attempts = 0;
    std::optional<std::string> update_prompt_version;
    std::uint32_t update_prompt_attempts = 0;
};

// DesktopLauncherConfig: where the desktop UI comes from and how it is started.
struct DesktopLauncherConfig {
    platform::ProcessRunner* runner = nullptr;  // null: the process's runner
    // The desktop UI executable; null: next to the running agent.
    std::function<std::optional<std::filesystem::path>()> locate;
};

struct ShellContext {
    ShellContext(EventHub& hub, daemon_client::EngineClient& daemon, async::Clock& clock,
                 std::optional<protocol::TrayUnavailableReason> tray_unavailable_reason, DesktopLauncherConfig launcher = {})
        : hub(hub), daemon(daemon), clock(clock), tray_unavailable_reason(tray_unavailable_reason), launcher(std::move(launcher)) {}

    EventHub& hub;
    daemon_client::EngineClient& daemon;
    async::Clock& clock;

    // Connected desktop UI sessions, and those that took over the task-window intents.
    std::atomic<std::uint32_t> desktop_clients{0};
    std::atomic<std::uint32_t> task_window_clients{0};

    // Held across one daemon call: updates of the daemon subscription run one at a time.
    async::AsyncMutex selection_mutex;
    bool selection_subscribed = false;  // under selection_mutex

    std::mutex show_window_mutex;
    ShowWindowLaunch show_window_launch;  // under show_window_mutex

    std::mutex prompt_mutex;
    PromptLaunchState prompt_launch;  // under prompt_mutex

    // Wakes the shell task (a desktop UI it launched has exited, an intent was queued).
    async::Notify wake_up;

    // Kept by the shell task on every turn.
    std::atomic<bool> resident{false};
    std::atomic<bool> resident_in_tray{false};
    const std::optional<protocol::TrayUnavailableReason> tray_unavailable_reason;

    DesktopLauncherConfig launcher;
};

// Whether a reason means the tray is not there to be used at all (not built yet, no display).
bool tray_never_usable(const std::optional<protocol::TrayUnavailableReason>& reason);

}  // namespace quorvale::agent::shell
