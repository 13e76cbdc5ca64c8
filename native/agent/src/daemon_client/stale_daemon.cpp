// stale_daemon.cpp: stopping a legacy daemon, asking a protocol-incompatible one to exit, and
// waiting for the daemon's port to be released. A process is signalled only when it is seen
// listening on the daemon's address and port (a wildcard address of the port included) and is
// named vezazazoz; never pid 1 or the agent itself.
#include "daemon_client/stale_daemon.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "daemon_client/client.hpp"
#include "daemon_client/url.hpp"
#include "daemon_client/wire.hpp"

namespace quorvale::agent::daemon_client {

namespace {

constexpr std::string_view kDaemonProgram = "vezazazoz";

struct ListenTarget {
    std::string host;
    std::uint16_t port = 0;
};

// The host and port a daemon URL names; nothing when it has neither.
std::optional<ListenTarget> listen_target_of(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed.ok()) return std::nullopt;
    const auto port = parsed->port ? parsed->port : parsed->default_port();
    if (parsed->host.empty() || !port) return std::nullopt;
    return ListenTarget{parsed->bare_host(), *port};
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// An address as 16 bytes of IPv6, IPv4 in its mapped form, so both families compare as one.
using Address16 = std::array<unsigned char, 16>;

Address16 mapped_v4(const unsigned char* bytes) {
    Address16 out{};
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, bytes, 4);
    return out;
}

bool is_wildcard(const Address16& address) {
    static const Address16 any6{};
    static const Address16 any4 = [] {
        const unsigned char zero[4] = {0, 0, 0, 0};
        return mapped_v4(zero);
    }();
    return address == any6 || address == any4;
}

std::optional<Address16> parse_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::string copy(text);
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, copy.c_str(), bytes) == 1) return mapped_v4(bytes);
    if (::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
        Address16 out{};
        std::memcpy(out.data(), bytes, 16);
        return out;
    }
    return std::nullopt;
}

// The addresses a daemon URL's host names: an address literal, or localhost's two loopbacks.
std::vector<Address16> addresses_of_host(std::string_view host) {
    if (auto address = parse_address(host)) return {*address};
    const std::string lowered = text::to_ascii_lower(host);
    if (lowered == "localhost" || lowered == "localhost.") {
        return {*parse_address("127.0.0.1"), *parse_address("::1")};
    }
    return {};
}

bool serves(const Address16& listening, const std::vector<Address16>& targets) {
    if (targets.empty()) return false;
    if (is_wildcard(listening)) return true;
    return std::find(targets.begin(), targets.end(), listening) != targets.end();
}

// The address of a /proc/net/tcp{,6} local_address field's host part: 8 or 32 hexadecimal digits,
// each group of 8 one 32-bit word of the address as the kernel holds it, printed in host order.
std::optional<Address16> parse_proc_address(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    unsigned char bytes[16] = {};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        const auto* begin = hex.data() + word * 8;
        auto [ptr, ec] = std::from_chars(begin, begin + 8, value, 16);
        if (ec != std::errc() || ptr != begin + 8) return std::nullopt;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (hex.size() == 8) return mapped_v4(bytes);
    Address16 out{};
    std::memcpy(out.data(), bytes, 16);
    return out;
}

// LISTEN socket inodes on `port` in one of /proc/net/tcp or tcp6 whose address serves `targets`.
void collect_listen_inodes(const std::filesystem::path& table, const std::vector<Address16>& targets,
                           std::uint16_t port, std::set<std::string>& inodes) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        constexpr std::string_view kListen = "0A";
        if (state != kListen) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned value = 0;
        const auto* begin = local.data() + colon + 1;
        const auto* end = local.data() + local.size();
        auto [ptr, ec] = std::from_chars(begin, end, value, 16);
        if (ec != std::errc() || ptr != end || value != port) continue;
        const auto address = parse_proc_address(std::string_view(local).substr(0, colon));
        if (!address || !serves(*address, targets)) continue;
        if (inode != "0") inodes.insert(inode);
    }
}

}  // namespace

bool listener_serves(std::string_view listen_host, std::string_view host) {
    const auto targets = addresses_of_host(host);
    if (listen_host == "*") return !targets.empty();
    const auto listening = parse_address(listen_host);
    return listening && serves(*listening, targets);
}

std::vector<std::uint32_t> find_listening_pids(const std::filesystem::path& proc_root, std::string_view host,
                                               std::uint16_t port) {
    const auto targets = addresses_of_host(host);
    std::set<std::string> inodes;
    collect_listen_inodes(proc_root / "net" / "tcp", targets, port, inodes);
    collect_listen_inodes(proc_root / "net" / "tcp6", targets, port, inodes);
    std::set<std::uint32_t> pids;
    if (inodes.empty()) return {};

    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
        const auto name = entry.path().filename().string();
        std::uint32_t pid = 0;
        auto [ptr, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse_ec != std::errc() || ptr != name.data() + name.size()) continue;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
            if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
            if (inodes.contains(target.substr(8, target.size() - 9))) {
                pids.insert(pid);
                break;
            }
        }
    }
    return {pids.begin(), pids.end()};
}

std::vector<std::uint32_t> parse_lsof_listeners(std::string_view output, std::string_view host) {
    std::set<std::uint32_t> pids;
    std::optional<std::uint32_t> current;
    while (!output.empty()) {
        const auto newline = output.find('\n');
        auto line = trim_ascii(output.substr(0, newline));
        output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
        if (line.empty()) continue;
        const char field = line.front();
        line.remove_prefix(1);
        if (field == 'p') {
            std::uint32_t pid = 0;
            auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
            const bool number = !line.empty() && ec == std::errc() && ptr == line.data() + line.size();
            current = number ? std::optional<std::uint32_t>(pid) : std::nullopt;
        } else if (field == 'n' && current) {
            // "host:port", the host bracketed when it is IPv6; a connected socket adds "->peer".
            if (line.find("->") != std::string_view::npos) continue;
            const auto colon = line.rfind(':');
            if (colon == std::string_view::npos) continue;
            if (listener_serves(line.substr(0, colon), host)) pids.insert(*current);
        }
    }
    return {pids.begin(), pids.end()};
}

