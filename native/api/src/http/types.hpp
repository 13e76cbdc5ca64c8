// types.hpp: the plain values an HTTP layer hands to routes and admission:
// addresses, header lists, requests and responses. Nothing here knows Beast or Asio.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvale::api::http {

// IpAddress: an IPv4 or IPv6 address as its bytes. An IPv4 address written in IPv4-mapped IPv6
// form stays IPv6: the two spellings are different addresses here.
struct IpAddress {
    enum class Family : std::uint8_t { v4, v6 };

    Family family = Family::v4;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
    // Dotted-decimal IPv4 or textual IPv6 that fills the whole text; nothing else (no port,
    // brackets, zone index or white space).
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const noexcept { return family == Family::v4; }
    // 127.0.0.0/8, ::1, or ::ffff: followed by an IPv4 address in 127.0.0.0/8.
    bool is_loopback() const noexcept;
    bool is_unspecified() const noexcept;
    // The loopback address of the same family.
    IpAddress loopback_of_family() const noexcept;
    // The IPv4 address an IPv4-mapped IPv6 address carries (as every IPv4 client of a dual-stack
    // listener appears); any other address as it is.
    IpAddress unmapped() const noexcept;
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

// SocketAddress: an IP address and a port, written "1.2.3.4:80" or "[::1]:80".
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    std::string to_string() const;
    bool operator==(const SocketAddress&) const = default;
};

// HeaderList: the header lines of a message in arrival order; names match ignoring ASCII case.
// Values are the raw bytes, so a rule about usable text can still see every byte.
class HeaderList {
public:
    struct Entry {
        std::string name;
        std::string value;
    };

    void add(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }
    // The value of the first line with this name.
    const std::string* first(std::string_view name) const;
    // Every value of lines with this name, in order.
    std::vector<std::string_view> all(std::string_view name) const;
    bool contains(std::string_view name) const { return first(name) != nullptr; }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Whether the client of a request in progress has closed its end; a request without one is
// never taken for gone.
using ClientGone = std::function<bool()>;

struct HttpRequest {
    std::string method;  // as sent: "GET", "HEAD", ...
    std::string target;  // the request target with its query
    unsigned version = 11;
    HeaderList headers;
    std::string body;
    SocketAddress peer;
    // Set by the listener while the request is routed, for a route that waits long.
    ClientGone client_gone;

    // The target without its query.
    std::string_view path() const noexcept;
};

struct HttpResponse {
    unsigned status = 200;
    HeaderList headers;
    std::string body;

    // Only a status: no body and no headers of its own.
    static HttpResponse bare(unsigned status);
    // A plain-text body.
    static HttpResponse text(unsigned status, std::string body);
};

}  // namespace quorvale::api::http
