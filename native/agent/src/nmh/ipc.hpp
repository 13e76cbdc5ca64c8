// ipc.hpp: the per-user Unix socket that browser relays connect to, and the frame loop of one
// connection. The only translation unit of the bridge that touches sockets.
#pragma once

#include <memory>

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/connection_table.hpp"
#include "nmh/dispatch.hpp"
#include "ports/nmh_bridge.hpp"

namespace quorvale::agent::nmh {

// "<home>/Library/Application Support/quorvale/ipc/quorvale.sock", the home from HOME or else the
// user's password entry; absent without a home directory.
std::optional<std::filesystem::path> ipc_socket_path(const Environment& env);

// Binds the socket at `socket_path` (absent: no home directory) (replacing a stale one, refusing to take over a live one), fires `ready` once
// it listens with mode 0600, and serves connections until `shutdown`, then removes the socket.
net::awaitable<Result<void, Error>> serve_ipc(BridgeContext context, std::optional<std::filesystem::path> socket_path,
                                              async::ShutdownToken shutdown, ports::NmhReadySender ready);

// Serves one accepted connection, given as its file descriptor (ownership passes): success when
// the peer closes between frames, the error otherwise.
// With `lease`, the connection holds a place under the bridge's cap: it is touched at every frame,
// busy while its request is answered, and shut down when chosen to make room for a new one.
net::awaitable<Result<void, Error>> serve_connection(int fd, BridgeContext context,
                                                     std::shared_ptr<listener::ConnectionLease> lease = nullptr);

}  // namespace quorvale::agent::nmh
