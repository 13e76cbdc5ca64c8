// url.hpp: the small URL reader behind the daemon URL checks: scheme, authority, path and query.
// Special schemes (ws, wss, http, https) need "//" and a host, read as a browser reads it (escapes
// decoded, lower-cased, numeric IPv4 forms as dotted text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvale::agent::daemon_client {

struct ParsedUrl {
    std::string scheme;                 // lower case
    std::string userinfo;               // without the "@"
    std::string host;                   // IPv6 in brackets; a special scheme's as a browser reads it
    std::optional<std::uint16_t> port;  // the explicit port, if any
    std::string path;
    std::optional<std::string> query;   // without the "?"
    std::optional<std::string> fragment;

    // The known default port of a special scheme: 80 for ws and http, 443 for wss and https.
    std::optional<std::uint16_t> default_port() const;
    // The host with its square brackets removed.
    std::string bare_host() const;
};

// Reads an absolute URL; the error text says what is wrong ("relative URL without a base",
// "invalid port number", "empty host", "invalid IPv6 address", "invalid IPv4 address",
// "invalid host character", "invalid URL character" for a blank or control character anywhere).
[[nodiscard]] Result<ParsedUrl, std::string> parse_url(std::string_view text);

// The IPv4 address of a dotted-quad text as four bytes, if it is one.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Whether `text` is an IPv6 address, and whether it is ::1.
bool is_ipv6(std::string_view text);
bool is_ipv6_loopback(std::string_view text);

}  // namespace quorvale::agent::daemon_client
