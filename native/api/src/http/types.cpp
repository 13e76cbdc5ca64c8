// types.cpp: the plain values of the HTTP layer.
// Addresses are read with inet_pton, which takes exactly one address and nothing around it.
#include "http/types.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"

namespace quorvale::api::http {

namespace {

// Turns IP addresses to and from text, classifies them, and answers lookups on header lists,
// request targets and simple responses. An address is a family plus sixteen bytes; parse builds it
// through v4 or v6, and the classifying methods then look at the bytes alone. This prefix, ten
// zero bytes and two 0xff, marks an IPv6 address carrying an IPv4 one in its last four bytes,
// which is_loopback and unmapped both test. Header lookups scan the entries in order and hand out
// pointers or views into the list, not copies.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) noexcept { return text::equals_ignoring_ascii_case(a, b); }

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.family = Family::v4;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddress address;
    address.family = Family::v6;
    address.bytes = bytes;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string; an embedded NUL would cut the text short.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string copy(text);
    std::array<std::uint8_t, 16> buffer{};
    if (::inet_pton(AF_INET, copy.c_str(), buffer.data()) == 1) {
        return v4(buffer[0], buffer[1], buffer[2], buffer[3]);
    }
    if (::inet_pton(AF_INET6, copy.c_str(), buffer.data()) == 1) return v6(buffer);
    return std::nullopt;
}

bool IpAddress::is_loopback() const noexcept {
    if (is_v4()) return bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback) return true;
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()) && bytes[12] == 127;
}

bool IpAddress::is_unspecified() const noexcept {
    const std::size_t n = is_v4() ? 4 : 16;
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t b) { return b == 0; });
}

IpAddress IpAddress::loopback_of_family() const noexcept {
    if (is_v4()) return v4(127, 0, 0, 1);
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return v6(loopback);
}

IpAddress IpAddress::unmapped() const noexcept {
    if (is_v4() || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) return *this;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
    // Zeroed, so that a failed conversion gives an empty string; the size holds the longest IPv6
    // text with its terminator.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

std::string SocketAddress::to_string() const {
    const std::string host = ip.to_string();
    return (ip.is_v4() ? host : "[" + host + "]") + ":" + std::to_string(port);
}

const std::string* HeaderList::first(std::string_view name) const {
    for (const auto& entry : entries_) {
        // The pointer leads into the list: it is valid only while the list lives and no header is
        // added, as add may move the entries.
        if (iequals_ascii(entry.name, name)) return &entry.value;
    }
    return nullptr;
}

std::vector<std::string_view> HeaderList::all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& entry : entries_) {
        if (iequals_ascii(entry.name, name)) values.push_back(entry.value);
    }
    return values;
}

std::string_view HttpRequest::path() const noexcept {
    const std::string_view whole(target);
    // Without a "?" find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
    return whole.substr(0, whole.find('?'));
}

HttpResponse HttpResponse::bare(unsigned status) {
    HttpResponse response;
    response.status = status;
    return response;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.headers.add("content-type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

}  // namespace quorvale::api::http
