// supervisor_port.hpp: what the daemon client needs of the daemon supervisor, as a small interface.
// The agent runtime owns the real supervisor; the client only asks, launches and reads counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/wait_list.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

// SupervisorPort: the parts of the shared daemon supervisor that the connection task uses.
// Implementations take the supervisor's own lock where it says so; none holds it across a call.
class SupervisorPort {
public:
    virtual ~SupervisorPort() = default;

    // Whether a supervised daemon process is running, read under the supervisor's lock.
    virtual net::awaitable<bool> daemon_running() = 0;
    // Quick exits of launched daemons in a row; reset to 0 after every good connection.
    virtual std::uint32_t quick_exits() const = 0;
    virtual void reset_quick_exits() = 0;
    // The task is about to stop a daemon itself (a stale or incompatible one): the end of the
    // current start that follows is asked for, not a failure to come up.
    virtual void stopping_daemon() {}
    // The do-not-launch switch: no launch and no search for stale daemon processes.
    virtual bool no_launch() const = 0;
    // Launches (or finds running) the supervised daemon. True while the running daemon is the one
    // first recorded in `launch_generation` and `launch_count` has not passed 199.
    virtual net::awaitable<bool> spawn_daemon(std::optional<std::uint64_t>& launch_generation,
                                              std::uint64_t& launch_count) = 0;
    // Runs a system tool ("lsof", "ps", "kill", "pkill") with a deadline of 5 seconds.
    virtual net::awaitable<Result<std::string, Error>> run_command_output(std::string_view program,
                                                                          std::vector<std::string> args) = 0;
    virtual net::awaitable<Result<bool, Error>> run_command_status(std::string_view program,
                                                                   std::vector<std::string> args) = 0;
};

}  // namespace quorvale::agent::daemon_client
