// socket_address.cpp: reading a listen address written as an IP literal and a port.
#include "listener/socket_address.hpp"

#include <charconv>
#include <cstdint>

namespace quorvale::agent::listener {

namespace {

// Splits the text into host and port at the closing bracket or the last colon, and yields an
// address only if both parts parse and the IP family matches the form used; otherwise the result
// is empty.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint16_t port = 0;
    // The 16-bit target makes 65536 fail as out of range, while 0 is accepted.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:80" close is 4, so the host is "::1" and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        auto ip = IpAddress::parse(host);
        if (!ip || ip->is_v4()) return std::nullopt;
        auto number = parse_port(port);
        if (!number) return std::nullopt;
        return SocketAddress{*ip, *number};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = IpAddress::parse(text.substr(0, colon));
    // "::1:80" splits into "::1" and "80" and is refused here as unbracketed IPv6.
    if (!ip || !ip->is_v4()) return std::nullopt;
    auto number = parse_port(text.substr(colon + 1));
    if (!number) return std::nullopt;
    return SocketAddress{*ip, *number};
}

}  // namespace quorvale::agent::listener
