// restart.cpp: the process-wide relaunch slot and the start of its program after exit.
#include "update/restart.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "platform/platform_tools.hpp"
#include "platform/unique_fd.hpp"
#include "state/atomic_file.hpp"
#include "update/install/replace.hpp"

namespace quorvale::agent::update::restart {

namespace {
constexpr log::Logger kAgentLog("quorvale_agent");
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
    return os_error_text(errno);
}
// Whether process `pid` still runs.
bool still_running(pid_t pid) {
    const std::string path = fmt::format("/proc/{}/stat", pid);
    const platform::UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return stat.valid() && stat_shows_running(stat.get());
}

bool journal_present(const std::filesystem::path& folder) {
    std::error_code checked;
    return std::filesystem::exists(
        std::filesystem::symlink_status(folder / std::string(install::replace::kJournalName), checked));
}

// Starts the watch from this program's own file, detached: an intermediate child starts it and
// ends at once, so it never waits as a zombie of the program that replaces this one.
void start_watch(const std::filesystem::path& folder) {
    std::vector<std::string> args{"quorvale-agent", std::string(kWatchStartCommand), std::to_string(::getpid()),
                                  folder.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        kRestartLog.warn("cannot watch the start of the updated program", {{"error", std::strerror(errno)}});
        return;
    }
    if (child == 0) {
        if (::fork() == 0) {
            ::setsid();
            // Nothing of the agent's (its lock, sockets, files) stays open in the watch.
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            ::execv("/proc/self/exe", argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<int> run_start_watch(std::span<const std::string> args) {
    if (args.empty() || args.front() != kWatchStartCommand) return std::nullopt;
    if (args.size() != 3) return 2;
    pid_t pid = 0;
    try {
        pid = static_cast<pid_t>(std::stol(args[1]));
    } catch (const std::exception&) {
        return 2;
    }
    const std::filesystem::path folder(args[2]);
    const auto deadline = std::chrono::steady_clock::now() + kStartConfirmLimit;
    for (;;) {
        if (!journal_present(folder)) return 0;
        const bool ended = !still_running(pid);
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            // Looked at again: the program may have confirmed just before it ended.
            if (!journal_present(folder)) return 0;
            const auto undone = install::replace::undo_swap(folder);
            std::fprintf(stderr, "quorvale-agent: the updated program %s; %s\n",
                         ended ? "ended before it confirmed its start" : "did not confirm its start in time",
                         undone == install::replace::SwapOutcome::undone ? "the previous program is back"
                                                                          : "the previous program could not be put back");
            return undone == install::replace::SwapOutcome::undone ? 0 : 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool stat_shows_running(int stat_fd) {
    // Read with the descriptor calls: a process that ends between the open and the read fails the
    // read (ESRCH), which a stream would throw out of the watch.
    const auto read = state::atomic_file::read_all(stat_fd);
    if (!read.ok()) return false;
    const std::string& text = read.value();
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char code = text[close + 2];
    return code != 'Z' && code != 'X' && code != 'x';
}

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

std::optional<std::string> run_after_exit(PlanSlot& slot, platform::ProcessRunner& runner) {
    auto plan = slot.take();
    if (!plan) return std::nullopt;
    if (plan->replace_process) {
        kRestartLog.info("re-executing agent after update", {{"program", plan->program.string()}});
        const auto folder = plan->program.parent_path();
        const bool swapped = journal_present(folder);
        if (swapped) start_watch(folder);
        const std::string failed = exec_program(*plan);
        kGatewayRestartLog.error("could not restart Quorvale after the update", {{"error", failed}});
        if (swapped) (void)install::replace::undo_swap(folder);
        return fmt::format("could not restart Quorvale after the update: {}", failed);
    }
    kAgentLog.info("starting program after exit", {{"program", plan->program.string()}});
    // Like every child, it leads its own process group: a signal aimed at whatever started the
    // agent does not reach it. A system tool (the app relaunch's "open") goes through the tool table.
    const platform::ProcessCommand command{.program = platform::platform_tool(plan->program).value_or(plan->program),
                                           .args = plan->args,
                                           .standard_input = platform::Stdio::null()};
    auto started = runner.spawn(command);
    if (!started.ok()) {
        kAgentLog.error("could not restart Quorvale after the update", {{"error", started.error()}});
    }
    return std::nullopt;
}

std::optional<std::string> run_after_exit() { return run_after_exit(process_slot(), platform::system_process_runner()); }

}  // namespace quorvale::agent::update::restart
