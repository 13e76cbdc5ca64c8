// posix_process_runner.hpp: the process runner of this build, on posix_spawn.
// Nothing else in the process may reap children behind its back (no SIGCHLD set to SIG_IGN,
// no waitpid(-1)), or waits fail with "No child processes".
#pragma once

#include "platform/process.hpp"

namespace quorvale::agent::platform {

// PosixProcessRunner: children start with an empty signal mask and every signal at its default
// action, whatever the agent itself blocks or ignores, each as the leader of a new process group.
class PosixProcessRunner final : public ProcessRunner {
protected:
    // ProcessRunner
    Result<std::unique_ptr<ChildProcess>, ProcessError> do_spawn(const ProcessCommand& command) override;
    Result<ProcessOutput, ProcessError> do_run(const ProcessCommand& command, const RunLimits& limits) override;
};

}  // namespace quorvale::agent::platform
