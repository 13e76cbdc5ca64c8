// http_connection.hpp: one connection of the listener's HTTP server, from its accept until it
// closes or is handed over as a WebSocket. Internal to the listener's Beast sources.
// The coroutine runs on the connection's own strand and throws nothing the socket reports.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "listener/beast_io.hpp"
#include "listener/connection_stop.hpp"
#include "listener/connection_table.hpp"
#include "listener/listener_limits.hpp"
#include "listener/router.hpp"

namespace quorvale::agent::listener::detail {

// Serves the requests of `socket` with `router` under `limits` until the client leaves, a request
// fails, the listener stops (a request in progress finishes first) or the connection is chosen to
// make room. `lease` is the connection's place under the listener's caps, `connections` the count
// the stopping listener waits on.
net::awaitable<void> serve_connection(tcp::socket socket, SocketAddress peer, std::shared_ptr<const Router> router,
                                      async::ShutdownToken stop, std::shared_ptr<ConnectionCount> connections,
                                      std::shared_ptr<ConnectionLease> lease, ListenerLimits limits);

}  // namespace quorvale::agent::listener::detail
