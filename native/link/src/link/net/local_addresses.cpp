// local_addresses.cpp: the addresses this device offers to peers: the advertised ones when
// configured, else the source address the system picks towards the peer or a few destinations.
#include "link/net/local_addresses.hpp"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "link/manager/manager.hpp"

namespace quorvale::link {

namespace net_addr {

namespace {

// Finds the addresses at which a peer could reach this device by asking the system which source
// address it would use towards a destination. LinkManager::local_lan_addresses chooses the
// destinations: a named peer, resolved first if it is a host name, or the fixed probe list.
// local_address_towards then turns each one into at most one address text. Only results from the
// probe list pass through is_offerable and the duplicate check. The socket struct closes its
// descriptor on every return path.
struct LocalUdpSocket {
    int fd = -1;
    ~LocalUdpSocket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Connects an unsent UDP socket to the target, then reads back the local address the system bound
// to it. Every failure gives an empty list, so callers cannot tell a bad literal from a missing
// route.
std::vector<std::string> local_address_towards(std::string_view target, std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(target), ec);
    if (ec) return {};
    // Port 0 is no usable destination, so the connect uses 1 instead. This affects only the route
    // lookup, since the returned text is built from the port argument.
    const std::uint16_t connect_port = port <= 1 ? 1 : port;
    LocalUdpSocket socket;
    sockaddr_storage remote{};
    socklen_t remote_size = 0;
    if (address.is_v4()) {
        socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // Binding to the wildcard address with port 0 lets the system choose a free local port;
        // the later connect settles the address. The descriptor is tested first, so bind never
        // sees a failed socket.
        if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return {};
        auto* to = reinterpret_cast<sockaddr_in*>(&remote);
        to->sin_family = AF_INET;
        to->sin_port = htons(connect_port);
        const auto bytes = address.to_v4().to_bytes();
        // to_bytes is already in network order, so the address is copied as it is, while the port
        // needs htons.
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(&to->sin_addr));
        remote_size = sizeof(sockaddr_in);
    } else {
        socket.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return {};
        auto* to = reinterpret_cast<sockaddr_in6*>(&remote);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(connect_port);
        // The scope names the interface, without which a link-local IPv6 target is ambiguous.
        to->sin6_scope_id = address.to_v6().scope_id();
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(&to->sin6_addr));
        remote_size = sizeof(sockaddr_in6);
    }
    // A UDP connect only picks the route and the source address; no datagram leaves.
    int connected = 0;
    // A signal can interrupt the call, so EINTR is retried; any other error ends the lookup.
    do {
        connected = ::connect(socket.fd, reinterpret_cast<sockaddr*>(&remote), remote_size);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) return {};
    sockaddr_storage local{};
    socklen_t local_size = sizeof(local);
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        const auto* own = reinterpret_cast<const sockaddr_in*>(&local);
        if (::inet_ntop(AF_INET, &own->sin_addr, text, sizeof(text)) == nullptr) return {};
        // The port is the caller's, not the temporary one that getsockname reports for this
        // socket.
        return {fmt::format("{}:{}", text, port)};
    }
    if (local.ss_family == AF_INET6) {
        const auto* own = reinterpret_cast<const sockaddr_in6*>(&local);
        if (::inet_ntop(AF_INET6, &own->sin6_addr, text, sizeof(text)) == nullptr) return {};
        // The brackets keep the port apart from the colons of the address, and is_offerable relies
        // on them when it parses the text.
        return {fmt::format("[{}]:{}", text, port)};
    }
    return {};
}

// Strips the port and judges the bare address. Text without a port separator or a closing bracket,
// or whose host is no IP literal, is refused.
bool is_offerable(std::string_view address_with_port) {
    std::string_view host = address_with_port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:9000" the closing bracket is at index 4, so three characters from index 1
        // give "::1", which is then refused as loopback.
        host = host.substr(1, close - 1);
    } else {
        const std::size_t colon = host.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = host.substr(0, colon);
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        if (address.to_v4().to_uint() == 0) return false;
        if (bytes[0] == 127) return false;
        // 169.254.x.x is the IPv4 link-local range.
        if (bytes[0] == 169 && bytes[1] == 254) return false;
        return true;
    }
    return !address.is_unspecified() && !address.is_loopback();
}

}  // namespace net_addr

// Tries the sources in a fixed order, and the first that applies decides the result: no LAN or a
// secure target, advertised addresses, the named target, then the probes.
net::awaitable<std::vector<std::string>> LinkManager::local_lan_addresses(std::optional<transport::PeerAddress> target) {
    // None where the LAN cannot be reached, nor towards a peer reached securely; the advertised
    // addresses when there are any.
    if (!lan_reachable_) co_return std::vector<std::string>{};
    if (target && target->secure) co_return std::vector<std::string>{};
    std::vector<std::string> advertised = advertised_addresses();
    if (!advertised.empty()) co_return advertised;
    // The port this device listens on.
    const std::uint16_t port = port_.load();
    // Towards the named peer, as it is, unfiltered.
    if (target) {
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(target->host, ec);
        // Only the error code matters here: a literal host needs no lookup and goes straight to
        // the probe.
        if (!ec) co_return net_addr::local_address_towards(target->host, port);
        // Name resolution can block for long, so it runs through run_blocking with its own
        // io_context. Host and service are captured as copies. An empty string stands for failure,
        // and only the first result is used.
        auto resolved = co_await async::run_blocking([host = target->host, service = std::to_string(target->port)] {
            boost::asio::io_context context;
            boost::asio::ip::tcp::resolver resolver(context);
            boost::system::error_code error;
            auto results = resolver.resolve(host, service, error);
            if (error || results.empty()) return std::string();
            return results.begin()->endpoint().address().to_string();
        });
        if (resolved.empty()) co_return std::vector<std::string>{};
        co_return net_addr::local_address_towards(resolved, port);
    }
    // Towards anyone: the addresses that reach the probe destinations and may be offered.
    std::vector<std::string> out;
    for (std::string_view destination : net_addr::kProbeDestinations) {
        for (std::string& text : net_addr::local_address_towards(destination, port)) {
            if (!net_addr::is_offerable(text)) continue;
            if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
        }
    }
    // Cutting from the end favours the destinations listed first.
    if (out.size() > kAdvertisedAddressLimit) out.resize(kAdvertisedAddressLimit);
    co_return out;
}

}  // namespace quorvale::link
