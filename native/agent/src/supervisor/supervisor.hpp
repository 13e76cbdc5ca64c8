// supervisor.hpp: starts the engine daemon as a child of the agent and keeps count of its runs.
// Only the daemon connection task launches. The child is signalled only by stop_started_daemon,
// which a server calls as it ends: a server's engine does not outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::supervisor {

enum class SupervisorErrc { locate_failed, spawn_failed };

constexpr std::string_view error_text(SupervisorErrc kind) {
    switch (kind) {
        case SupervisorErrc::locate_failed: return "could not locate sibling quorvaled: {}";
        case SupervisorErrc::spawn_failed: return "failed to spawn quorvaled: {}";
    }
    return "supervisor error: {}";
}

using SupervisorError = CodedError<SupervisorErrc>;

// Stderr logs larger than this are emptied by the next start instead of growing.
inline constexpr std::uintmax_t kStderrLogLimit = 1'048'576;
// A daemon that exits sooner than this after its start counts as a quick exit.
inline constexpr std::chrono::seconds kQuickExitWindow{30};
// One wait of the connection task for a daemon start ends after this many launch steps.
inline constexpr unsigned kMaxLaunchSteps = 200;
// How much of its standard error a daemon that failed is quoted with, at most.
inline constexpr std::size_t kExitReasonLines = 5;
inline constexpr std::size_t kExitReasonBytes = 2048;
// Deadline of the command runners.
inline constexpr std::chrono::seconds kCommandDeadline{5};
// How long a daemon asked to stop by a signal may take before it is killed, and how long its end
// is waited for after that.
inline constexpr std::chrono::seconds kStopGrace{10};
inline constexpr std::chrono::seconds kKillWait{5};

struct LaunchWait;

// What the supervisor needs from the outside world; tests pass fakes.
struct SupervisorDeps {
    platform::ProcessRunner* runner = &platform::system_process_runner();
    const Environment* env = &process_environment();
    async::Clock* clock = &async::system_clock();
    // The agent's own program file; the daemon is looked for beside it.
    std::function<Result<std::filesystem::path, std::error_code>()> current_executable{};
};

// DaemonSupervisor: the daemon's launch configuration and supervision state, shared by the
// start, the connection task and the full quit.
class DaemonSupervisor {
public:
    // `bind_address` is passed to the daemon as QUORVALE_DAEMON_BIND, in "a.b.c.d:port" or
    // "[address]:port" form.
    static std::shared_ptr<DaemonSupervisor> create(std::optional<std::string> bind_address,
                                                    SupervisorDeps deps = {});

    // Filled by the start before the first launch.
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::optional<std::filesystem::path> stderr_log;

    // Called by a reaper when the daemon it watched ended before the agent linked to any daemon of
    // this run (and no quit was under way), with the daemon's own last words on standard error. A
    // daemon started again after a link was up is no first start: its early end is retried as any
    // other. Set by the start before the first launch and not changed afterwards.
    std::function<void(const std::string& reason)> on_exit_before_link;

    // Set once by the full quit; from then on nothing is launched.
    void set_quitting() noexcept { state_->quitting.store(true); }
    bool quitting() const noexcept { return state_->quitting.load(); }
    // The connection task linked to the current start, or is about to stop it itself: its end is
    // no failure to come up.
    void settle_current_start() noexcept { state_->linked_generation.store(state_->generation.load()); }
    // A link to the daemon of the current start is up.
    void note_linked() noexcept {
        state_->linked_once.store(true);
        settle_current_start();
    }
    // Daemon exits that came soon after their start, in a row.
    std::uint32_t quick_exits() const noexcept { return quick_exits_->load(); }
    // A good connection to the daemon starts the count again.
    void reset_quick_exits() noexcept { quick_exits_->store(0); }
    std::uint64_t generation() const noexcept { return state_->generation.load(); }
    bool running() const noexcept { return state_->running.load(); }

    // Changed only under `mutex`; atomic so observers can read without it.
    struct State {
        async::AsyncMutex mutex;
        std::vector<async::JoinHandle<void>> reapers;
        std::atomic<std::uint64_t> generation{0};
        std::atomic<bool> running{false};
        // The last start the connection task linked to (or stopped); a start above it has not come up yet.
        std::atomic<std::uint64_t> linked_generation{0};
        // Whether the agent linked to any daemon of this run.
        std::atomic<bool> linked_once{false};
        std::atomic<bool> quitting{false};
        // The child of the current generation while it runs; shared with its reaper.
        std::shared_ptr<platform::ChildProcess> child;
    };

private:
    DaemonSupervisor(std::optional<std::string> bind_address, SupervisorDeps deps);

    friend boost::asio::awaitable<bool> spawn_daemon(DaemonSupervisor&, LaunchWait&);
    friend boost::asio::awaitable<void> stop_started_daemon(DaemonSupervisor&);

    Result<std::unique_ptr<platform::ChildProcess>, SupervisorError> start_child(std::filesystem::path& executable,
                                                                                 std::uintmax_t& written_from);
    // Where the child's standard error goes; `written_from` is the log's length before this start,
    // so the reaper can tell the daemon's own words from an earlier run's.
    platform::Stdio stderr_target(std::uintmax_t& written_from);

    std::optional<std::string> bind_address_;
    SupervisorDeps deps_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<std::atomic<std::uint32_t>> quick_exits_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::atomic<bool> stderr_warned_{false};
};

// LaunchWait: what the connection task keeps for its current wait on a daemon start.
struct LaunchWait {
    std::optional<std::uint64_t> generation;
    unsigned steps = 0;
};

// The launch step: starts a daemon unless one of ours runs. True when the connection task should
// keep waiting for the daemon it launched; false when nothing was started for it (quitting, a
// launch failure, a different start than the one waited for, or too many steps).
boost::asio::awaitable<bool> spawn_daemon(DaemonSupervisor& supervisor, LaunchWait& wait);

// Stops the daemon this supervisor started, if one still runs, and starts none after it (the
// quitting flag is set): SIGTERM to its process group, SIGKILL after kStopGrace, then up to
// kKillWait for its end. Returns once it has ended or that wait ran out.
boost::asio::awaitable<void> stop_started_daemon(DaemonSupervisor& supervisor);

// The last `kExitReasonLines` non-blank lines a daemon wrote to `log` after byte `from`, joined by
// " | "; empty when there are none or the file is no regular file that can be read.
std::string stderr_tail(const std::filesystem::path& log, std::uintmax_t from);

// Runs a program (a bare name is looked up on PATH) with stdin and stderr discarded and returns
// its standard output, whatever its exit status; nothing when it cannot start or outlives the
// deadline.
boost::asio::awaitable<std::optional<std::string>> run_command_output(
    const std::string& program, std::vector<std::string> args, platform::ProcessRunner& runner,
    const Environment& env = process_environment());

// Runs a program with every stream discarded; true only for exit status 0 within the deadline.
boost::asio::awaitable<bool> run_command_status(const std::string& program, std::vector<std::string> args,
                                                platform::ProcessRunner& runner,
                                                const Environment& env = process_environment());

// The command both runners use; nothing when a bare program name is not found on PATH.
std::optional<platform::ProcessCommand> build_command(const std::string& program, std::vector<std::string> args,
                                                      const Environment& env);

}  // namespace quorvale::agent::supervisor
