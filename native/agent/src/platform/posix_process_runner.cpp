// posix_process_runner.cpp: children started with posix_spawn, waited for with waitid/waitpid.
// A child is reaped under its handle's lock after a non-reaping wait, so a signal can never
// reach a process id that the kernel has already handed to someone else.
#include "platform/posix_process_runner.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "platform/thread.hpp"
#include "platform/log_target.hpp"

extern char** environ;

namespace quorvale::agent::platform {

namespace {

constexpr const char* kNullDevice = "/dev/null";

Error os(int err) { return Error::system(std::error_code(err, std::generic_category())); }

ProcessError process_error(ProcessErrc kind, std::vector<std::string> args, int err) {
    return ProcessError(kind, std::move(args), os(err));
}

using Fd = UniqueFd;

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C++ linkage guards.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode_status(int raw) {
    if (WIFSIGNALED(raw)) return ExitStatus::signaled(WTERMSIG(raw));
    return ExitStatus::exited(WEXITSTATUS(raw));
}

// The child of a dropped handle is left running; a detached thread waits for it so that it
// does not stay a zombie for the rest of the agent's life.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            set_current_thread_name("quorvale-process-reaper");
            int raw = 0;
            while (::waitpid(pid, &raw, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        kLog.warn("could not start a thread to reap a child process", {{"pid", pid}, {"error", e.code()}});
    }
}

class PosixChild final : public ChildProcess {
public:
    // The child is ours and not yet reaped, so its pid cannot name another process here. Kernels
    // without process descriptors leave the handle without an exit descriptor.
    explicit PosixChild(pid_t pid) : pid_(pid), exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PosixChild() override {
        std::lock_guard lock(mutex_);
        if (!status_) reap_in_background(pid_);
    }
    PosixChild(const PosixChild&) = delete;
    PosixChild& operator=(const PosixChild&) = delete;

    // ChildProcess
    int pid() const noexcept override { return pid_; }
    int exit_descriptor() const noexcept override { return exit_fd_.get(); }

    Result<ExitStatus, ProcessError> wait() override {
        {
            std::lock_guard lock(mutex_);
            if (status_) return *status_;
        }
        siginfo_t info{};
        int rc = 0;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (rc == -1 && errno == EINTR);
        const int wait_errno = errno;
        std::lock_guard lock(mutex_);
        if (status_) return *status_;  // another caller reaped it meanwhile
        if (rc == -1) return Err(process_error(ProcessErrc::wait_failed, {std::to_string(pid_)}, wait_errno));
        auto reaped = reap_locked();
        if (!reaped) return Err(std::move(reaped).error());
        if (!*reaped) return Err(process_error(ProcessErrc::wait_failed, {std::to_string(pid_)}, ECHILD));
        return **reaped;
    }

    Result<std::optional<ExitStatus>, ProcessError> try_wait() override {
        std::lock_guard lock(mutex_);
        if (status_) return status_;
        return reap_locked();
    }

    Result<void, ProcessError> signal(int signal_number) override {
        std::lock_guard lock(mutex_);
        if (status_) return Err(process_error(ProcessErrc::signal_failed, {std::to_string(pid_)}, ESRCH));
        // The group bears the child's pid, which stays taken until the child is reaped, here
        // under the lock: the signal cannot reach a group that has become someone else's.
        if (::kill(-pid_, signal_number) == -1) {
            return Err(process_error(ProcessErrc::signal_failed, {std::to_string(pid_)}, errno));
        }
        return {};
    }

private:
    // Reaps the child when it has ended; the caller holds `mutex_`.
    Result<std::optional<ExitStatus>, ProcessError> reap_locked() {
        int raw = 0;
        pid_t rc = 0;
        do {
            rc = ::waitpid(pid_, &raw, WNOHANG);
        } while (rc == -1 && errno == EINTR);
        if (rc == -1) return Err(process_error(ProcessErrc::wait_failed, {std::to_string(pid_)}, errno));
        if (rc == 0) return std::optional<ExitStatus>();
        status_ = decode_status(raw);
        return status_;
    }

