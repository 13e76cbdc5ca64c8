// address.hpp: the one model of a peer's network location: a typed address, one a peer announced,
// or a stored route, parsed into a PeerAddress, and the base URL and candidate text made from it.
// Pure functions; every refusal is "invalid link payload: {}" with a fixed detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "link/errors.hpp"

namespace quorvale::link::transport {

inline constexpr std::uint16_t kDefaultHttpPort = 17800;
inline constexpr std::uint16_t kDefaultHttpsPort = 443;

struct PeerAddress {
    std::string host;  // a name or IPv4 literal as written, or an IPv6 literal without brackets
    std::string path;  // "" or "/..." without a trailing "/"; query and fragment are never kept
    std::uint16_t port = kDefaultHttpPort;  // 1 to 65535
    bool secure = false;                    // "https"

    bool operator==(const PeerAddress&) const = default;
};

// Host; host:port; [v6] or [v6]:port; a bare IPv6 literal; each optionally after "http://" or
// "https://" and before a path, query and fragment. Surrounding white space is ignored.
[[nodiscard]] Result<PeerAddress, LinkError> parse_address(std::string_view text);
// A host and a port held apart; port 0 is refused. Empty path, not secure.
[[nodiscard]] Result<PeerAddress, LinkError> address_from_host_port(std::string_view host, std::uint16_t port);
[[nodiscard]] Result<void, LinkError> validate_host(std::string_view host);
// 1 to 65535 in decimal, with one optional leading "+".
[[nodiscard]] Result<std::uint16_t, LinkError> parse_port(std::string_view text);

// scheme://host[:port]path; the port is left out only for https on 443.
std::string base_url(const PeerAddress& address);
// host:port for plain http without a path, else the base URL; parsing it again gives the address.
std::string candidate_from_address(const PeerAddress& address);

}  // namespace quorvale::link::transport
