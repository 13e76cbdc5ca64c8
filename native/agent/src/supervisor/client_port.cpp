// client_port.cpp: forwards the connection task's questions to the shared supervisor.
// A tool that cannot run, or outlives its deadline, is reported as an error the task can log.
#include "supervisor/client_port.hpp"

#include <limits>

namespace quorvale::agent::supervisor {

net::awaitable<bool> ClientPort::daemon_running() { co_return supervisor_->running(); }

net::awaitable<bool> ClientPort::spawn_daemon(std::optional<std::uint64_t>& launch_generation,
                                              std::uint64_t& launch_count) {
    // The count is clamped because a plain cast could wrap: with a 32-bit unsigned, 4294967296
    // would become 0 and pass the step limit again.
    LaunchWait wait{launch_generation, static_cast<unsigned>(std::min<std::uint64_t>(
                                           launch_count, std::numeric_limits<unsigned>::max()))};
    // False means quitting, a failed launch, spent steps, or a daemon generation other than the
    // one already being waited for.
    const bool keep_waiting = co_await supervisor::spawn_daemon(*supervisor_, wait);
    // Copied back unconditionally: the launch step changes the generation only when it returns
    // true.
    launch_generation = wait.generation;
    launch_count = wait.steps;
    co_return keep_waiting;
}

net::awaitable<Result<std::string, Error>> ClientPort::run_command_output(std::string_view program,
                                                                          std::vector<std::string> args) {
    const std::string name(program);
    auto output = co_await supervisor::run_command_output(name, std::move(args), runner_);
    // An empty optional also covers a program not found on PATH; a non-zero exit still yields its
    // output.
    if (!output) co_return Err(Error::message(name + " could not run within 5 seconds"));
    co_return std::move(*output);
}

net::awaitable<Result<bool, Error>> ClientPort::run_command_status(std::string_view program,
                                                                   std::vector<std::string> args) {
    // A tool that is missing or fails to run gives false, just like a non-zero exit, not an Err.
    co_return co_await supervisor::run_command_status(std::string(program), std::move(args), runner_);
}

}  // namespace quorvale::agent::supervisor