    const pid_t pid_;
    const Fd exit_fd_;  // the child's process descriptor (close-on-exec), readable once it ended
    std::mutex mutex_;
    std::optional<ExitStatus> status_;  // set once the child has been reaped
};

// A started child with the parent's ends of its capture pipes.
struct Started {
    std::unique_ptr<PosixChild> child;
    Fd stdout_pipe;
    Fd stderr_pipe;
};

std::vector<std::string> child_environment(const ProcessCommand& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const auto& [name, value] : command.env) {
        const std::string prefix = name + "=";
        std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
        entries.push_back(prefix + value);
    }
    return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

Result<Started, ProcessError> start(const ProcessCommand& command) {
    const std::string program = command.program.string();
    FileActions actions;
    SpawnAttributes attributes;
    std::vector<Fd> parent_copies;  // closed once the child has its own copies
    Started started;

    const auto action_failed = [&](int rc) { return Err(process_error(ProcessErrc::spawn_failed, {program}, rc)); };

    if (command.standard_input.kind == Stdio::Kind::null) {
        if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, kNullDevice, O_RDONLY, 0)) {
            return action_failed(rc);
        }
    }

    const auto route = [&](const Stdio& stdio, int target, Fd& pipe_read_end) -> Result<void, ProcessError> {
        int rc = 0;
        switch (stdio.kind) {
            case Stdio::Kind::inherit: return {};
            case Stdio::Kind::null:
                rc = ::posix_spawn_file_actions_addopen(actions.get(), target, kNullDevice, O_WRONLY, 0);
                break;
            case Stdio::Kind::capture: {
                std::array<int, 2> ends{};
                if (::pipe2(ends.data(), O_CLOEXEC) == -1) return action_failed(errno);
                pipe_read_end = Fd(ends[0]);
                parent_copies.emplace_back(ends[1]);
                rc = ::posix_spawn_file_actions_adddup2(actions.get(), ends[1], target);
                break;
            }
            case Stdio::Kind::append_file:
            case Stdio::Kind::truncate_file: {
                // Opened here rather than in the child so that a bad file is told apart from a
                // program that cannot start.
                const int mode = stdio.kind == Stdio::Kind::append_file ? O_APPEND : O_TRUNC;
                const int fd = ::open(stdio.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0600);
                if (fd == -1) {
                    return Err(process_error(ProcessErrc::redirect_failed, {stdio.file.string(), program}, errno));
                }
                parent_copies.emplace_back(fd);
                rc = ::posix_spawn_file_actions_adddup2(actions.get(), fd, target);
                break;
            }
        }
        if (rc != 0) return action_failed(rc);
        return {};
    };
    if (auto routed = route(command.standard_output, STDOUT_FILENO, started.stdout_pipe); !routed) {
        return Err(std::move(routed).error());
    }
    if (auto routed = route(command.standard_error, STDERR_FILENO, started.stderr_pipe); !routed) {
        return Err(std::move(routed).error());
    }
    if (command.working_dir) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str())) {
            return action_failed(rc);
        }
    }
    // The child keeps its standard streams and nothing else: a descriptor of the agent that is not
    // close-on-exec (a socket that a library opened, one opened while this spawn ran) would
    // otherwise live on in the engine, which outlives the agent, and hold the agent's listening
    // port after it exits. Taken last, after the streams were put in place.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
        return action_failed(rc);
    }

    // The agent ignores SIGPIPE (and SIGTERM and SIGINT while it exits) and its threads may block
    // signals; ignored dispositions and the mask survive exec, so each child starts from defaults.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigfillset(&defaults);
    ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    // A group of its own: a wrapper script's children share it, so a deadline or a kill stops
    // them with the script; and a signal aimed at the agent's group (a terminal's Ctrl-C) does
    // not reach a child that is meant to outlive the agent.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    ::posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.args.size() + 1);
    argv_texts.push_back(program);
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_texts = child_environment(command);
    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(env_texts);

    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data())) {
        return action_failed(rc);
    }
    started.child = std::make_unique<PosixChild>(pid);
    return started;
}

int remaining_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1'000'000'000));
}

// Why a wait ended before the child did.
enum class Stop { none, deadline, abandoned, output_limit };

// The abandon signal's descriptor, or -1 (poll skips negative descriptors).
int abandon_fd(const RunLimits& limits) { return limits.abandon ? limits.abandon->fd() : -1; }

bool abandoned(const RunLimits& limits) { return limits.abandon && limits.abandon->is_set(); }

