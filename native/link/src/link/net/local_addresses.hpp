// local_addresses.hpp: the source address this host would use towards a destination, learned
// by connecting a UDP socket, which sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::link::net_addr {

// The well-known destinations asked when no peer is named; nothing is sent to them.
inline constexpr std::string_view kProbeDestinations[] = {"8.8.8.8", "192.168.0.1", "10.0.0.1", "172.16.0.1"};

// "a.b.c.d:port" or "[v6]:port" for the local address towards the IPv4 or IPv6 literal
// `target`; empty when the target is no literal or the system has no route. Port 0 or 1
// connects as 1; the text carries `port` as given.
std::vector<std::string> local_address_towards(std::string_view target, std::uint16_t port);

// Whether an address text from a probe may be offered: not unspecified, loopback or
// IPv4 link-local.
bool is_offerable(std::string_view address_with_port);

}  // namespace quorvale::link::net_addr
