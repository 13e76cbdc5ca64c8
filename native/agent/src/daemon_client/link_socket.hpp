// link_socket.hpp: the daemon link's WebSocket as the client logic sees it, without Beast.
// The WebSocket transport (transport.cpp) is the one real implementation; tests script fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/wait_list.hpp"
#include "base/result.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

// What one read of the link yields. Pings, pongs and binary frames surface as their own kinds
// so the reader decides what they mean; a close frame carries its code (0 when none).
struct LinkMessage {
    enum class Kind { text, binary, ping, pong, close, end, error };

    Kind kind = Kind::text;
    std::string text;  // the text frame, the ping or pong payload, the close reason or the error text
    std::uint16_t close_code = 0;
    // Whether the link wrote its auto reply on reading this text (LinkSocket::set_auto_reply), and
    // the error of that write when it failed.
    bool replied = false;
    std::optional<std::string> reply_error;

    static LinkMessage text_frame(std::string text) { return {Kind::text, std::move(text), 0}; }
    static LinkMessage of(Kind kind, std::string text = {}) { return {kind, std::move(text), 0}; }
    static LinkMessage closed(std::uint16_t code, std::string reason) {
        return {Kind::close, std::move(reason), code};
    }
};

// The ordinal a non-text frame is logged with.
constexpr int frame_kind_ordinal(LinkMessage::Kind kind) {
    switch (kind) {
        case LinkMessage::Kind::binary: return 1;
        case LinkMessage::Kind::ping: return 2;
        case LinkMessage::Kind::pong: return 3;
        default: return 5;
    }
}

// LinkSocket: one open, upgraded WebSocket to the daemon. One task drives it at a time.
class LinkSocket {
public:
    virtual ~LinkSocket() = default;

    // The next message. Abandoning the wait (a deadline) loses nothing: the message read
    // meanwhile is handed out by the next read or try_read.
    virtual net::awaitable<LinkMessage> read() = 0;
    // A message already read, if any; otherwise starts reading one, so `on_ready` fires later.
    virtual std::optional<LinkMessage> try_read() = 0;
    // Called (from any thread, without locks held) whenever a message becomes ready.
    virtual void set_on_ready(std::function<void()> on_ready) = 0;

    // The link's own answer to a text: given a text as it is read, the text to write back at once,
    // before the one read is handed out, or nothing. For a request that need not wait for the task
    // reading the link (the next page of a table while the last is being read). It runs where the
    // socket is read, apart from that task, and must be cheap. An empty function disarms it; after
    // that returns, no new reply is begun.
    using AutoReply = std::function<std::optional<std::string>(std::string_view text)>;
    virtual void set_auto_reply(AutoReply reply) = 0;

    // Sends one text frame; the error is the WebSocket layer's text.
    virtual net::awaitable<Result<void, std::string>> write_text(std::string text) = 0;
    // Closes the connection; never fails for the caller.
    virtual net::awaitable<void> close() = 0;
};

// Why a link could not be opened.
struct OpenError {
    enum class Kind {
        not_running,  // connection refused or target not found
        legacy,       // the upgrade was answered with HTTP 401
        invalid_url,  // the URL cannot be turned into an upgrade request
        failed,       // anything else; `text` is the WebSocket layer's text
    };
    Kind kind = Kind::failed;
    std::string text;
};

// The outcome of one TCP probe of the port-release wait.
enum class ProbeOutcome { refused, other };

// LinkConnector: opens daemon links and probes daemon ports.
class LinkConnector {
public:
    virtual ~LinkConnector() = default;

    // Connects and upgrades with the link's limits (32 MiB messages, 128 KiB buffers).
    virtual net::awaitable<Result<std::unique_ptr<LinkSocket>, OpenError>> open(std::string url) = 0;
    // One TCP connection attempt to `host`:`port` (resolved on the blocking pool); a connection
    // made is closed at once. `refused` when none connected and the last address tried refused.
    virtual net::awaitable<ProbeOutcome> probe_tcp(std::string host, std::uint16_t port) = 0;
};

// The Beast WebSocket connector; the only one outside tests. With a `reader` executor every link
// it opens is read and written there, apart from the task that consumes it.
std::shared_ptr<LinkConnector> websocket_connector(std::optional<net::any_io_executor> reader = std::nullopt);

}  // namespace quorvale::agent::daemon_client
