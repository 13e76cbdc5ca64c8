// url_userinfo.cpp: finding the user information of the addresses in a text.
#include "base/url_userinfo.hpp"

#include "base/text.hpp"

namespace quorvale::text {

namespace {

bool is_scheme_char(char c) noexcept {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Where an address's authority ends: its path, query or fragment, or what cannot be in an address.
bool ends_authority(char c) noexcept {
    return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' ||
           is_ascii_control(c);
}

}  // namespace

std::string mask_url_userinfo(std::string_view text) {
    std::size_t at = text.find("://");
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; at != std::string_view::npos; at = text.find("://", at + 3)) {
        if (at == 0 || !is_scheme_char(text[at - 1])) continue;
        const std::size_t host = at + 3;
        std::size_t end = host;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const std::size_t mark = text.substr(host, end - host).rfind('@');
        if (mark == std::string_view::npos) continue;
        out.append(text.substr(copied, host - copied));
        out += "***";
        copied = host + mark;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace quorvale::text
