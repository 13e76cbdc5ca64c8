// ipc.hpp: the per-user Unix socket that browser relays connect to, and the frame loop of one
// connection; the same service serves the agent's own hand-over socket. The only translation unit
// of the bridge that serves sockets.
#pragma once

#include <memory>

#include <filesystem>
#include <functional>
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

// "quorvale/ipc/quorvale.sock" in the data home (base/places.hpp), the home from HOME or else the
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

// Answers one request read from a connection. Each connection holds a copy of it, which stays
// alive while the request it answers runs.
using FrameHandler = std::function<net::awaitable<PipeReply>(PipeMessage)>;

// The socket service behind serve_ipc for any handler: binds `socket_path` as serve_ipc does,
// calls `listening` once it listens with mode 0600, and serves connections of this user only
// until `shutdown`, then removes the socket.
net::awaitable<Result<void, Error>> serve_socket(std::filesystem::path socket_path, FrameHandler handler,
                                                 async::ShutdownToken shutdown, std::function<void()> listening);

// serve_connection with any handler.
net::awaitable<Result<void, Error>> serve_frames(int fd, FrameHandler handler,
                                                 std::shared_ptr<listener::ConnectionLease> lease = nullptr);

}  // namespace quorvale::agent::nmh
