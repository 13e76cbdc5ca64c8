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

// The watch over an updated program's first start. A plan that replaces this process by the
// program of a journalled swap starts that program as a child and turns this process into
// `<previous program> --watch-update-start <child> <folder> <program> <args...>`, which keeps the
// process id a service manager knows, passes the signals it gets on to the child and ends as the
// child ends once the child confirmed its start (the swap journal of `folder` is gone, see
// replace::recover_swap). When the child ends before that, or does not confirm within the limit
// (update::start_confirm_limit, 180 s; it is then ended first), the watch puts the previous
// programs back and runs the previous program again, with the same arguments, in this process;
// when it cannot, the process ends with a failure status, so that a service manager starts it
// again. The previous program then reports the install as incomplete.
inline constexpr std::string_view kWatchStartCommand = "--watch-update-start";
// The same over an updated app bundle, which a system tool starts: a detached
// `<previous program> --watch-app-start <folder> <start program> <args...>` waits for the journal of
// the bundle swap in `folder` to go; when the limit passes first it ends what runs from the new
// app, puts the previous bundle back and starts the app again.
inline constexpr std::string_view kWatchAppCommand = "--watch-app-start";
// The watch's exit status when `args` (the command line after the program) ask for it.
std::optional<int> run_start_watch(std::span<const std::string> args);

}  // namespace quorvale::agent::update::restart
