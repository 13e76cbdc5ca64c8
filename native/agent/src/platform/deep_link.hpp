// deep_link.hpp: reading links of the agent's own scheme ("quorvale:") handed to it by the system:
// percent-decoding, the scheme prefix, query parameters and the link a download link carries.
// Pure text functions; nothing here decides whether a link is safe to act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvale::agent::platform::deep_link {

// %XX sequences decoded, invalid escapes kept as text; the input unchanged when the result is not UTF-8.
std::string percent_decode(std::string_view text);

// When the text starts with "quorvale:" (ASCII case-insensitive), the rest with leading slashes skipped.
std::optional<std::string_view> strip_scheme(std::string_view text);

// The decoded value of `key` in the query that follows "download?" or "download/?" in `rest`
// (pairs split on "&"); nothing when absent.
std::optional<std::string> query_param(std::string_view rest, std::string_view key);

// An own-scheme download link gives its decoded "url" parameter; an own-scheme link with any
// other rest gives the decoded rest; any other text comes back unchanged.
std::string resolve(std::string_view text);

}  // namespace quorvale::agent::platform::deep_link
