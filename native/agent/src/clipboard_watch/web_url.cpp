// web_url.cpp: the URL reading that copied links are judged by.
// Numeric host forms ("127.1", "0x7f.0.0.1", "2130706433") are read as the IPv4 addresses they
// name, as a browser would open them, so a loopback address cannot pass under another spelling.
#include "clipboard_watch/web_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/url_host.hpp"
#include "platform/deep_link.hpp"

namespace quorvale::agent::clipboard_watch::web_url {

namespace {

// Takes a typed address apart into a WebUrl and puts it together again in one normal spelling.
// parse cuts from the outside in: scheme, fragment, query, then authority and path, with
// parse_host and parse_path finishing the last two. Whether the scheme is in the special table
// steers much of this: backslashes as slashes, dropped default ports and the need for a host. The
// parts are stored percent-encoded, so serialize only joins them, while path_segments and
// query_pairs decode on request.
struct SchemeInfo {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

constexpr std::array<SchemeInfo, 5> kSpecialSchemes = {
    SchemeInfo{"http", 80}, SchemeInfo{"https", 443}, SchemeInfo{"ftp", 21}, SchemeInfo{"ws", 80},
    SchemeInfo{"wss", 443}};

// The comparison is exact, so the scheme must already be in lower case. The pointer leads into a
// constant table and stays valid; null means the scheme is not special.
const SchemeInfo* special_scheme(std::string_view scheme) {
    for (const auto& info : kSpecialSchemes) {
        if (info.name == scheme) return &info;
    }
    return nullptr;
}


// Which characters a part of the address may not hold raw. The c0 set is the smallest, and each
// other set adds to it.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    // Every byte of a non-ASCII character falls here, so "é" in UTF-8 becomes "%C3%A9". A '%' is
    // in none of the sets: an escape already typed, such as "%20", stays as it is and is not
    // encoded twice.
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::c0) return false;
    if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
    switch (set) {
        case EncodeSet::fragment: return c == '`';
        case EncodeSet::query: return c == '#';
        case EncodeSet::special_query: return c == '#' || c == '\'';
        case EncodeSet::path: return c == '#' || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return c == '#' || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
                   c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
        case EncodeSet::c0: break;
    }
    return false;
}

std::string encode(std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The unsigned value keeps the shift and the table index below from going negative for
        // bytes of 0x80 and above.
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty text gives one empty part. The
// parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The bracketed IPv6 form with the first longest run of zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inner) {
    // inet_pton needs a text ending in a null byte, which a view does not promise.
    const std::string text(inner);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    // The bytes come in network order, high byte first: 0x20 and 0x01 make the piece 0x2001.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // A start of 8 means no run was found, as it matches no index in the output loop.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs, and a single zero piece
        // is not compressed but written as "0".
        if (j - i > best_len && j - i > 1) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // After another piece one colon is enough, since that piece already wrote its own. For
            // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5: "[2001:db8:" gains ":", the
            // loop goes on at piece 7, and the result is "[2001:db8::1]".
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool is_forbidden_host_char(unsigned char c) {
    return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
           c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Brackets mean IPv6 under any scheme. Another host of a non-special scheme is only checked and
// encoded, keeping its case, and may be empty; a special scheme's host goes to url_host, and no
// host there fails the whole parse.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (const char c : input) {
            if (c != '%' && is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
        }
        return encode(input, EncodeSet::c0);
    }
    auto read = url_host::parse_special_host(input);
    if (!read.host) return std::nullopt;
    return std::move(read.host->text);
}

// The path after the authority: dot segments resolved, each segment encoded.
std::string parse_path(std::string_view input, bool special) {
    // The copy is needed for replacing backslashes, and it must live as long as `parts`, whose
    // views point into it.
    std::string normalized(input);
    if (special) std::replace(normalized.begin(), normalized.end(), '\\', '/');
    std::string_view rest = normalized;
    // Without this the leading slash would yield an empty first segment, and "/a" would come out
    // as "//a".
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    else if (rest.empty() && !special) return {};
    std::vector<std::string> segments;
    const auto parts = split(rest, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string lowered;
        for (const char c : parts[i]) lowered += text::ascii_lower(c);
        const bool last = i + 1 == parts.size();
        // Dots written as "%2e" count as dots, in either letter case, so an encoded "..", too,
        // climbs one level.
        if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
            // A ".." at the root has nothing to remove and is dropped.
            if (!segments.empty()) segments.pop_back();
            // An empty last segment keeps the closing slash: "/a/b/.." leaves "a" and "", which
            // gives "/a/".
            if (last) segments.emplace_back();
        } else if (lowered == "." || lowered == "%2e") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(parts[i], EncodeSet::path));
        }
    }
    std::string path;
    for (const auto& segment : segments) {
        path += '/';
        path += segment;
    }
    if (path.empty() && special) path = "/";
    return path;
}

}  // namespace

