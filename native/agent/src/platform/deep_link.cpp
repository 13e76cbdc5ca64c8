// deep_link.cpp: text helpers for "quorvale:" links.
// Decoding gives up on the whole text rather than produce invalid UTF-8.
#include "platform/deep_link.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::agent::platform::deep_link {

namespace {

// Turns a link of the agent's own scheme into the text it carries and passes other text through.
// The work starts in resolve: strip_scheme cuts the prefix, query_param looks for a download
// link's "url" value, and the whole rest is decoded when there is none. The functions share no
// state.
constexpr std::string_view kScheme = "quorvale:";

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out = text::percent_decode(text);
    if (!text::is_valid_utf8(out)) return std::string(text);
    return out;
}

std::optional<std::string_view> strip_scheme(std::string_view text) {
    if (!text::starts_with_ignoring_ascii_case(text, kScheme)) return std::nullopt;
    // The result is a view into the caller's text, so it must not outlive that text.
    std::string_view rest = text.substr(kScheme.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
}

std::optional<std::string> query_param(std::string_view rest, std::string_view key) {
    std::string_view query;
    if (rest.starts_with("download?")) {
        query = rest.substr(9);
    } else if (rest.starts_with("download/?")) {
        query = rest.substr(10);
    } else {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        // After the last pair this is query.size() + 1, which ends the loop.
        start = end + 1;
        const std::size_t eq = pair.find('=');
        // A pair without "=" names no value, so it cannot be the parameter asked for.
        if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
        std::string value(pair.substr(eq + 1));
        // Runs before percent-decoding so that an escaped plus survives: "a+b%2Bc" becomes "a
        // b%2Bc" and then "a b+c".
        std::replace(value.begin(), value.end(), '+', ' ');
        return percent_decode(value);
    }
    return std::nullopt;
}

std::string resolve(std::string_view text) {
    const auto rest = strip_scheme(text);
    if (!rest) return std::string(text);
    if (auto url = query_param(*rest, "url")) return *url;
    return percent_decode(*rest);
}

}  // namespace quorvale::agent::platform::deep_link
