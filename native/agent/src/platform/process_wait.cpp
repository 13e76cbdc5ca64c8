// process_wait.cpp: the blocking run, stopped from the task's side through an abandon signal.
// The signal is raised when the coroutine frame unwinds, which covers every way of giving up.
#include "platform/process_wait.hpp"

#include "async/blocking.hpp"

namespace quorvale::agent::platform {

namespace {

// Raised when the awaiting frame goes away; harmless once the run has ended.
struct AbandonOnExit {
    std::shared_ptr<AbandonSignal> signal;
    ~AbandonOnExit() { signal->set(); }
};

}  // namespace

boost::asio::awaitable<Result<ProcessOutput, ProcessError>> run_until_deadline(ProcessRunner& runner,
                                                                               ProcessCommand command,
                                                                               std::chrono::milliseconds timeout) {
    const AbandonOnExit guard{AbandonSignal::create()};
    RunLimits limits{.timeout = timeout, .kill_at_deadline = true, .abandon = guard.signal};
    auto job = [&runner, command = std::move(command), limits = std::move(limits)] { return runner.run(command, limits); };
    co_return co_await async::run_blocking(std::move(job));
}

}  // namespace quorvale::agent::platform