std::optional<WebUrl> parse(std::string_view text) {
    // Browsers drop surrounding blanks and controls, and every tab and line break inside.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    WebUrl url;
    const std::size_t colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !text::is_ascii_letter(input[0])) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = input[i];
        if (!text::is_ascii_letter(c) && !text::is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += text::ascii_lower(c);
    }
    if (url.scheme == "file") return std::nullopt;
    const SchemeInfo* special = special_scheme(url.scheme);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    // The fragment is cut before the query because a '?' after '#' belongs to the fragment: "#b?c"
    // is the fragment "b?c" and no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        // A bare '?' stores an empty query, which is not the same as none: serialize writes the
        // '?' back.
        url.query = encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
        rest = rest.substr(0, question);
    }

    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        url.path = encode(rest, EncodeSet::c0);
        return url;
    }

    std::size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = rest.substr(authority_end);

    // The last '@' ends the user part, so "a@b@host" has the user "a@b", stored as "a%40b", and
    // the host "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t split_at = userinfo.find(':');
        const std::string user = encode(userinfo.substr(0, split_at), EncodeSet::userinfo);
        const std::string pass = split_at == std::string_view::npos
                                     ? std::string()
                                     : encode(userinfo.substr(split_at + 1), EncodeSet::userinfo);
        // An empty password loses its colon: "u:@h" stores "u", ":p@h" stores ":p", and "@h"
        // stores nothing.
        if (!user.empty() || !pass.empty()) url.userinfo = pass.empty() ? user : user + ":" + pass;
        authority.remove_prefix(at + 1);
    }

    std::string_view host_text = authority;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port,
    // "[::1]:8080" has one.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        const std::string_view port_text = authority.substr(port_colon + 1);
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (const char c : port_text) {
                if (!text::is_ascii_digit(c)) return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after each digit, so a long run of digits stops before the number can
                // overflow. Leading zeros pass: "00080" is 80.
                if (port > 65535) return std::nullopt;
            }
            if (!special || special->default_port != port) url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty() && special) return std::nullopt;
    if (host_text.empty() && (!url.userinfo.empty() || url.port)) return std::nullopt;
    auto host = parse_host(host_text, special != nullptr);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    url.path = parse_path(path, special != nullptr);
    return url;
}

std::string WebUrl::serialize() const {
    std::string out = scheme + ":";
    // An empty host still writes "//"; only an opaque path goes without it.
    if (host) {
        out += "//";
        if (!userinfo.empty()) {
            out += userinfo;
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// Splitting comes before decoding, so an encoded slash does not start a new segment: "/a%2Fb/c"
// gives "a/b" and "c".
std::vector<std::string> WebUrl::path_segments() const {
    std::vector<std::string> segments;
    for (const auto part : split(path, '/')) {
        if (!part.empty()) segments.push_back(platform::deep_link::percent_decode(part));
    }
    return segments;
}

// Pairs keep their order and their duplicates. "b" gives an empty value, and "c=d=e" gives "c"
// with "d=e"; splitting before decoding keeps an encoded '&' or '=' inside its name or value.
std::vector<std::pair<std::string, std::string>> WebUrl::query_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!query) return pairs;
    for (const auto part : split(*query, '&')) {
        if (part.empty()) continue;
        const std::size_t equals = part.find('=');
        const std::string_view name = part.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
        pairs.emplace_back(text::to_valid_utf8(text::percent_decode(name, true)),
                           text::to_valid_utf8(text::percent_decode(value, true)));
    }
    return pairs;
}

}  // namespace quorvale::agent::clipboard_watch::web_url
