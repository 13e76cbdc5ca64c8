// supervisor.cpp: the launch step, the reaper of each started daemon and the command runners.
// Launch steps and reapers meet only under the supervision-state mutex.
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"

namespace quorvale::agent::supervisor {

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
constexpr log::Logger kLog("quorvale_agent::supervisor");
constexpr log::Logger kClientLog("quorvale_agent::daemon_client");
constexpr std::string_view kDaemonProgram = "vezazazoz";

template <typename T>
T saturating_increment(T value) {
    return value == std::numeric_limits<T>::max() ? value : value + 1;
}

// Whether the file can be opened for writing, creating it when missing; the runner opens it
// again for the child, but a failure here lets the start run the daemon without the log. The
// engine's errors name files and addresses: the log is its owner's alone, as the agent's own is,
// also when an older build left it readable by others.
std::error_code probe_writable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code error;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) error = {errno, std::generic_category()};
    ::close(fd);
    return error;
}

constexpr auto kReapPoll = std::chrono::milliseconds(50);

std::string decimal_seconds(std::chrono::steady_clock::duration elapsed) {
    return std::to_string(std::chrono::duration<double>(elapsed).count());
}

// Waits on the event loop until the child's exit descriptor `fd` is readable, that is until the
// child has ended; false when the descriptor cannot be waited for. A cancelled wait throws.
net::awaitable<bool> exit_readable(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) co_return false;
    net::posix::stream_descriptor descriptor(co_await net::this_coro::executor, own);
    auto [error] = co_await descriptor.async_wait(net::posix::stream_descriptor::wait_read, net::as_tuple(net::use_awaitable));
    if (error == net::error::operation_aborted) throw boost::system::system_error(error);
    co_return !error;
}

// What a reaper needs to say why its daemon ended: where the daemon's standard error went (from
// which byte on), and whom to tell when it ended before it ever came up.
struct ExitWitness {
    std::optional<fs::path> stderr_log;
    std::uintmax_t written_from = 0;
    std::function<void(const std::string&)> on_exit_before_link;
};

net::awaitable<void> reap(std::shared_ptr<platform::ChildProcess> child, async::Clock::time_point started,
                          std::uint64_t generation, std::shared_ptr<DaemonSupervisor::State> state,
                          std::shared_ptr<std::atomic<std::uint32_t>> quick_exits, async::Clock* clock,
                          ExitWitness witness) {
    // Waited for on the event loop rather than on the blocking pool: a daemon outliving the agent
    // (SIGTERM leaves it running) must not hold a pool thread that the runtime's shutdown would wait
    // for. A child without an exit descriptor is polled.
    auto status = child->try_wait();
    if (status && !status->has_value() && child->exit_descriptor() >= 0) {
        const bool readable = co_await exit_readable(child->exit_descriptor());
        if (readable) status = child->try_wait();
    }
    while (status && !status->has_value()) {
        co_await async::system_clock().sleep_for(kReapPoll);
        status = child->try_wait();
    }
    const auto now = clock->now();
    bool clean = false;
    // A daemon stopped for a quit ends as asked, whatever its status; one that ended before the
    // agent ever linked to it never came up, and its own words say why.
    const bool quitting = state->quitting.load();
    const bool never_linked = !quitting && state->linked_generation.load() < generation;
    std::optional<std::string> said;
    const auto reason = [&witness, &said]() -> const std::string& {
        if (!said) {
            said = witness.stderr_log ? stderr_tail(*witness.stderr_log, witness.written_from) : std::string();
            if (said->empty()) said = "no output on standard error";
        }
        return *said;
    };
    if (!status) {
        kLog.warn("failed to reap quorvaled", {{"error", status.error()}});
    } else if ((*status)->success() && !never_linked) {
        clean = true;
        kLog.info("supervised quorvaled exited", {{"status", (*status)->describe()}, {"generation", generation}});
    } else if (quitting) {
        kLog.info("supervised quorvaled stopped", {{"status", (*status)->describe()}, {"generation", generation}});
    } else {
        clean = (*status)->success();
        kLog.error(never_linked ? "quorvaled exited before quorvale-agent could link to it"
                                : "supervised quorvaled exited abnormally; see vezazazoz.stderr.log",
                   {{"status", (*status)->describe()},
                    {"generation", generation},
                    {"uptime_secs", decimal_seconds(now - started)},
                    {"reason", reason()}});
    }
    if (status && never_linked && !state->linked_once.load() && witness.on_exit_before_link) {
        witness.on_exit_before_link("quorvaled exited (" + (*status)->describe() + ") before quorvale-agent could link to it: " +
                                    reason());
    }
    // A clock that went back cannot measure the run, which then counts as short.
    const bool quick = now < started || now - started < kQuickExitWindow;
    if (quick && !clean) {
        quick_exits->store(saturating_increment(quick_exits->load()));
    } else {
        quick_exits->store(0);
    }
    auto guard = co_await state->mutex.lock();
    if (state->generation == generation) {
        state->running = false;
        state->child.reset();
    }
}

