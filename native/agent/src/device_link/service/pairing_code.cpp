// pairing_code.cpp: making and withdrawing the pairing code, and the addresses shown with it.
#include "device_link/service/pairing_code.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "link/transport/address.hpp"

namespace quorvale::agent::device_link::service {

namespace {

// Issues the pairing code, withdraws it, ends its advertising after its lifetime and works out the
// URLs shown beside it. Each new code and each withdrawal that takes effect moves a generation
// counter in the shared state. The detached expiry task started with a code remembers its
// generation and does nothing on waking if the counter has moved. The URLs come from the
// configured entries first, then from the listener's address, then from probing which local
// addresses are used for outgoing routes.
net::awaitable<void> expire_pairing_code(std::weak_ptr<LinkServiceState> weak, std::uint64_t generation,
                                         ManagerSource current) {
    async::Clock* clock = nullptr;
    {
        auto state = weak.lock();
        if (!state) co_return;
        clock = &state->clock();
    }
    co_await clock->sleep_for(kPairingCodeLifetime);
    // Locked again because the state may have gone during the wait. If a second code was made 100
    // s after the first, the first task wakes 20 s later, sees another generation and leaves the
    // newer advertising alone.
    auto state = weak.lock();
    if (!state || state->pairing_generation() != generation) co_return;
    // Only the advertising ends: the engine refuses an old code by its age on its own.
    if (auto manager = current ? current() : nullptr) manager->clear_pairing_code();
}

// In IPv4 the whole 127 block is loopback, while IPv6 has a single such address, hence the two
// tests.
bool is_loopback(const listener::IpAddress& ip) { return ip.is_v4() ? ip.bytes[0] == 127 : ip == ip.loopback_of_family(); }

}  // namespace

std::string create_pairing_code(LinkServiceState& state, LinkManagerHandle& manager, ManagerSource current) {
    // The generation moves before the new code is issued, so an earlier code's expiry task is
    // already outdated by then.
    const std::uint64_t generation = state.next_pairing_generation();
    std::string code = manager.issue_pairing_code();
    state.set_pairing_code(code);
    async::spawn_detached(state.executor(), expire_pairing_code(state.weak_from_this(), generation, std::move(current)));
    return code;
}

Result<void, link::LinkServiceError> clear_pairing_code(LinkServiceState& state,
                                                        const std::shared_ptr<LinkManagerHandle>& manager,
                                                        const std::optional<std::string>& code) {
    if (!manager) return Err(link::LinkServiceError(link::link_error(link::LinkErrc::unavailable)));
    if (!state.take_pairing_code(code)) return {};
    // Reached only when a stored code was really taken. Moving the generation on a mismatch would
    // cancel the expiry of a code that is still shown.
    state.next_pairing_generation();
    // Two calls with nearly the same name: the expiry task makes only the second, which ends the
    // advertising, while a withdrawal makes both.
    manager->clear_pairing_codes();
    manager->clear_pairing_code();
    return {};
}

std::optional<listener::IpAddress> probe_route(const listener::IpAddress& target, std::uint16_t port) {
    if (!target.is_v4()) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<listener::IpAddress> out;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::memcpy(&remote.sin_addr, target.bytes.data(), 4);
    socklen_t length = sizeof local;
    // Connecting a UDP socket makes the kernel choose a route and with it a source address, which
    // getsockname then reads back into `local`.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &local.sin_addr, 4);
        out = listener::IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    ::close(fd);
    return out;
}

std::vector<std::string> pairing_addresses(const std::vector<std::string>& advertise_entries,
                                           const listener::SocketAddress& endpoint, const RouteProbe& probe) {
    const bool loopback = is_loopback(endpoint.ip);
    // Configured entries count even on a loopback listener. Without them a loopback listener skips
    // this block and gets an empty list below.
    if (!loopback || !advertise_entries.empty()) {
        std::vector<std::string> candidates;
        for (const auto& text : advertised_addresses(advertise_entries, endpoint)) {
            auto parsed = link::transport::parse_address(text);
            if (parsed.ok()) candidates.push_back(link::transport::base_url(parsed.value()));
        }
        // When no entry parses, the search goes on with the listener's own address instead of
        // returning an empty list here.
        if (!candidates.empty()) return candidates;
    }
    if (loopback) return {};
    if (!endpoint.ip.is_unspecified()) return {"http://" + endpoint.to_string()};
    static const std::array<listener::IpAddress, 4> kTargets = {
        listener::IpAddress::v4(8, 8, 8, 8), listener::IpAddress::v4(192, 168, 0, 1), listener::IpAddress::v4(10, 0, 0, 1),
        listener::IpAddress::v4(172, 16, 0, 1)};
    // Port 0 is raised to 1 for the probe only; the URLs below still carry endpoint.port.
    const std::uint16_t port = endpoint.port <= 1 ? 1 : endpoint.port;
    std::vector<std::string> out;
    for (const auto& target : kTargets) {
        auto local = probe(target, port);
        if (!local || !local->is_v4()) continue;
        const auto& b = local->bytes;
        // Unspecified, loopback and link-local (169.254) sources are dropped, as they are no use
        // to another device as an address to connect to.
        if (local->is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
        std::string text = "http://" + listener::SocketAddress{.ip = *local, .port = endpoint.port}.to_string();
        // Several targets often leave by the same interface: if all four do, the same text comes
        // up four times and is kept once, in the order of the targets.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace quorvale::agent::device_link::service
