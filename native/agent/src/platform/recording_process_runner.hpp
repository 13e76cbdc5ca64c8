// recording_process_runner.hpp: a process runner for tests that starts nothing.
// It keeps every command it accepted and answers with scripted results, in order; commands
// that the shared checks refuse are refused exactly as the POSIX runner refuses them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.hpp"

namespace quorvale::agent::platform {

class RecordingProcessRunner final : public ProcessRunner {
public:
    struct Call {
        enum class Kind { spawn, run };
        Kind kind;
        ProcessCommand command;
        std::optional<std::chrono::milliseconds> timeout;  // run only
        bool kill_at_deadline = false;                       // run only
    };

    struct SentSignal {
        int pid;
        int signal_number;
    };

    // How a spawned fake child ends: with `exit` at once, or, when `exit` is empty, only when
    // the test calls finish() or sends SIGKILL; until then its wait() blocks.
    struct ScriptedChild {
        std::optional<ExitStatus> exit = ExitStatus::exited(0);
    };

    // The next spawn gives a child as scripted, or fails with the error. Unscripted spawns give
    // a child that has exited with status 0.
    void push_spawn(Result<ScriptedChild, ProcessError> outcome);
    // The next run gives this output or error. Unscripted runs give status 0 and no output.
    void push_run(Result<ProcessOutput, ProcessError> outcome);

    // Ends a running fake child with `status`; false when no running child has that pid.
    bool finish(int pid, ExitStatus status);

    std::vector<Call> calls() const;
    std::vector<ProcessCommand> commands() const;
    std::vector<SentSignal> signals() const;

protected:
    // ProcessRunner
    Result<std::unique_ptr<ChildProcess>, ProcessError> do_spawn(const ProcessCommand& command) override;
    Result<ProcessOutput, ProcessError> do_run(const ProcessCommand& command, const RunLimits& limits) override;

private:
    class FakeChild;
    struct ChildState {
        int pid;
        std::optional<ExitStatus> exit;
        bool waited = false;
    };

    // Shared with the fake children, which may outlive a call but not the runner.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<ScriptedChild, ProcessError>> spawn_script_;
    std::deque<Result<ProcessOutput, ProcessError>> run_script_;
    std::vector<Call> calls_;
    std::vector<SentSignal> signals_;
    std::deque<ChildState> children_;  // a deque keeps references stable as children are added
    int next_pid_ = 4'000'000;         // above Linux's pid_max, so never a real process
};

}  // namespace quorvale::agent::platform
