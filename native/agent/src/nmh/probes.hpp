// probes.hpp: whether a browser extension could reach the agent now: one ping through the agent's
// own bridge socket, or through a relay started the way a browser starts it. Probes change nothing
// and leave no process behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "nmh/registration_state.hpp"

namespace quorvale::agent::nmh {

// What a relay probe found.
struct RelayProbeResult {
    enum class Kind { success, launch_failed, exited, failed };
    Kind kind = Kind::success;
    std::string detail;  // the I/O error, the exit status text or the failure's message

    bool ok() const noexcept { return kind == Kind::success; }
    // "cannot start: …", "exited without replying (…)", "no reply: …"; "ok" for success.
    std::string display() const;
};

// One ping through the socket at `socket_path` (absent: no home directory): "pong" or the failure.
boost::asio::awaitable<Result<std::string, Error>> ipc_ping(std::optional<std::filesystem::path> socket_path,
                                                            std::chrono::milliseconds timeout);

// Starts `program` with `args` (the agent's environment and folder), pings through its standard
// input and output within 3 s, and ends it.
boost::asio::awaitable<RelayProbeResult> probe_relay_stdio(std::filesystem::path program, std::vector<std::string> args);

// For the doctor: the launcher script's relay, when the script is usable and the agent's own
// socket answers; nothing otherwise.
boost::asio::awaitable<std::optional<RelayProbeResult>> probe_relay(NmhInspection inspection,
                                                                    std::optional<std::filesystem::path> socket_path);

// The blocking forms of the two probes, for callers already on the blocking pool.
Result<std::string, Error> ipc_ping_blocking(const std::optional<std::filesystem::path>& socket_path,
                                             std::chrono::milliseconds timeout);
RelayProbeResult probe_relay_stdio_blocking(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds exchange_limit = std::chrono::seconds(3));

}  // namespace quorvale::agent::nmh
