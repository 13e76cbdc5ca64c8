// restart.hpp: the restart after exit. The shell's Restart action stores a plan in the process-wide
// slot while the agent runs; main carries it out once the agent (or server mode) has ended, so the
// new program never meets the old one's listener, lock or engine lease.
#pragma once

#include <mutex>
#include <optional>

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
// is logged, never thrown. Without a plan nothing happens.
void run_after_exit(PlanSlot& slot, platform::ProcessRunner& runner);
// The same over the process's slot and runner; what main calls.
void run_after_exit();

}  // namespace quorvale::agent::update::restart
