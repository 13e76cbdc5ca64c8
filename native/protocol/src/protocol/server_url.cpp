// server_url.cpp: the check of a user-given HTTPS server address (a mirror or a sync server).
// The refusal texts are shown to the user as the reason next to the field.
#include "protocol/server_url.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::protocol::sync {

namespace {

constexpr std::string_view kScheme = "https://";

bool starts_with_https(std::string_view text) { return text::starts_with_ignoring_ascii_case(text, kScheme); }

}  // namespace

Result<std::string, std::string> validate_server_url(std::string_view text) {
    text = text::trim_white_space(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::string();
    // Bytes, not characters: a space or an ASCII control anywhere; other characters pass here.
    for (const char c : text) {
        if (c == ' ' || text::is_ascii_control(c)) return Err(std::string("must not contain whitespace or control characters"));
    }
    if (!starts_with_https(text)) return Err(std::string("must start with https://"));
    const std::string_view rest = text.substr(kScheme.size());
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return Err(std::string("must not contain a query string or fragment"));
    }
    std::string_view host = rest.substr(0, rest.find('/'));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    host = host.substr(0, host.find(':'));
    if (host.empty()) return Err(std::string("must include a host"));
    return std::string(kScheme) + std::string(rest);
}

}  // namespace quorvale::protocol::sync
