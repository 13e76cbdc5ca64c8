// restart.cpp: the process-wide relaunch slot and the start of its program after exit.
#include "update/restart.hpp"

#include <utility>

#include "base/log.hpp"

namespace quorvale::agent::update::restart {

namespace {
constexpr log::Logger kLog("quorvale_agent");
}  // namespace

void PlanSlot::store(shell::RelaunchPlan plan) {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
}

std::optional<shell::RelaunchPlan> PlanSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(plan_, std::nullopt);
}

bool PlanSlot::relaunch_planned() const {
    std::lock_guard lock(mutex_);
    return plan_ && plan_->relaunch;
}

PlanSlot& process_slot() {
    static PlanSlot slot;
    return slot;
}

void run_after_exit(PlanSlot& slot, platform::ProcessRunner& runner) {
    auto plan = slot.take();
    if (!plan) return;
    kLog.info("starting program after exit", {{"program", plan->program.string()}});
    // Like every child, it leads its own process group: a signal aimed at whatever started the
    // agent does not reach it.
    const platform::ProcessCommand command{.program = plan->program,
                                           .args = plan->args,
                                           .standard_input = platform::Stdio::null()};
    auto started = runner.spawn(command);
    if (!started.ok()) {
        kLog.error("could not restart Quorvale after the update", {{"error", started.error()}});
    }
}

void run_after_exit() { run_after_exit(process_slot(), platform::system_process_runner()); }

}  // namespace quorvale::agent::update::restart
