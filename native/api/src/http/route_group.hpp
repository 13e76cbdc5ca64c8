// route_group.hpp: the seam between an HTTP listener and the routes merged into it: what a route
// answers (a response, a streamed response or a WebSocket takeover), the upgraded connection as
// a route sees it, and a group of routes with its own state and middleware.
// Nothing here knows Beast; the listener's transport turns sockets into these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/byte_source.hpp"
#include "async/channel.hpp"
#include "http/types.hpp"

namespace quorvale::api::http {

namespace net = boost::asio;

// WsConnection: an upgraded WebSocket as a route uses it. One reader and one writer may use it
// at the same time; the implementation serialises them on the socket.
class WsConnection {
public:
    struct Message {
        enum class Kind { text, binary, ping, pong, close, end };
        Kind kind = Kind::end;
        std::string data;
    };

    virtual ~WsConnection() = default;
    // The next whole message; `end` once the stream ended or failed.
    virtual net::awaitable<Message> read() = 0;
    virtual net::awaitable<bool> write_text(std::string text) = 0;
    // Writes each text as a text message of its own, in order; a connection may hand them to the
    // socket with fewer writes than messages. False once a write failed (what follows is not sent).
    virtual net::awaitable<bool> write_texts(std::vector<std::string> texts);
    virtual net::awaitable<bool> write_ping(std::string payload) = 0;
    virtual net::awaitable<bool> write_pong(std::string payload) = 0;
    // Sends a close frame and completes the closing handshake (bounded in time).
    virtual net::awaitable<bool> write_close(std::uint16_t code, std::string reason) = 0;
    // Drops the connection at once; pending reads and writes end.
    virtual void shutdown() = 0;
    // The client proved who it is (see UpgradeAccepted::proven): from now on the listener
    // neither counts it against its connection caps nor ends it for silence.
    virtual void proven() {}
    // `stalled` runs (on the connection's own executor) when a write has moved no byte for the
    // listener's write-stall time; the connection then gets a short grace to take the write before
    // it is dropped, so that a session can still end with a close frame of its own.
    virtual void on_write_stall(std::function<void()> stalled) { (void)stalled; }
    virtual const SocketAddress& peer() const = 0;
};

// UpgradeAccepted: the route takes the connection over as a WebSocket.
struct UpgradeAccepted {
    // Echoed in the 101 response; none leaves the header out.
    std::optional<std::string> subprotocol;
    // Runs the connection once the 101 went out, as a task of its own.
    std::function<net::awaitable<void>(std::shared_ptr<WsConnection>)> run;
    // The longest message the connection reads (a longer one ends the reads); 0 keeps the
    // listener's own limit.
    std::size_t message_limit = 0;
    // Whether a Ping or Pong ends the reads, for a session that ends on them; otherwise the
    // transport answers pings itself and reads go on.
    bool control_frames_end_reads = true;
    // Whether the upgrade itself proved the client (a credential checked on the request). A
    // connection that is not proven yet counts against the listener's connection caps and ends
    // after the listener's idle time without a message, until the route calls proven().
    bool proven = true;
};

// The standard checks of a WebSocket upgrade request: the refusal to answer, none when it may go on.
std::optional<HttpResponse> check_upgrade_prerequisites(const HttpRequest& request);

// StreamedResponse: an answer whose body is produced while it is sent. The head carries the
// status and the headers, `content-length` among them; the body is what `source` reads when it is
// set, else the pieces the channel yields until its senders are gone. Dropping the receiver (a
// client that left) refuses further pieces; dropping the source ends what it reads from.
struct StreamedResponse {
    HttpResponse head;
    async::Receiver<std::vector<std::uint8_t>> body;
    std::unique_ptr<async::ByteSource> source = nullptr;
    // Runs once the whole announced body was written to a client that had not hung up before it
    // went out; never after a failed or short write, nor for HEAD. For an answer whose effect
    // must hold only when the client can have read it.
    std::function<net::awaitable<void>()> delivered = nullptr;

    // An answer whose body the listener reads from `source` on its own task, straight into the
    // buffer it writes from.
    static StreamedResponse read_from(HttpResponse head, std::unique_ptr<async::ByteSource> source) {
        auto [unused, none] = async::channel<std::vector<std::uint8_t>>(1);
        return StreamedResponse{std::move(head), std::move(none), std::move(source)};
    }

    // `whole` as the body (with its length), and `delivered` to run once it went out whole.
    static StreamedResponse with_delivery(HttpResponse whole, std::function<net::awaitable<void>()> delivered) {
        auto [sender, pieces] = async::channel<std::vector<std::uint8_t>>(1);
        whole.headers.add("content-length", std::to_string(whole.body.size()));
        if (!whole.body.empty()) (void)sender.try_send(std::vector<std::uint8_t>(whole.body.begin(), whole.body.end()));
        whole.body.clear();
        return StreamedResponse{std::move(whole), std::move(pieces), nullptr, std::move(delivered)};
    }
};

using RouteOutcome = std::variant<HttpResponse, StreamedResponse, UpgradeAccepted>;

// RouteGroup: a router merged into the listener's, with its own state and middleware.
class RouteGroup {
public:
    virtual ~RouteGroup() = default;
    virtual std::string_view name() const = 0;
    // Whether one of its routes matches `path`.
    virtual bool routes(std::string_view path) const = 0;
    // Whether it answers requests that match no route of any group.
    virtual bool has_fallback() const { return false; }
    // The largest body its route for this request head takes (the head's body is still unread);
    // 0, the default, for a route that takes none. A request announcing a longer body is refused
    // with body_too_large's answer before any of it is read.
    virtual std::size_t body_limit(const HttpRequest& head) const {
        (void)head;
        return 0;
    }
    // The answer to a body over body_limit; a bare 413 unless the group says otherwise.
    virtual HttpResponse body_too_large(const HttpRequest& head) const {
        (void)head;
        return HttpResponse::bare(413);
    }
    // The answer to a body that could not be read (`reason` says why); a bare 400 unless the group
    // says otherwise.
    virtual HttpResponse body_unreadable(const HttpRequest& head, std::string_view reason) const {
        (void)head;
        (void)reason;
        return HttpResponse::bare(400);
    }
    // Runs on the request head before any of its body is read (an authentication, say): an answer
    // refuses the request unread. Checked before body_limit, so a refused caller learns nothing of
    // the body rules.
    virtual net::awaitable<std::optional<HttpResponse>> refuse_before_body(const HttpRequest& head) {
        (void)head;
        co_return std::nullopt;
    }
    virtual net::awaitable<RouteOutcome> handle(HttpRequest request) = 0;
};

}  // namespace quorvale::api::http