// Waits until the child has ended, polling as the reaper does; false when `limit` passed first.
net::awaitable<bool> wait_for_end(platform::ChildProcess& child, async::Clock& clock, async::Clock::duration limit) {
    const auto deadline = clock.now() + limit;
    for (;;) {
        auto status = child.try_wait();
        // A child that cannot be waited for any more is no longer ours to stop.
        if (!status || status->has_value()) co_return true;
        if (clock.now() >= deadline) co_return false;
        co_await clock.sleep_for(kReapPoll);
    }
}

}  // namespace

DaemonSupervisor::DaemonSupervisor(std::optional<std::string> bind_address, SupervisorDeps deps)
    : bind_address_(std::move(bind_address)), deps_(std::move(deps)) {
    if (!deps_.current_executable) deps_.current_executable = platform::current_executable;
}

std::shared_ptr<DaemonSupervisor> DaemonSupervisor::create(std::optional<std::string> bind_address,
                                                           SupervisorDeps deps) {
    return std::shared_ptr<DaemonSupervisor>(new DaemonSupervisor(std::move(bind_address), std::move(deps)));
}

platform::Stdio DaemonSupervisor::stderr_target(std::uintmax_t& written_from) {
    written_from = 0;
    if (!stderr_log) return platform::Stdio::null();
    const fs::path& log_path = *stderr_log;
    std::error_code ec;
    const auto size = fs::file_size(log_path, ec);
    const bool truncate = !ec && size > kStderrLogLimit;
    if (!ec && !truncate) written_from = size;

    const fs::path folder = log_path.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        // The folder of the logs is private whichever mode made it first.
        if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            if (!stderr_warned_.exchange(true)) {
                kLog.warn("cannot create quorvaled stderr log directory; discarding daemon stderr",
                          {{"path", folder.string()}, {"error", ec}});
            }
            return platform::Stdio::null();
        }
    }
    if (auto open_error = probe_writable(log_path)) {
        if (!stderr_warned_.exchange(true)) {
            kLog.warn("cannot open quorvaled stderr log; discarding daemon stderr",
                      {{"path", log_path.string()}, {"error", open_error}});
        }
        return platform::Stdio::null();
    }
    return truncate ? platform::Stdio::truncate_to(log_path) : platform::Stdio::append_to(log_path);
}

Result<std::unique_ptr<platform::ChildProcess>, SupervisorError> DaemonSupervisor::start_child(fs::path& executable,
                                                                                              std::uintmax_t& written_from) {
    if (auto configured = deps_.env->get("QUORVALE_DAEMON_BIN")) {
        executable = *configured;
    } else {
        auto own = deps_.current_executable();
        if (!own) {
            return Err(SupervisorError(SupervisorErrc::locate_failed, {std::system_error(own.error()).what()}));
        }
        executable = own->parent_path() / kDaemonProgram;
    }
    platform::ProcessCommand command{
        .program = executable,
        .standard_input = platform::Stdio::null(),
        .standard_output = platform::Stdio::null(),
    };
    if (bind_address_) command.env.emplace_back("QUORVALE_DAEMON_BIND", *bind_address_);
    for (const auto& pair : extra_env) command.env.push_back(pair);
    command.standard_error = stderr_target(written_from);

    auto child = deps_.runner->spawn(command);
    if (!child) {
        // The OS error's text is what the operator needs; the runner's wrapper names the program.
        const auto cause = platform::os_error(child.error());
        std::string text = cause ? cause->message() : format_error_chain(child.error());
        return Err(SupervisorError(SupervisorErrc::spawn_failed, {std::move(text)}));
    }
    return std::move(*child);
}

net::awaitable<bool> spawn_daemon(DaemonSupervisor& supervisor, LaunchWait& wait) {
    auto state = supervisor.state_;
    auto guard = co_await state->mutex.lock();
    std::erase_if(state->reapers, [](const async::JoinHandle<void>& reaper) { return reaper.is_finished(); });
    if (supervisor.quitting()) co_return false;

    if (!state->running) {
        fs::path executable;
        ExitWitness witness{.stderr_log = supervisor.stderr_log, .on_exit_before_link = supervisor.on_exit_before_link};
        auto child = supervisor.start_child(executable, witness.written_from);
        if (!child) {
            guard.unlock();
            kClientLog.warn("could not supervise quorvaled", {{"error", child.error()}});
            co_return false;
        }
        const auto started = supervisor.deps_.clock->now();
        state->generation = saturating_increment(state->generation.load());
        const int pid = (*child)->pid();
        kLog.info("spawned quorvaled",
                  {{"executable", executable.string()}, {"generation", state->generation.load()}, {"pid", pid}});
        state->running = true;
        state->child = std::shared_ptr<platform::ChildProcess>(std::move(*child));
        auto executor = co_await net::this_coro::executor;
        state->reapers.push_back(async::spawn(executor, reap(state->child, started, state->generation.load(), state,
                                                             supervisor.quick_exits_, supervisor.deps_.clock,
                                                             std::move(witness))));
    }
    const std::uint64_t generation = state->generation;
    guard.unlock();

    if (wait.steps >= kMaxLaunchSteps) co_return false;
    if (wait.generation && *wait.generation != generation) co_return false;
    wait.generation = generation;
    ++wait.steps;
    co_return true;
}

