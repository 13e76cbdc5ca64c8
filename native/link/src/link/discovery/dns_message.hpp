// dns_message.hpp: the DNS message codec of multicast DNS: header, questions and the A, AAAA,
// PTR, SRV, TXT and NSEC records, other types kept as raw bytes.
// The parser reads packets from anyone on the LAN: every length is checked against the bytes left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvale::link::discovery {

// Larger than any mDNS packet a responder sends over a jumbo-frame link.
inline constexpr std::size_t kMaxPacketBytes = 9000;
// A name on the wire, length octets and the root included.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 63;
// Pointers only lead backwards, so no loop is possible; the limit still caps the work per name
// when a packet chains one label per pointer.
inline constexpr int kMaxPointerJumps = 32;

namespace rr_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t nsec = 47;
inline constexpr std::uint16_t any = 255;
}  // namespace rr_type

inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer (QU); of a record's class, tells
// caches to drop older records of the same name and type (cache flush).
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// A name as its labels, root left implicit: {"abc", "_quorvale", "_tcp", "local"}.
using DnsName = std::vector<std::string>;

// "a.b.local." or "a.b.local" into labels; refuses empty labels, labels over 63 bytes and names
// over 255 bytes on the wire. A dot cannot be part of a label written this way.
[[nodiscard]] Result<DnsName, std::string> name_from_text(std::string_view text);
// The labels joined by dots, with a final dot.
std::string name_text(const DnsName& name);
// Names compare without regard to ASCII letter case.
bool same_name(const DnsName& a, const DnsName& b);

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
    bool operator==(const SrvData&) const = default;
};

struct NsecData {
    DnsName next;
    std::vector<std::uint16_t> types;  // ascending, each once
    bool operator==(const NsecData&) const = default;
};

// A separate type, not a bare vector of strings, so that it cannot be mistaken for a DnsName.
struct TxtStrings {
    std::vector<std::string> strings;  // each at most 255 bytes
    bool operator==(const TxtStrings&) const = default;
};

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using RawData = std::vector<std::uint8_t>;

using Rdata = std::variant<RawData, Ipv4Bytes, Ipv6Bytes, DnsName, SrvData, TxtStrings, NsecData>;

struct Question {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;  // without the top bit
    bool unicast_response = false;
    bool operator==(const Question&) const = default;
};

struct ResourceRecord {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;  // without the top bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    // The type decides the alternative: A Ipv4Bytes, AAAA Ipv6Bytes, PTR DnsName, SRV SrvData,
    // TXT TxtStrings, NSEC NsecData, any other RawData.
    Rdata data;
    bool operator==(const ResourceRecord&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool is_response() const noexcept { return (flags & kFlagResponse) != 0; }
    bool operator==(const DnsMessage&) const = default;
};

enum class DnsErrc : std::uint8_t {
    too_large,        // over kMaxPacketBytes
    truncated,        // a field runs past the end
    bad_count,        // more entries than the bytes left can hold
    bad_label,        // a reserved label type, or a label over 63 bytes
    name_too_long,    // over 255 bytes on the wire
    bad_pointer,      // a compression pointer that does not lead backwards
    too_many_jumps,   // more than kMaxPointerJumps pointers in one name
    bad_rdata,        // record data that does not fit its type or its length
    bad_txt,          // a TXT string over 255 bytes (writing)
};

std::string_view dns_error_text(DnsErrc errc);

[[nodiscard]] Result<DnsMessage, DnsErrc> parse_message(std::span<const std::uint8_t> packet);
// Compresses names against those written before; refuses what cannot be written (a label over
// 63 bytes, a name over 255, a TXT string over 255, record data over 65535, a packet over the limit).
[[nodiscard]] Result<std::vector<std::uint8_t>, DnsErrc> encode_message(const DnsMessage& message);

}  // namespace quorvale::link::discovery
