// restart.hpp: the restart after exit. The shell's Restart action stores a plan in the process-wide
// slot while the agent runs; main carries it out once the agent (or server mode) has ended, so the
// new program never meets the old one's listener, lock or engine lease.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/process.hpp"
#include "shell/agent_port.hpp"

namespace quorvale::agent::update::restart {

// PlanSlot: holds at most one plan; storing replaces (and releases) the plan stored before.
class PlanSlot final : public shell::RelaunchPlanSlot {
public:
    void store(shell::RelaunchPlan plan) override;
    // Empties the slot and gives what it held.
    std::optional<shell::RelaunchPlan> take();
    // Whether a plan is stored with its relaunch flag set: the gateway then closes its clients
    // with "service-restart".
    bool relaunch_planned() const;

private:
    mutable std::mutex mutex_;
    std::optional<shell::RelaunchPlan> plan_;
};

// The process's slot.
PlanSlot& process_slot();

// Starts the stored program, if a plan is stored, and leaves it running on its own; a failure
// is logged, never thrown. Without a plan nothing happens. A plan that replaces this process by
// the program of a journalled update swap first starts the watch below; when the replacement
// itself fails, the swap is undone and the reason is returned, so the process ends with a failure.
[[nodiscard]] std::optional<std::string> run_after_exit(PlanSlot& slot, platform::ProcessRunner& runner);
// The same over the process's slot and runner; what main calls.
[[nodiscard]] std::optional<std::string> run_after_exit();

// The watch over an updated program's first start: a copy of the previous program, started as
// `<program> --watch-update-start <pid> <folder>` just before the process replaces itself. It
// waits until the swap journal of `folder` is gone (the new program confirmed its start, see
// replace::recover_swap); when process `pid` ends first, or kStartConfirmLimit passes, it puts
// the previous programs back. The next start of the previous program then reports the install
// as incomplete.
inline constexpr std::string_view kWatchStartCommand = "--watch-update-start";
inline constexpr std::chrono::seconds kStartConfirmLimit{180};
// Whether the process whose /proc/<pid>/stat is open as `stat_fd` still runs: false once it has
// ended, as a zombie or gone altogether (the read is then refused).
bool stat_shows_running(int stat_fd);
// The watch's exit status when `args` (the command line after the program) ask for it.
std::optional<int> run_start_watch(std::span<const std::string> args);

}  // namespace quorvale::agent::update::restart
