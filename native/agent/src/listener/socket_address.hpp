// socket_address.hpp: the listen addresses that the environment names, as text.
// Only the two literal forms are taken: no host names, no missing port.
#pragma once

#include <optional>
#include <string_view>

#include "listener/transport_types.hpp"

namespace quorvale::agent::listener {

// "a.b.c.d:port" or "[v6]:port"; nothing else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace quorvale::agent::listener
