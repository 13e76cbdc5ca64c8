// process_wait.hpp: running a program to completion from a task, with a deadline.
// The child never outlives the wait: it is killed and reaped at the deadline, and as soon as the
// awaiting task gives up (cancelled, timed out by its caller, or destroyed).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "platform/process.hpp"

namespace quorvale::agent::platform {

// Runs `command` on the blocking pool with `runner`; `timed_out` at the deadline, the child's
// output and status otherwise. The runner must outlive the run.
boost::asio::awaitable<Result<ProcessOutput, ProcessError>> run_until_deadline(ProcessRunner& runner,
                                                                               ProcessCommand command,
                                                                               std::chrono::milliseconds timeout);

}  // namespace quorvale::agent::platform
