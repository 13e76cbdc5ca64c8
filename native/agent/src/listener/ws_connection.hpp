// ws_connection.hpp: the listener's side of an HTTP connection upgraded to WebSocket, as the
// WsConnection that the route's session drives.
// Internal to the listener's Beast sources; every operation of the connection runs on its strand.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "listener/beast_io.hpp"
#include "listener/connection_table.hpp"
#include "listener/listener_limits.hpp"
#include "listener/router.hpp"

namespace quorvale::agent::listener::detail {

// Completes the upgrade of `stream` that `upgrade` accepted, answering `request` with the route's
// subprotocol and message limit; null when the opening handshake failed. A connection whose client
// proved nothing keeps `lease` (its place under the caps) until proven, and ends after the idle
// time of `limits` without a message.
net::awaitable<std::shared_ptr<WsConnection>> accept_websocket(beast::tcp_stream stream, SocketAddress peer,
                                                               http::request<http::string_body> request,
                                                               UpgradeAccepted& upgrade,
                                                               std::shared_ptr<ConnectionLease> lease,
                                                               ListenerLimits limits);

}  // namespace quorvale::agent::listener::detail
