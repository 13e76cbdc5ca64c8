// recording_process_runner.cpp: scripted answers and a log of what was asked.
// Fake children live in the runner, so a test can end one while another thread waits for it.
#include "platform/recording_process_runner.hpp"

#include <cerrno>

namespace quorvale::agent::platform {

namespace {

// ESRCH is what kill(2) reports for a process that does not exist, so a caller sees the cause a
// real reaped child would give.
ProcessError esrch(int pid) {
    return ProcessError(ProcessErrc::signal_failed, {std::to_string(pid)},
                        Error::system(std::error_code(ESRCH, std::generic_category())));
}

}  // namespace

// A thin handle: the state lives in the runner's children_ and is guarded by the runner's mutex.
// Dropping the handle leaves that state in place, so finish() still finds the child by its pid.
class RecordingProcessRunner::FakeChild final : public ChildProcess {
public:
    FakeChild(RecordingProcessRunner& runner, ChildState& state) : runner_(runner), state_(state) {}

    // ChildProcess
    int pid() const noexcept override { return state_.pid; }

    Result<ExitStatus, ProcessError> wait() override {
        std::unique_lock lock(runner_.mutex_);
        // Waiting releases the runner's mutex, which lets finish() or signal() on another thread
        // set the exit. The predicate looks at this child alone, since a wake-up may be meant for
        // another.
        runner_.changed_.wait(lock, [&] { return state_.exit.has_value(); });
        // From here the child counts as reaped: signal() fails, while another wait() returns the
        // same status at once.
        state_.waited = true;
        return *state_.exit;
    }

    Result<std::optional<ExitStatus>, ProcessError> try_wait() override {
        std::lock_guard lock(runner_.mutex_);
        // Polling a child that still runs does not mark it, so it can be signalled afterwards.
        if (state_.exit) state_.waited = true;
        return state_.exit;
    }

    Result<void, ProcessError> signal(int signal_number) override {
        std::lock_guard lock(runner_.mutex_);
        // The test is on waited, not on exit: a child that has ended but was not waited for still
        // accepts signals, as a zombie process does.
        if (state_.waited) return Err(esrch(state_.pid));
        runner_.signals_.push_back({state_.pid, signal_number});
        // Only SIGKILL ends a fake child; SIGTERM, for one, is just logged. A child that already
        // exited with 0 keeps that status.
        if (signal_number == SIGKILL && !state_.exit) {
            state_.exit = ExitStatus::signaled(SIGKILL);
            runner_.changed_.notify_all();
        }
        return {};
    }

private:
    RecordingProcessRunner& runner_;
    ChildState& state_;
};

void RecordingProcessRunner::push_spawn(Result<ScriptedChild, ProcessError> outcome) {
    std::lock_guard lock(mutex_);
    spawn_script_.push_back(std::move(outcome));
}

void RecordingProcessRunner::push_run(Result<ProcessOutput, ProcessError> outcome) {
    std::lock_guard lock(mutex_);
    run_script_.push_back(std::move(outcome));
}

bool RecordingProcessRunner::finish(int pid, ExitStatus status) {
    std::lock_guard lock(mutex_);
    for (auto& child : children_) {
        if (child.pid == pid && !child.exit) {
            child.exit = status;
            // One condition variable serves every child, so notify_one could wake a waiter whose
            // own child still runs and leave the right one asleep.
            changed_.notify_all();
            return true;
        }
    }
    return false;
}

std::vector<RecordingProcessRunner::Call> RecordingProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ProcessCommand> RecordingProcessRunner::commands() const {
    std::lock_guard lock(mutex_);
    std::vector<ProcessCommand> commands;
    commands.reserve(calls_.size());
    // Reads calls_ directly: calling calls() here would lock the non-recursive mutex a second
    // time.
    for (const auto& call : calls_) commands.push_back(call.command);
    return commands;
}

std::vector<RecordingProcessRunner::SentSignal> RecordingProcessRunner::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

Result<std::unique_ptr<ChildProcess>, ProcessError> RecordingProcessRunner::do_spawn(const ProcessCommand& command) {
    std::lock_guard lock(mutex_);
    // Logged before the script is consulted, so a spawn scripted to fail shows up in calls() as
    // well.
    calls_.push_back({Call::Kind::spawn, command, std::nullopt, false});
    Result<ScriptedChild, ProcessError> outcome = ScriptedChild{};
    if (!spawn_script_.empty()) {
        outcome = std::move(spawn_script_.front());
        spawn_script_.pop_front();
    }
    if (!outcome) return Err(std::move(outcome).error());
    // A failed spawn has returned by now and uses up no pid: success, failure, success gives
    // 4000000 and 4000001. Entries are never erased, so the reference holds as long as the runner.
    ChildState& state = children_.emplace_back(ChildState{next_pid_++, outcome->exit});
    return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(*this, state));
}

Result<ProcessOutput, ProcessError> RecordingProcessRunner::do_run(const ProcessCommand& command,
                                                                   const RunLimits& limits) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::run, command, limits.timeout, limits.kill_at_deadline});
    // Answers at once whatever the limits say; a test that wants timed_out or abandoned has to
    // script it.
    if (run_script_.empty()) return ProcessOutput{};
    auto outcome = std::move(run_script_.front());
    run_script_.pop_front();
    return outcome;
}

}  // namespace quorvale::agent::platform