std::string command_base_name(std::string_view output) {
    auto name = trim_ascii(output);
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name.ends_with(".exe")) name.remove_suffix(4);
    return std::string(name);
}

net::awaitable<void> connect_tcp(LinkConnector& connector, async::Clock& clock, std::string url,
                                 async::Clock::duration limit) {
    const auto target = listen_target_of(url);
    if (!target) co_return;
    const auto deadline = clock.now() + limit;
    while (clock.now() < deadline) {
        const auto probed = co_await connector.probe_tcp(target->host, target->port);
        if (probed == ProbeOutcome::refused) co_return;
        co_await clock.sleep_until(std::min(clock.now() + kPortProbeInterval, deadline));
    }
}

namespace {

// Every listener of the port, each with the address it listens on: lsof's own address filter would
// miss a wildcard listener, which serves the daemon's address too.
std::vector<std::string> lsof_arguments(std::uint16_t port) {
    return {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpn"};
}
std::vector<std::string> ps_arguments(const std::string& pid) { return {"-p", pid, "-o", "comm="}; }
std::vector<std::string> kill_arguments(const std::string& pid) { return {"-TERM", pid}; }

// Signals the listeners on `host`:`port` that are named vezazazoz; gives how many took the signal.
net::awaitable<std::uint32_t> signal_listeners(const LegacyStop& context, std::string host, std::uint16_t port) {
    auto& supervisor = context.supervisor;
    std::vector<std::uint32_t> pids;
    // Arguments are named before each await: g++ 12 cannot take braced lists of literals inside a
    // coroutine, and destroys some temporaries of a co_await operand twice.
    auto lsof_args = lsof_arguments(port);
    auto listed = co_await supervisor.run_command_output("lsof", std::move(lsof_args));
    if (listed.ok()) pids = parse_lsof_listeners(listed.value(), host);
    if (pids.empty()) {
        // Without lsof the kernel's socket tables tell the same; a name match alone never
        // identifies the process on the port, nor does a listener on another address of it.
        auto scan = [root = context.proc_root, host, port] { return find_listening_pids(root, host, port); };
        pids = co_await async::run_blocking(std::move(scan));
    }
    const std::uint32_t self = context.self_pid != 0 ? context.self_pid : static_cast<std::uint32_t>(::getpid());
    std::uint32_t stopped = 0;
    for (const auto pid : pids) {
        if (pid <= 1 || pid == self) continue;
        const auto id = std::to_string(pid);
        auto ps_args = ps_arguments(id);
        auto command = co_await supervisor.run_command_output("ps", std::move(ps_args));
        if (!command.ok() || command_base_name(command.value()) != kDaemonProgram) continue;
        auto kill_args = kill_arguments(id);
        auto killed = co_await supervisor.run_command_status("kill", std::move(kill_args));
        if (killed.ok() && killed.value()) ++stopped;
    }
    co_return stopped;
}

}  // namespace

net::awaitable<StopOutcome> stop_legacy_daemon(const LegacyStop& context, const std::optional<std::string>& endpoint,
                                               std::uint32_t& legacy_stops) {
    if (legacy_stops >= kMaxLegacyStops) {
        kLog.error(
            "the daemon port is still held by a process that does not speak the handshake; stop the old quorvaled "
            "manually and restart Quorvale",
            {{"attempts", legacy_stops}});
        co_return StopOutcome::give_up;
    }
    ++legacy_stops;
    kLog.warn(
        "the process on the daemon port does not speak the challenge-response handshake (legacy quorvaled); no "
        "credentials are sent to it, stopping the stale quorvaled instead",
        {{"attempt", legacy_stops}});

    std::uint32_t stopped = 0;
    const auto target = endpoint ? listen_target_of(*endpoint) : std::nullopt;
    if (target && !context.supervisor.no_launch()) {
        stopped = co_await signal_listeners(context, target->host, target->port);
    }

    if (stopped > 0 && endpoint) {
        kLog.info("signalled stale quorvaled; waiting for it to release the port", {{"stopped", stopped}});
        co_await connect_tcp(context.connector, context.clock, *endpoint, kPortReleaseLimit);
        co_return StopOutcome::port_released;
    }
    kLog.warn("no stale quorvaled process could be identified; retrying with backoff");
    co_return StopOutcome::back_off;
}

net::awaitable<StopOutcome> stop_incompatible_daemon(const DaemonPaths& paths, LinkConnector& connector,
                                                     async::Clock& clock, const std::optional<std::string>& endpoint,
                                                     bool& shutdown_requested) {
    if (shutdown_requested) co_return StopOutcome::give_up;
    shutdown_requested = true;
    if (!endpoint) co_return StopOutcome::back_off;
    auto asked = co_await DaemonClient::request_shutdown(paths, *endpoint, connector, clock);
    if (!asked.ok()) {
        kLog.warn("protocol-incompatible quorvaled refused shutdown", {{"error", asked.error()}});
        co_return StopOutcome::give_up;
    }
    kLog.info("asked protocol-incompatible quorvaled to exit");
    co_await connect_tcp(connector, clock, *endpoint, kPortReleaseLimit);
    co_return StopOutcome::port_released;
}

}  // namespace quorvale::agent::daemon_client
