// url_host.hpp: the host of a URL with a special scheme (http, https, ws, wss, ftp) read the way
// browsers read it: percent escapes decoded, ASCII lower-cased, and a host whose last label is a
// number read as the IPv4 address it names ("127.1", "0x7f.0.0.1", "2130706433"), so that one
// address cannot pass a check under another spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::url_host {

// Whether the host's last label (a trailing dot aside) is a number, which makes the whole host an
// IPv4 address or no valid host at all.
bool ends_in_number(std::string_view host);

// The IPv4 address of a host that ends in a number: one to four parts, each decimal, "0x"
// hexadecimal or "0" octal, the last filling the bytes the others leave. None when it is not one.
std::optional<std::uint32_t> parse_ipv4(std::string_view host);

// The address as dotted decimal text.
std::string ipv4_text(std::uint32_t address);

// Why a host did not read.
enum class HostError { invalid_domain, invalid_ipv4 };

struct Host {
    // The serialized host: a lower-cased domain (international names kept in UTF-8) or dotted IPv4.
    std::string text;
    bool is_ipv4 = false;
};

// The host of a special URL, written without brackets (IPv6 is the caller's). A host that decodes
// to nothing, to invalid UTF-8 or to a forbidden code point is an invalid domain.
struct HostRead {
    std::optional<Host> host;
    HostError error = HostError::invalid_domain;
};
HostRead parse_special_host(std::string_view input);

}  // namespace quorvale::url_host
