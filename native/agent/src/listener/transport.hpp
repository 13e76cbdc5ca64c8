// transport.hpp: the listener's sockets: a bound loopback listener, the HTTP/1.1 server that
// serves the router on it with WebSocket upgrades, and the WebSocket client of the readiness probe.
// Beast and Asio stay behind this header; HTTP/2 is not served.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/listener_limits.hpp"
#include "listener/router.hpp"
#include "listener/transport_types.hpp"

namespace quorvale::agent::listener {

// Limits of one HTTP request on the listener.
inline constexpr std::size_t kMaxRequestHeader = 64 * 1024;
inline constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
// Limits of one WebSocket message on `/rpc`, and of each frame of it: a longer frame ends the
// connection as soon as its header is read, before any of its payload is taken.
inline constexpr std::size_t kMaxWsMessage = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxWsFrame = 16 * 1024 * 1024;

// BoundListener: a listening TCP socket, bound and not yet served.
class BoundListener {
public:
    // Binds `address` (address reuse on, as any restarted server needs) and listens with the
    // system's longest backlog, so a burst of connects is queued rather than dropped.
    static Result<BoundListener, std::error_code> bind(const async::Executor& executor, const SocketAddress& address);

    BoundListener(BoundListener&&) noexcept;
    BoundListener& operator=(BoundListener&&) noexcept;
    ~BoundListener();

    // The address as bound: a requested port 0 comes back as the port the system chose.
    const SocketAddress& local_address() const noexcept { return address_; }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    BoundListener(std::unique_ptr<Impl> impl, SocketAddress address);
    std::unique_ptr<Impl> impl_;
    SocketAddress address_;
};

// Serves `router` on `listener` until `stop` is cancelled: then it accepts no new connection,
// closes idle ones, lets the requests in progress finish and returns. Connections upgraded to
// WebSocket run as tasks of their own and are neither closed nor waited for.
// Under `limits`: a connection silent for the idle time between requests is closed, and so is one
// whose request body stops arriving for as long (answered 408 first); connections that proved
// nothing are capped in all and per peer, the longest-silent one ending to make room; a
// WebSocket write that moves no byte for the stall time closes that connection.
net::awaitable<Result<void, Error>> serve_http(BoundListener listener, std::shared_ptr<const Router> router,
                                               async::ShutdownToken stop, ListenerLimits limits = listener_limits());

// WsClient: a WebSocket client connection. Every step ends at the deadline given at connect.
class WsClient {
public:
    virtual ~WsClient() = default;
    virtual net::awaitable<Result<void, Error>> send_text(std::string text) = 0;
    // The next message of any kind; `end` when the stream ended.
    virtual net::awaitable<Result<WsConnection::Message, Error>> read() = 0;
    // Sends a close frame (normal closure) and drops the connection.
    virtual net::awaitable<void> close() = 0;
};

// Connects to ws://{address}{target} with `headers` on the upgrade request (no subprotocol).
net::awaitable<Result<std::unique_ptr<WsClient>, Error>> ws_connect(SocketAddress address, std::string target,
                                                                   HeaderList headers,
                                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace quorvale::agent::listener