// Reads both capture pipes until they close, the deadline passes or the run is abandoned.
Result<Stop, ProcessError> collect_output(Started& started, ProcessOutput& output, const std::string& program,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          const RunLimits& limits) {
    std::array<char, 65536> buffer{};
    for (;;) {
        if (abandoned(limits)) return Stop::abandoned;
        std::array<pollfd, 3> polled{};
        std::array<std::pair<Fd*, std::string*>, 2> sources{};
        nfds_t count = 0;
        for (auto [fd, sink] : {std::pair{&started.stdout_pipe, &output.standard_output},
                                std::pair{&started.stderr_pipe, &output.standard_error}}) {
            if (!fd->valid()) continue;
            polled[count] = pollfd{fd->get(), POLLIN, 0};
            sources[count] = {fd, sink};
            ++count;
        }
        if (count == 0) return Stop::none;
        polled[count] = pollfd{abandon_fd(limits), POLLIN, 0};
        const int ready = ::poll(polled.data(), count + 1, remaining_ms(deadline));
        if (ready == -1) {
            if (errno == EINTR) continue;
            return Err(process_error(ProcessErrc::output_failed, {program}, errno));
        }
        if (ready == 0) return Stop::deadline;
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents == 0) continue;
            const ssize_t n = ::read(polled[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                std::string& sink = *sources[i].second;
                sink.append(buffer.data(), static_cast<std::size_t>(n));
                if (limits.max_output && sink.size() >= *limits.max_output) {
                    sink.resize(*limits.max_output);
                    return Stop::output_limit;
                }
            } else if (n == 0) {
                sources[i].first->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return Err(process_error(ProcessErrc::output_failed, {program}, errno));
            }
        }
    }
}

// Waits for the child to end; nothing when the deadline passed or the run was abandoned first.
Result<std::variant<ExitStatus, Stop>, ProcessError> wait_until(
    PosixChild& child, std::optional<std::chrono::steady_clock::time_point> deadline, const RunLimits& limits) {
    using Outcome = std::variant<ExitStatus, Stop>;
    if (!deadline && !limits.abandon) {
        auto status = child.wait();
        if (!status) return Err(std::move(status).error());
        return Outcome(*status);
    }
    // A pidfd turns "the child ended" into something poll can wait for; without one (old
    // kernels, some sandboxes) a short sleep between checks does the same job.
    Fd pidfd(open_pidfd(child.pid()));
    for (;;) {
        auto status = child.try_wait();
        if (!status) return Err(std::move(status).error());
        if (*status) return Outcome(**status);
        if (abandoned(limits)) return Outcome(Stop::abandoned);
        const int left = remaining_ms(deadline);
        if (left == 0) return Outcome(Stop::deadline);
        if (pidfd.valid()) {
            std::array<pollfd, 2> polled{pollfd{pidfd.get(), POLLIN, 0}, pollfd{abandon_fd(limits), POLLIN, 0}};
            ::poll(polled.data(), polled.size(), left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 ? 10 : std::min(left, 10)));
        }
    }
}

}  // namespace

Result<std::unique_ptr<ChildProcess>, ProcessError> PosixProcessRunner::do_spawn(const ProcessCommand& command) {
    auto started = start(command);
    if (!started) return Err(std::move(started).error());
    return std::unique_ptr<ChildProcess>(std::move(started->child));
}

Result<ProcessOutput, ProcessError> PosixProcessRunner::do_run(const ProcessCommand& command,
                                                               const RunLimits& limits) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limits.timeout) deadline = std::chrono::steady_clock::now() + *limits.timeout;
    auto started = start(command);
    if (!started) return Err(std::move(started).error());

    const std::string program = command.program.string();
    // A child the caller no longer waits for must not outlive the run when the limits say so.
    const auto stopped = [&](Stop why) -> Result<ProcessOutput, ProcessError> {
        if (why == Stop::abandoned || limits.kill_at_deadline) {
            (void)started->child->kill();
            (void)started->child->wait();
        }
        if (why == Stop::abandoned) return Err(ProcessError(ProcessErrc::abandoned, {program}));
        const auto ms = limits.timeout ? limits.timeout->count() : 0;
        return Err(ProcessError(ProcessErrc::timed_out, {program, std::to_string(ms)}));
    };
    ProcessOutput output;
    auto collected = collect_output(*started, output, program, deadline, limits);
    if (!collected) return Err(std::move(collected).error());
    if (*collected == Stop::output_limit) {
        // A child that floods its output has said enough; it is stopped rather than waited for.
        (void)started->child->kill();
        auto status = started->child->wait();
        if (!status) return Err(std::move(status).error());
        output.status = *status;
        output.truncated = true;
        return output;
    }
    if (*collected != Stop::none) return stopped(*collected);
    auto status = wait_until(*started->child, deadline, limits);
    if (!status) return Err(std::move(status).error());
    if (const Stop* why = std::get_if<Stop>(&*status)) return stopped(*why);
    output.status = std::get<ExitStatus>(*status);
    return output;
}

ProcessRunner& system_process_runner() {
    // Never destroyed: the clipboard watch's thread may still be running a tool while main exits.
    static PosixProcessRunner* const runner = new PosixProcessRunner;
    return *runner;
}

}  // namespace quorvale::agent::platform