net::awaitable<void> stop_started_daemon(DaemonSupervisor& supervisor) {
    supervisor.set_quitting();
    std::shared_ptr<platform::ChildProcess> child;
    std::uint64_t generation = 0;
    {
        auto guard = co_await supervisor.state_->mutex.lock();
        child = supervisor.state_->child;
        generation = supervisor.state_->generation;
    }
    if (!child) co_return;
    auto& clock = *supervisor.deps_.clock;
    // A daemon that has ended already (a quit it accepted) needs nothing more; signals fail only
    // once the child has been reaped.
    if (auto ended = child->try_wait(); !ended || ended->has_value()) co_return;
    if (!child->signal(SIGTERM)) co_return;
    kLog.info("stopping the quorvaled this agent started", {{"pid", child->pid()}, {"generation", generation}});
    const bool stopped = co_await wait_for_end(*child, clock, kStopGrace);
    if (stopped) co_return;
    kLog.warn("quorvaled did not stop in time; killing it",
              {{"pid", child->pid()}, {"grace_secs", std::chrono::seconds(kStopGrace).count()}});
    if (!child->kill()) co_return;
    const bool killed = co_await wait_for_end(*child, clock, kKillWait);
    if (!killed) {
        kLog.warn("quorvaled has not ended after SIGKILL", {{"pid", child->pid()}});
    }
}

std::string stderr_tail(const fs::path& log, std::uintmax_t from) {
    // The log lies in the agent's folder, but it is read as untrusted: no link followed, no FIFO
    // waited on, and only its end.
    const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size <= from) return {};
    const std::uintmax_t begin = std::max(from, size > kExitReasonBytes ? size - kExitReasonBytes : 0);
    std::string bytes(static_cast<std::size_t>(size - begin), '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(begin));
    if (got <= 0) return {};
    bytes.resize(static_cast<std::size_t>(got));

    std::vector<std::string_view> lines;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    // A line cut by the window's start is only a part of what the daemon said.
    if (begin > from && !lines.empty() && bytes.front() != '\n') lines.erase(lines.begin());
    const std::size_t first = lines.size() > kExitReasonLines ? lines.size() - kExitReasonLines : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!joined.empty()) joined += " | ";
        joined += lines[i];
    }
    return text::to_valid_utf8(joined);
}

std::optional<platform::ProcessCommand> build_command(const std::string& program, std::vector<std::string> args,
                                                      const Environment& env) {
    fs::path resolved = program;
    if (program.find('/') == std::string::npos) {
        resolved.clear();
        const std::string search = env.get("PATH").value_or("/usr/bin:/bin");
        for (std::size_t begin = 0; begin <= search.size();) {
            const std::size_t end = std::min(search.find(':', begin), search.size());
            const fs::path candidate = fs::path(search.substr(begin, end - begin)) / program;
            if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) {
                resolved = candidate;
                break;
            }
            begin = end + 1;
        }
        if (resolved.empty()) return std::nullopt;
    }
    return platform::ProcessCommand{
        .program = std::move(resolved),
        .args = std::move(args),
        .standard_input = platform::Stdio::null(),
        .standard_error = platform::Stdio::null(),
    };
}

namespace {

// g++ 12 relocates a closure or braced aggregate that is a temporary inside a co_await
// expression bytewise, which breaks what it owns: such values are named before the await.
net::awaitable<std::optional<std::string>> output_of(std::optional<platform::ProcessCommand> command,
                                                     platform::ProcessRunner& runner) {
    if (!command) co_return std::nullopt;
    command->standard_output = platform::Stdio::capture();
    auto job = [&runner, ready = std::move(*command)] { return runner.run(ready, kCommandDeadline); };
    auto output = co_await async::run_blocking(std::move(job));
    if (!output) co_return std::nullopt;
    // Invalid UTF-8 is replaced so callers can treat the output as text.
    co_return text::to_valid_utf8(output->standard_output);
}

net::awaitable<bool> status_of(std::optional<platform::ProcessCommand> command, platform::ProcessRunner& runner) {
    if (!command) co_return false;
    command->standard_output = platform::Stdio::null();
    auto job = [&runner, ready = std::move(*command)] { return runner.run(ready, kCommandDeadline); };
    auto output = co_await async::run_blocking(std::move(job));
    co_return output && output->status.success();
}

}  // namespace

net::awaitable<std::optional<std::string>> run_command_output(const std::string& program,
                                                              std::vector<std::string> args,
                                                              platform::ProcessRunner& runner,
                                                              const Environment& env) {
    auto command = build_command(program, std::move(args), env);
    return output_of(std::move(command), runner);
}

net::awaitable<bool> run_command_status(const std::string& program, std::vector<std::string> args,
                                        platform::ProcessRunner& runner, const Environment& env) {
    auto command = build_command(program, std::move(args), env);
    return status_of(std::move(command), runner);
}

}  // namespace quorvale::agent::supervisor
