// process.hpp: starting system tools and helper programs as child processes.
// Programs are named by absolute path and get an argument list: nothing goes through a shell,
// and no PATH lookup happens. Each child leads a process group of its own, and signals reach the
// whole group, so what a wrapper script starts ends with it. Tests substitute
// RecordingProcessRunner for the POSIX runner.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::platform {

enum class ProcessErrc {
    relative_program,  // the program path is not absolute
    invalid_command,   // the command cannot be expressed to the OS as given
    spawn_failed,      // the OS refused to start the program (cause attached)
    redirect_failed,   // an output file could not be opened (cause attached)
    output_failed,     // reading the captured output failed (cause attached)
    wait_failed,       // waiting for the child failed (cause attached)
    signal_failed,     // signalling the child failed (cause attached)
    timed_out,         // the child was still running at the deadline
    abandoned,         // the caller gave up on the run before the child ended
};

constexpr std::string_view error_text(ProcessErrc kind) {
    switch (kind) {
        case ProcessErrc::relative_program: return "program path is not absolute: \"{}\"";
        case ProcessErrc::invalid_command: return "invalid command for {}: {}";
        case ProcessErrc::spawn_failed: return "could not start {}";
        case ProcessErrc::redirect_failed: return "could not open {} for the output of {}";
        case ProcessErrc::output_failed: return "could not read the output of {}";
        case ProcessErrc::wait_failed: return "could not wait for process {}";
        case ProcessErrc::signal_failed: return "could not signal process {}";
        case ProcessErrc::timed_out: return "{} did not finish within {} ms";
        case ProcessErrc::abandoned: return "{} was abandoned before it finished";
    }
    return "process error: {}";
}

using ProcessError = CodedError<ProcessErrc>;

// The OS error behind a process error (the cause of spawn, redirect, output, wait and signal
// failures), for callers that report the bare I/O error.
std::optional<std::error_code> os_error(const ProcessError& error);

// Stdio: where one standard stream of the child goes.
struct Stdio {
    enum class Kind {
        inherit,        // the agent's own stream
        null,           // /dev/null
        capture,        // collected into ProcessOutput; only for ProcessRunner::run
        append_file,    // `file`, created if missing (mode 0666 less the umask), written at its end
        truncate_file,  // `file`, created if missing, emptied first
    };

    Kind kind = Kind::inherit;
    std::filesystem::path file{};

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::null, {}}; }
    static Stdio capture() { return {Kind::capture, {}}; }
    static Stdio append_to(std::filesystem::path path) { return {Kind::append_file, std::move(path)}; }
    static Stdio truncate_to(std::filesystem::path path) { return {Kind::truncate_file, std::move(path)}; }

    friend bool operator==(const Stdio&, const Stdio&) = default;
};

// ProcessCommand: everything needed to start one child. Build it with designated initialisers.
struct ProcessCommand {
    std::filesystem::path program{};  // absolute; also the child's argv[0]
    std::vector<std::string> args{};  // the arguments after argv[0], passed verbatim
    // Added to the agent's environment, in order: a later pair replaces an earlier one and any
    // inherited variable of the same name.
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> working_dir{};  // absent: the agent's working directory
    Stdio standard_input{};  // inherit or null only
    Stdio standard_output{};
    Stdio standard_error{};

    friend bool operator==(const ProcessCommand&, const ProcessCommand&) = default;
};

// ExitStatus: how a child ended.
struct ExitStatus {
    enum class Kind { exited, signaled };

    Kind kind = Kind::exited;
    int value = 0;  // the exit code, or the signal number

    static ExitStatus exited(int code) { return {Kind::exited, code}; }
    static ExitStatus signaled(int signal_number) { return {Kind::signaled, signal_number}; }

    bool success() const noexcept { return kind == Kind::exited && value == 0; }
    std::optional<int> code() const noexcept;
    std::optional<int> signal() const noexcept;
    // "exit status 3" or "signal 9 (SIGKILL)", for logs.
    std::string describe() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// ProcessOutput: the result of running a program to completion.
struct ProcessOutput {
    ExitStatus status{};
    std::string standard_output{};  // only filled when the stream was Stdio::capture()
    std::string standard_error{};  // likewise
    bool truncated = false;  // a stream passed RunLimits::max_output and the child was killed

    friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

// AbandonSignal: how the owner of a run that waits on another thread gives up on it. set()
// wakes the run at once, from any thread; the run then kills and reaps its child.
class AbandonSignal {
public:
    static std::shared_ptr<AbandonSignal> create();
    ~AbandonSignal();
    AbandonSignal(const AbandonSignal&) = delete;
    AbandonSignal& operator=(const AbandonSignal&) = delete;

    void set() noexcept;
    bool is_set() const noexcept;
    // Readable once set; for runners that poll it beside the child's pipes (-1 without one).
    int fd() const noexcept { return fd_; }

private:
    AbandonSignal();
    std::atomic<bool> set_{false};
    int fd_ = -1;
};

// RunLimits: how long ProcessRunner::run may take and what becomes of a child still running then.
// Killing a child kills its process group, so nothing the child started outlives it there.
struct RunLimits {
    std::optional<std::chrono::milliseconds> timeout{};
    // A child still running at the deadline is killed and reaped before run returns; otherwise
    // it is left to end on its own and reaped in the background.
    bool kill_at_deadline = false;
    // When set, run returns `abandoned` at once and the child is killed and reaped.
    std::shared_ptr<AbandonSignal> abandon{};
    // At most this many bytes of each captured stream are kept; a child that writes more is
    // killed and reaped, and its output comes back cut, marked `truncated`.
    std::optional<std::size_t> max_output{};
};

// ChildProcess: a started child, leader of a process group of its own (its group id is its
// pid), so a signal meant for the agent's group never reaches it and the child's own signals
// reach its whole group. Dropping the handle neither kills nor waits for the child:
// it goes on running and is reaped in the background when it ends, so no zombie is left.
// `wait` may run on one thread while `signal` is called from another.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual int pid() const noexcept = 0;
    // Blocks until the child ends; later calls give the same status.
    [[nodiscard]] virtual Result<ExitStatus, ProcessError> wait() = 0;
    // The status when the child has ended, nothing while it runs; never blocks.
    [[nodiscard]] virtual Result<std::optional<ExitStatus>, ProcessError> try_wait() = 0;
    // Sends a signal to the child's process group: the child and whatever it started there.
    // Fails once the child has been reaped, so a recycled process id is never hit.
    [[nodiscard]] virtual Result<void, ProcessError> signal(int signal_number) = 0;
    // A descriptor that becomes readable once the child has ended (it stays open, and valid, for
    // as long as the handle lives), or -1 when there is none: a caller then polls `try_wait`.
    virtual int exit_descriptor() const noexcept { return -1; }

    [[nodiscard]] Result<void, ProcessError> kill() { return signal(SIGKILL); }
};

// ProcessRunner: the one way the agent starts other programs. The public calls check the command
// the same way for every implementation, then hand it to the implementation.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Starts the program and returns at once. Stdio::capture() is refused here.
    [[nodiscard]] Result<std::unique_ptr<ChildProcess>, ProcessError> spawn(const ProcessCommand& command);

    // Starts the program and waits for it to end, collecting the streams marked Stdio::capture().
    // A child still running at the deadline gives `timed_out`; what becomes of it is the limits'
    // choice (see RunLimits).
    [[nodiscard]] Result<ProcessOutput, ProcessError> run(const ProcessCommand& command, const RunLimits& limits);
    // The same with a timeout only: a late child is left running.
    [[nodiscard]] Result<ProcessOutput, ProcessError> run(
        const ProcessCommand& command, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return run(command, RunLimits{.timeout = timeout});
    }

protected:
    virtual Result<std::unique_ptr<ChildProcess>, ProcessError> do_spawn(const ProcessCommand& command) = 0;
    virtual Result<ProcessOutput, ProcessError> do_run(const ProcessCommand& command, const RunLimits& limits) = 0;
};

// The checks both calls apply: an absolute program path, no NUL byte anywhere, environment
// names that are non-empty and free of '=', and stream targets that fit the call.
[[nodiscard]] Result<void, ProcessError> check_command(const ProcessCommand& command, bool runs_to_completion);

// The process-wide POSIX runner.
ProcessRunner& system_process_runner();

}  // namespace quorvale::agent::platform
