// url.cpp: the small URL reader behind the daemon URL checks.
// Only what a loopback WebSocket address needs; anything unusual is refused rather than guessed.
#include "daemon_client/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/url_host.hpp"

namespace quorvale::agent::daemon_client {

namespace {

// Cuts an absolute URL text into the parts of a ParsedUrl and tests IPv4 and IPv6 literals.
// parse_url works from the outside in: scheme, fragment, query, path, userinfo, port and last the
// host, each step taking its piece off what the step before left, so the order of the cuts decides
// which separator wins. The first failure returns an error text, so a half-filled ParsedUrl is not
// handed out. Whether the scheme is special then decides if a host is required and how it is read.
bool is_special(std::string_view scheme) {
    return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
}


// Applied to hosts of non-special schemes. The cast matters where char is signed: a byte such as
// 0xC3 would be negative and pass for a control character. Bytes from 0x80 up are accepted.
bool is_forbidden_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
        case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Compares exactly, so it relies on the scheme being lower case, as parse_url stores it.
std::optional<std::uint16_t> ParsedUrl::default_port() const {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    return std::nullopt;
}

// Trims a view and returns a copy, so the result does not depend on this object's lifetime:
// "[::1]" gives "::1", which the literal tests below can take.
std::string ParsedUrl::bare_host() const {
    std::string_view h = host;
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    return std::string(h);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    // inet_pton wants a terminated string, which a string_view does not promise.
    std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

bool is_ipv6(std::string_view text) {
    // 45 is the longest text form of an IPv6 address, the one that ends in a dotted IPv4 part.
    if (text.empty() || text.size() > 45) return false;
    std::string copy(text);
    in6_addr address{};
    return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool is_ipv6_loopback(std::string_view text) {
    if (text.empty() || text.size() > 45) return false;
    std::string copy(text);
    in6_addr address{};
    if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&address);
}

Result<ParsedUrl, std::string> parse_url(std::string_view input) {
    // Blanks and controls are refused rather than trimmed: a daemon address is written by a program.
    for (char c : input) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Err(std::string("invalid URL character"));
    }

    ParsedUrl url;
    const auto colon = input.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) {
        return Err(std::string("relative URL without a base"));
    }
    for (char c : input.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return Err(std::string("relative URL without a base"));
        }
        url.scheme.push_back(text::ascii_lower(c));
    }
    std::string_view rest = input.substr(colon + 1);

    // The fragment goes first, since a "?" behind the "#" belongs to it: "a#b?c" has the fragment
    // "b?c" and no query. A bare "#" gives an empty fragment, not an absent one.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (!rest.starts_with("//")) {
        if (is_special(url.scheme)) return Err(std::string("empty host"));
        url.path = std::string(rest);
        return url;
    }
    rest.remove_prefix(2);
    const auto path_start = rest.find('/');
    // Without a slash path_start is npos, and substr then takes the whole rest.
    std::string_view authority = rest.substr(0, path_start);
    url.path = path_start == std::string_view::npos ? std::string(is_special(url.scheme) ? "/" : "")
                                                    : std::string(rest.substr(path_start));
    // Userinfo is cut before the port is looked for because it may hold colons itself. The last
    // "@" divides, so "a@b@h" gives userinfo "a@b" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    // Brackets are handled first, as the colons inside an IPv6 address would otherwise be taken
    // for the port separator.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Err(std::string("invalid IPv6 address"));
            port_text = after.substr(1);
            has_port = true;
        }
        // Checked for every scheme. "[]" leaves an empty text, which is_ipv6 refuses.
        if (!is_ipv6(host.substr(1, host.size() - 2))) return Err(std::string("invalid IPv6 address"));
    } else if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
        has_port = true;
    }

    // "host:" with nothing behind the colon is accepted and leaves the port absent.
    if (has_port && !port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return Err(std::string("invalid port number"));
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so the value never exceeds 655359 and cannot wrap, however
            // many digits follow.
            if (port > 65535) return Err(std::string("invalid port number"));
        }
        url.port = static_cast<std::uint16_t>(port);
    }

    if (host.empty()) {
        if (is_special(url.scheme)) return Err(std::string("empty host"));
        return url;
    }
    // Already validated above; it is lower-cased but not shortened, and keeps its brackets.
    if (host.front() == '[') {
        url.host = text::to_ascii_lower(host);
        return url;
    }
    if (!is_special(url.scheme)) {
        for (char c : host) {
            if (is_forbidden_host_char(c)) return Err(std::string("invalid host character"));
        }
        url.host = std::string(host);
        return url;
    }
    // As a browser reads it: escapes decoded, and a numeric form ("127.1", "2130706433") read as
    // the dotted address it names, which is what the socket is then opened to.
    auto read = url_host::parse_special_host(host);
    if (!read.host) {
        return Err(std::string(read.error == url_host::HostError::invalid_ipv4 ? "invalid IPv4 address"
                                                                                : "invalid host character"));
    }
    url.host = std::move(read.host->text);
    return url;
}

}  // namespace quorvale::agent::daemon_client
