// web_url.hpp: the URL reading that copied links are judged by: an absolute URL parsed and
// serialized the way browsers do (lower-case scheme and host, numeric IPv4 forms, dot segments,
// percent-encoding of what may not stand raw), so the same address compares equal however typed.
// Covers what classification and comparison need; international host names stay in Unicode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvale::agent::clipboard_watch::web_url {

struct WebUrl {
    std::string scheme;                 // lower case, without ':'
    std::string userinfo;               // "user" or "user:pass", percent-encoded; empty when none
    std::optional<std::string> host;    // serialized (IPv6 in brackets); none for an opaque path
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::string path;                   // percent-encoded; the opaque path of a URL without host
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The address as one text.
    std::string serialize() const;
    // The path split at '/', empty segments skipped, each percent-decoded (kept as written when
    // the decoded bytes are not UTF-8).
    std::vector<std::string> path_segments() const;
    // The query as form pairs: split at '&', name and value at the first '=', '+' read as a blank.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// The absolute URL in `text`, or none when it is not one.
std::optional<WebUrl> parse(std::string_view text);

}  // namespace quorvale::agent::clipboard_watch::web_url
