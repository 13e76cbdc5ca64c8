// http_endpoint.cpp: the URLs of requests to the daemon's HTTP service.
#include "daemon_client/http_endpoint.hpp"

#include "daemon_client/url.hpp"

namespace quorvale::agent::daemon_client {

namespace {

// The URL up to its path: scheme, "//", userinfo, host and an explicit port.
std::string origin_of(const ParsedUrl& url) {
    std::string out = url.scheme + "://";
    if (!url.userinfo.empty()) out += url.userinfo + "@";
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

bool is_special(const ParsedUrl& url) {
    return url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss";
}

// The path percent-encode set of a special URL's path segment, with "/", "\" and "%" besides.
bool escaped_in_segment(unsigned char c) {
    // Space, control bytes, DEL and every byte of a multi-byte UTF-8 character are escaped.
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '#': case '<': case '>': case '?': case '^': case '`': case '{': case '}':
        // Escaping "%" keeps a segment literal: "a%2Fb" goes out as "a%252Fb", so one decoding
        // gives back the same text.
        case '/': case '\\': case '%': return true;
        default: return false;
    }
}

void append_segment(std::string& out, std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : segment) {
        // Plain char may be signed; without the cast a byte from 0x80 up could give a negative
        // index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (escaped_in_segment(byte)) {
            out += '%';
            // High four bits first: "/" is 0x2F, so kHex[2] and kHex[15] give "%2F".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

}  // namespace

// The match is exact, so pass the name in lower case. The first of repeated headers wins, and the
// pointer is valid only while `headers` is unchanged.
const std::string* StreamedHttpAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Moves the body out of the answer, so call it once.
std::unique_ptr<async::ByteSource> StreamedHttpAnswer::take_body() {
    return source ? std::move(source) : async::pieces_source(std::move(body));
}

Result<std::string, std::string> with_path(std::string_view base_url, std::string_view path) {
    auto parsed = parse_url(base_url);
    if (!parsed) return Err(std::move(parsed).error());
    if (!is_special(*parsed)) return Err("cannot-be-a-base URL " + std::string(base_url));
    // `path` is joined unescaped; the caller must have encoded it.
    return origin_of(*parsed) + std::string(path);
}

Result<std::string, std::string> with_segments(std::string_view base_url, const std::vector<std::string>& segments) {
    auto parsed = parse_url(base_url);
    if (!parsed) return Err(std::move(parsed).error());
    if (!is_special(*parsed)) return Err("cannot-be-a-base URL " + std::string(base_url));
    std::string path = parsed->path.empty() ? std::string("/") : parsed->path;
    for (const auto& segment : segments) {
        // A root path already ends in the separator: "/" plus "x" gives "/x", while "/v1" plus "x"
        // gives "/v1/x".
        if (path != "/") path += '/';
        append_segment(path, segment);
    }
    return origin_of(*parsed) + path;
}

}  // namespace quorvale::agent::daemon_client
