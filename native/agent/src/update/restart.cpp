// restart.cpp: the process-wide relaunch slot and the start of its program after exit.
#include "update/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvale::agent::update::restart {

namespace {
constexpr log::Logger kLog("quorvale_agent");
constexpr log::Logger kRestartLog("quorvale_agent::update::restart");
constexpr log::Logger kGatewayRestartLog("quorvale_agent::gateway::restart");

// Replaces this process by the program; returns only with the reason it could not.
std::string exec_program(const shell::RelaunchPlan& plan) {
    const std::string program = plan.program.string();
    if (program.find('\0') != std::string::npos) return "program path contains a NUL byte";
    std::vector<std::string> args{program};
    for (const auto& arg : plan.args) {
        if (arg.find('\0') != std::string::npos) return "argument contains a NUL byte";
        args.push_back(arg);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    const int error = errno;
    return fmt::format("{} (os error {})", std::strerror(error), error);
}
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
    if (plan->replace_process) {
        kRestartLog.info("re-executing agent after update", {{"program", plan->program.string()}});
        const std::string failed = exec_program(*plan);
        kGatewayRestartLog.error("could not restart Quorvale after the update", {{"error", failed}});
        return;
    }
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
