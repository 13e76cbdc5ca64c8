// address.cpp: parsing peer addresses. The steps run in a fixed order and the first refusal wins,
// so an address with several faults always names the same one.
#include "link/transport/address.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::link::transport {

namespace {


bool is_ipv6_literal(std::string_view host) {
    in6_addr parsed{};
    // inet_pton reads up to a terminating NUL, which a string_view does not promise, hence the
    // copy.
    const std::string copy(host);
    return inet_pton(AF_INET6, copy.c_str(), &parsed) == 1;
}

}  // namespace

// Accepts one leading plus and leading zeros, so "+80" and "0080" both give 80. The refusal quotes
// the text as it was given, sign included.
Result<std::uint16_t, LinkError> parse_port(std::string_view text) {
    const auto refuse = [&] { return Err(invalid_payload(fmt::format("invalid port: {}", text))); };
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return refuse();
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return refuse();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing inside the loop bounds the arithmetic: value is at most 65535 before a step, so
        // at most 655359 after it, and a digit string of any length cannot overflow 32 bits.
        if (value > 65535) return refuse();
    }
    if (value == 0) return refuse();
    return static_cast<std::uint16_t>(value);
}

// Expects an IPv6 host without its brackets. A colon selects the IPv6 check, since no host name or
// IPv4 address contains one. Other hosts must be ASCII, so an internationalised name passes only
// in its "xn--" form.
Result<void, LinkError> validate_host(std::string_view host) {
    if (host.empty()) return Err(invalid_payload("address host is empty"));
    if (host.find(':') != std::string_view::npos) {
        if (!is_ipv6_literal(host)) return Err(invalid_payload(fmt::format("invalid IPv6 host: {}", host)));
        return {};
    }
    for (char c : host) {
        const bool allowed = text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
        if (!allowed) return Err(invalid_payload(fmt::format("invalid host: {}", host)));
    }
    return {};
}

Result<PeerAddress, LinkError> parse_address(std::string_view text) {
    std::string_view rest = text::trim_white_space(text);
    if (rest.empty()) return Err(invalid_payload("address is empty"));

    bool secure = false;
    if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        const std::string_view scheme = rest.substr(0, scheme_end);
        if (text::equals_ignoring_ascii_case(scheme, "https")) {
            secure = true;
        } else if (!text::equals_ignoring_ascii_case(scheme, "http")) {
            return Err(invalid_payload(fmt::format("unsupported address scheme: {}", scheme)));
        }
        rest.remove_prefix(scheme_end + 3);
    }

    // find_first_of gives npos when there is no path, and substr throws when it starts beyond the
    // end, so the position is capped at the size.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path_part = rest.substr(authority_end);
    // Looks at the authority alone, so an "@" in the path is accepted.
    if (authority.find('@') != std::string_view::npos) {
        return Err(invalid_payload("credentials in address are not supported"));
    }

    std::string_view path = path_part.substr(0, std::min(path_part.find_first_of("?#"), path_part.size()));
    while (path.ends_with('/')) path.remove_suffix(1);
    // Runs after the trailing slashes are gone, when a lone "/" has become an empty path, which
    // candidate_from_address treats as having none.
    if (text::contains_white_space(path) || text::contains_control(path)) return Err(invalid_payload("invalid address path"));

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Err(invalid_payload("unterminated IPv6 literal"));
        // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give
        // "::1", and the text after it is ":80".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return Err(invalid_payload("unexpected text after IPv6 literal"));
            port_text = after.substr(1);
            has_port = true;
        }
    } else if (const std::size_t colons = static_cast<std::size_t>(std::count(authority.begin(), authority.end(), ':'));
               colons == 1) {
        // Exactly one colon separates a host from a port. With two or more and no brackets, the
        // whole authority stays the host and is checked as an IPv6 literal, so "::1" takes the
        // default port, and a port after such a literal needs the brackets.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        has_port = true;
    }

    PeerAddress out;
    out.secure = secure;
    out.port = secure ? kDefaultHttpsPort : kDefaultHttpPort;
    // The flag, not an empty port_text, tells whether a port was given: "host:" is refused for its
    // empty port instead of falling back to the default.
    if (has_port) {
        auto port = parse_port(port_text);
        if (!port) return Err(std::move(port).error());
        out.port = *port;
    }
    // The host is checked after the port, so "ho!st:0" is reported for its port.
    if (auto checked = validate_host(host); !checked) return Err(std::move(checked).error());
    out.host = std::string(host);
    out.path = std::string(path);
    return out;
}

// Builds a plain HTTP address without a path. Here the host is checked before the port, the
// reverse of parse_address.
Result<PeerAddress, LinkError> address_from_host_port(std::string_view host, std::uint16_t port) {
    if (auto checked = validate_host(host); !checked) return Err(std::move(checked).error());
    if (port == 0) return Err(invalid_payload("port must be 1-65535"));
    return PeerAddress{.host = std::string(host), .path = {}, .port = port, .secure = false};
}

namespace {

// PeerAddress stores an IPv6 host bare, so the brackets are put back whenever it is written out;
// otherwise its colons would run into the one before the port.
std::string bracketed_host(const PeerAddress& address) {
    if (address.host.find(':') != std::string::npos) return "[" + address.host + "]";
    return address.host;
}

}  // namespace

std::string base_url(const PeerAddress& address) {
    std::string out = address.secure ? "https://" : "http://";
    out += bracketed_host(address);
    // Only the default port of HTTPS is left out. Plain HTTP shows its port even when it is the
    // default.
    if (!(address.secure && address.port == kDefaultHttpsPort)) out += fmt::format(":{}", address.port);
    out += address.path;
    return out;
}

// The short "host:port" form carries neither scheme nor path, so it is used only where
// parse_address would assume plain HTTP and no path anyway. An address that came from
// parse_address reads back equal from either form.
std::string candidate_from_address(const PeerAddress& address) {
    if (!address.secure && address.path.empty()) return fmt::format("{}:{}", bracketed_host(address), address.port);
    return base_url(address);
}

}  // namespace quorvale::link::transport
