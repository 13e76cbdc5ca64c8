// dns_message_check.hpp: what must hold for any packet the DNS codec reads, shared by the fuzz
// target and the unit test that replays its corpus.
// A packet that parses writes back into one that parses to the same message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "link/discovery/dns_message.hpp"

namespace quorvale::link::discovery {

// Nothing when the packet is refused or survives the round trip; otherwise what went wrong.
inline std::optional<std::string> check_dns_round_trip(std::span<const std::uint8_t> packet) {
    auto parsed = parse_message(packet);
    if (!parsed) return std::nullopt;
    auto encoded = encode_message(*parsed);
    if (!encoded) {
        // Compression may differ from the sender's, so a full packet can grow past the limit.
        if (encoded.error() == DnsErrc::too_large) return std::nullopt;
        return "a parsed message could not be written: " + std::string(dns_error_text(encoded.error()));
    }
    auto again = parse_message(*encoded);
    if (!again) return "a written message could not be read: " + std::string(dns_error_text(again.error()));
    if (!(*again == *parsed)) return std::string("a written message reads back differently");
    return std::nullopt;
}

}  // namespace quorvale::link::discovery
