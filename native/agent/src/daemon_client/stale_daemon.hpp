// stale_daemon.hpp: dealing with a process on the daemon's endpoint that must not be used: a
// daemon too old for the challenge-response, or one speaking another protocol version.
// Only processes named vezazazoz that are seen listening on the daemon's address and port (or on
// a wildcard address of that port) are ever signalled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/paths.hpp"
#include "daemon_client/supervisor_port.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

inline constexpr auto kPortReleaseLimit = std::chrono::seconds(30);
inline constexpr auto kPortProbeInterval = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kMaxLegacyStops = 3;

// What the connection task does after a stop procedure.
enum class StopOutcome { port_released, back_off, give_up };

// Probes the URL's port every 100 ms until a connection is refused or `limit` has passed.
net::awaitable<void> connect_tcp(LinkConnector& connector, async::Clock& clock, std::string url,
                                 async::Clock::duration limit);

// Whether a socket listening on `listen_host` serves connections to `host` (the daemon URL's
// host): the same address (an IPv4 address and its IPv4-mapped IPv6 form are one), or a wildcard
// listener (0.0.0.0 or ::, lsof's "*"). "localhost" stands for 127.0.0.1 and ::1. A host that is
// neither an address nor localhost matches nothing: no process is stopped for it.
bool listener_serves(std::string_view listen_host, std::string_view host);

// Process ids listening on TCP `host`:`port` according to `proc_root` (/proc): the LISTEN sockets
// of net/tcp and net/tcp6 on that port whose address serves `host` (listener_serves), matched to
// the socket inodes of each process's open files. Ascending.
std::vector<std::uint32_t> find_listening_pids(const std::filesystem::path& proc_root, std::string_view host,
                                               std::uint16_t port);

// Process ids from the field output of "lsof -F pn" over the listeners of one port: a "p" line
// starts a process, each "n" line names one of its listening sockets as host:port ("*:port",
// "[::1]:port"); a process counts when one of its sockets serves `host`. Other lines are skipped.
// Ascending without duplicates.
std::vector<std::uint32_t> parse_lsof_listeners(std::string_view output, std::string_view host);

// The command name "ps -o comm=" printed: trimmed, the part after the last "/" or "\", without
// one trailing ".exe".
std::string command_base_name(std::string_view output);

struct LegacyStop {
    SupervisorPort& supervisor;
    LinkConnector& connector;
    async::Clock& clock;
    std::filesystem::path proc_root = "/proc";
    std::uint32_t self_pid = 0;  // never signalled; 0 means this process
};

// Stops a daemon that does not speak the challenge-response; raises `legacy_stops`.
net::awaitable<StopOutcome> stop_legacy_daemon(const LegacyStop& context, const std::optional<std::string>& endpoint,
                                               std::uint32_t& legacy_stops);

// Asks a protocol-incompatible daemon to exit, once in the task's life.
net::awaitable<StopOutcome> stop_incompatible_daemon(const DaemonPaths& paths, LinkConnector& connector,
                                                     async::Clock& clock, const std::optional<std::string>& endpoint,
                                                     bool& shutdown_requested);

}  // namespace quorvale::agent::daemon_client
