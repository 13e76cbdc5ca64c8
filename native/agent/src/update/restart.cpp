// restart.cpp: the process-wide relaunch slot and the start of its program after exit.
#include "update/restart.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "platform/platform_tools.hpp"
#include "update/deployment.hpp"
#include "update/install/macos.hpp"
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
bool journal_present(const std::filesystem::path& folder) {
    std::error_code checked;
    return std::filesystem::exists(
        std::filesystem::symlink_status(folder / std::string(install::replace::kJournalName), checked));
}

// How long the watch gives a hung new program to end once it is told to, before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);

// The new program the watch waits on; the signals the watch is sent go on to it.
volatile sig_atomic_t g_watched = 0;

void forward_signal(int signal) {
    if (g_watched > 0) ::kill(static_cast<pid_t>(g_watched), signal);
}

// The status a process ends with when it passes on `status` (of waitpid).
int passed_on(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Ends the new program: told first, killed when it does not go within the grace.
void end_program(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kEndGrace;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Puts the previous programs back and runs the previous program again in this process, with the
// arguments the new one had; returns a failure status only when that cannot be done, so that a
// service manager starts the service again.
int put_back_and_run_previous(const std::filesystem::path& folder, std::span<const std::string> command, bool ended) {
    const auto undone = install::replace::undo_swap(folder);
    const bool back = undone == install::replace::SwapOutcome::undone;
    std::fprintf(stderr, "quorvale-agent: the updated program %s; %s\n",
                 ended ? "ended before it confirmed its start" : "did not confirm its start in time",
                 back ? "the previous program is back and starts again" : "the previous program could not be put back");
    if (!back || command.empty()) return 1;
    std::vector<std::string> args(command.begin(), command.end());
    auto argv = argv_of(args);
    g_watched = 0;
    ::execv(args.front().c_str(), argv.data());
    std::fprintf(stderr, "quorvale-agent: could not start the previous program: %s\n", std::strerror(errno));
    return 1;
}

// The watch over `pid`, the new program and a child of this process: until the swap journal of
// `folder` is gone the program has not confirmed its start. Confirmed, the watch waits for it and
// ends as it ends. Ended before that, or hung past the limit (it is ended first), the previous
// programs are put back and the previous program, `command`, runs again in this process.
int watch_child(pid_t pid, const std::filesystem::path& folder, std::span<const std::string> command) {
    g_watched = pid;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::signal(signal, forward_signal);
    const auto deadline = std::chrono::steady_clock::now() + update::start_confirm_limit();
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            if (!journal_present(folder)) return passed_on(status);
            return put_back_and_run_previous(folder, command, true);
        }
        if (ended < 0 && errno != EINTR) return 1;
        if (!journal_present(folder)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            end_program(pid);
            // It may have confirmed just before it was ended: then it is the installed program,
            // and the service manager is left to start it again.
            if (!journal_present(folder)) return 1;
            return put_back_and_run_previous(folder, command, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return passed_on(status);
}

// Starts the new program as a child and watches its first start from a fresh image of this
// program's own file, so that nothing of the agent this process was (its heap, its threads) stays
// beside the new one; only when that image cannot start does the watch run here.
[[noreturn]] void start_and_watch(const shell::RelaunchPlan& plan, const std::filesystem::path& folder) {
    std::vector<std::string> command{plan.program.string()};
    command.insert(command.end(), plan.args.begin(), plan.args.end());
    // Nothing of the agent's (its lock, sockets, files) passes to the new program or the watch.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "quorvale-agent: could not start the updated program: %s\n", std::strerror(errno));
        std::_Exit(put_back_and_run_previous(folder, command, true));
    }
    if (child == 0) {
        const std::string failed = exec_program(plan);
        std::fprintf(stderr, "quorvale-agent: could not restart Quorvale after the update: %s\n", failed.c_str());
        ::_exit(127);
    }
    std::vector<std::string> args{"quorvale-agent", std::string(kWatchStartCommand), std::to_string(child), folder.string()};
    args.insert(args.end(), command.begin(), command.end());
    auto argv = argv_of(args);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(watch_child(child, folder, command));
}

// Ends every process whose program lies inside `app`: told first, killed when it does not go.
void end_programs_inside(const std::filesystem::path& app) {
    const std::string inside = app.string() + "/";
    const auto found = [&inside] {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code unreadable;
            const auto program = std::filesystem::read_symlink(it->path() / "exe", unreadable);
            if (!unreadable && program.string().starts_with(inside)) pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return pids;
    };
    for (const pid_t pid : found()) ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kEndGrace;
    while (std::chrono::steady_clock::now() < until && !found().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const pid_t pid : found()) ::kill(pid, SIGKILL);
}

// The watch over an updated app's first start, detached from the agent: until the journal of the
// bundle swap in `folder` is gone the new app has not confirmed. When the limit passes first, what
// runs from the new app is ended, the previous bundle is put back and `command` (the start of the
// app) runs again.
int watch_app(const std::filesystem::path& folder, std::span<const std::string> command) {
    const auto deadline = std::chrono::steady_clock::now() + update::start_confirm_limit();
    while (std::chrono::steady_clock::now() < deadline) {
        if (!install::macos::journalled_app(folder)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto app = install::macos::journalled_app(folder);
    if (!app) return 0;
    end_programs_inside(*app);
    const auto undone = install::macos::undo_app_swap(folder);
    const bool back = undone == install::replace::SwapOutcome::undone;
    std::fprintf(stderr, "quorvale-agent: the updated app did not confirm its start in time; %s\n",
                 back ? "the previous app is back and starts again" : "the previous app could not be put back");
    if (!back || command.empty()) return 1;
    std::vector<std::string> args(command.begin(), command.end());
    auto argv = argv_of(args);
    ::execv(args.front().c_str(), argv.data());
    return 1;
}

// Starts the watch over the app's start from this program's own file, detached: an intermediate
// child starts it and ends at once, so it never waits as a zombie of the agent.
void start_app_watch(const std::filesystem::path& folder, const platform::ProcessCommand& start) {
    std::vector<std::string> args{"quorvale-agent", std::string(kWatchAppCommand), folder.string(), start.program.string()};
    args.insert(args.end(), start.args.begin(), start.args.end());
    auto argv = argv_of(args);
    const pid_t child = ::fork();
    if (child < 0) {
        kRestartLog.warn("cannot watch the start of the updated app", {{"error", std::strerror(errno)}});
        return;
    }
    if (child == 0) {
        if (::fork() == 0) {
            ::setsid();
            // Nothing of the agent's (its lock, sockets, files, its standard streams, which whoever
            // started the agent waits on) stays open in the watch.
            if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
                for (int stream = 0; stream <= 2; ++stream) ::dup2(null, stream);
            }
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

// The folder of the journalled bundle swap whose app `plan` starts, if any.
std::optional<std::filesystem::path> app_swap_folder(const shell::RelaunchPlan& plan) {
    for (const auto& arg : plan.args) {
        const std::filesystem::path candidate(arg);
        if (!candidate.is_absolute() || !candidate.has_parent_path()) continue;
        const auto app = install::macos::journalled_app(candidate.parent_path());
        if (app && *app == candidate) return candidate.parent_path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> run_start_watch(std::span<const std::string> args) {
    if (!args.empty() && args.front() == kWatchAppCommand) {
        if (args.size() < 3) return 2;
        return watch_app(std::filesystem::path(args[1]), args.subspan(2));
    }
    if (args.empty() || args.front() != kWatchStartCommand) return std::nullopt;
    if (args.size() < 4) return 2;
    pid_t pid = 0;
    try {
        pid = static_cast<pid_t>(std::stol(args[1]));
    } catch (const std::exception&) {
        return 2;
    }
    if (pid <= 0) return 2;
    return watch_child(pid, std::filesystem::path(args[2]), args.subspan(3));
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
        if (journal_present(folder)) start_and_watch(*plan, folder);
        const std::string failed = exec_program(*plan);
        kGatewayRestartLog.error("could not restart Quorvale after the update", {{"error", failed}});
        return fmt::format("could not restart Quorvale after the update: {}", failed);
    }
    kRestartLog.info("starting program after exit", {{"program", plan->program.string()}});
    // Like every child, it leads its own process group: a signal aimed at whatever started the
    // agent does not reach it. It reads the agent's own standard input. A system tool (the app
    // relaunch's "open") goes through the tool table.
    const platform::ProcessCommand command{.program = platform::platform_tool(plan->program).value_or(plan->program),
                                           .args = plan->args,
                                           .standard_input = platform::Stdio::inherit()};
    // An updated app gets the watch over its first start, as the server's program does.
    if (const auto folder = app_swap_folder(*plan)) start_app_watch(*folder, command);
    auto started = runner.spawn(command);
    if (!started.ok()) {
        kAgentLog.error("could not restart Quorvale after the update", {{"error", started.error()}});
    }
    return std::nullopt;
}

std::optional<std::string> run_after_exit() { return run_after_exit(process_slot(), platform::system_process_runner()); }

}  // namespace quorvale::agent::update::restart
