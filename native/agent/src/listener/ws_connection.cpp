// ws_connection.cpp: the server WebSocket of an upgraded listener connection: the opening handshake,
// reads and writes on the socket's strand, and the idle watch of a client that proved nothing.
// Sockets fail into values here (false, an `end` message); no exception leaves an operation.
#include "listener/ws_connection.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "listener/frame_limited_stream.hpp"
#include "listener/log_target.hpp"

namespace quorvale::agent::listener::detail {

namespace {

// The opening and closing handshakes of a WebSocket; a proven session has no idle limit.
constexpr std::chrono::seconds kWsHandshakeTimeout{5};

// Each operation runs on the socket's strand through co_spawn, as a named coroutine lambda (g++ 12
// destroys a lambda temporary of a co_await expression twice). A caller that is cancelled does not
// pass the cancellation on: Asio 1.81 delivers it to the strand after the operation may have ended
// and freed its signal. Operations end instead when the socket is shut down.
class BeastWsConnection final : public WsConnection, public std::enable_shared_from_this<BeastWsConnection> {
public:
    BeastWsConnection(beast::tcp_stream stream, SocketAddress peer, std::chrono::steady_clock::duration write_stall)
        : ws_(std::move(stream), write_stall), peer_(peer) {}

    // Until proven(), the connection keeps its place under the listener's caps (and is ended when
    // chosen to make room) and ends after `idle` without a message from the client.
    void watch_unproven(std::shared_ptr<ConnectionLease> lease, std::chrono::steady_clock::duration idle) {
        std::weak_ptr<BeastWsConnection> weak = weak_from_this();
        lease->on_evict([weak] {
            if (auto self = weak.lock()) self->shutdown();
        });
        auto start = [self = shared_from_this(), lease = std::move(lease), idle] {
            self->lease_ = lease;
            self->idle_ = idle;
            self->last_heard_ = std::chrono::steady_clock::now();
            self->idle_timer_.emplace(self->ws_.get_executor());
            self->arm_idle_check();
        };
        net::post(ws_.get_executor(), std::move(start));
    }

    void on_write_stall(std::function<void()> stalled) override {
        net::post(ws_.get_executor(), [self = shared_from_this(), stalled = std::move(stalled)]() mutable {
            self->ws_.next_layer().on_stall(std::move(stalled));
        });
    }

    void proven() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->idle_timer_) self->idle_timer_->cancel();
            self->idle_timer_.reset();
            self->lease_.reset();
        });
    }

    // Completes the upgrade; runs on the socket's strand like every operation below, so the
    // session's reader and the writer never touch the stream at the same time.
    net::awaitable<bool> accept(http::request<http::string_body> request, std::optional<std::string> subprotocol,
                                std::size_t message_limit, bool control_frames_end_reads) {
        auto self = shared_from_this();
        auto operation = [self, request = std::move(request), subprotocol = std::move(subprotocol), message_limit,
                          control_frames_end_reads]() mutable -> net::awaitable<bool> {
            self->configure(subprotocol, message_limit, control_frames_end_reads);
            auto [error] = co_await self->ws_.async_accept(request, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<Message> read() override {
        auto self = shared_from_this();
        auto operation = [self]() -> net::awaitable<Message> { co_return co_await self->read_on_strand(); };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_text(std::string text) override {
        auto self = shared_from_this();
        auto operation = [self, text = std::move(text)]() -> net::awaitable<bool> {
            self->ws_.text(true);
            auto [error, written] = co_await self->ws_.async_write(net::buffer(text), kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    // One socket write for all the texts where the socket takes them at once. The WebSocket writes
    // the last text, and with it, ahead of its own frame, those before it: each of these that fits
    // the WebSocket's write buffer is framed here as the WebSocket would frame it, a longer one is
    // written (in fragments) by the WebSocket while its bytes are gathered below it.
    net::awaitable<bool> write_texts(std::vector<std::string> texts) override {
        if (texts.empty()) co_return true;
        auto self = shared_from_this();
        auto operation = [self, texts = std::move(texts)]() -> net::awaitable<bool> {
            auto& layer = self->ws_.next_layer();
            self->ws_.text(true);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const bool last = i + 1 == texts.size();
                if (!last && self->frames_texts_ && texts[i].size() <= self->ws_.write_buffer_bytes()) {
                    layer.keep_text_frame(texts[i]);
                    continue;
                }
                layer.gather(!last);
                auto [error, written] = co_await self->ws_.async_write(net::buffer(texts[i]), kTuple);
                if (error) {
                    layer.gather(false);
                    layer.drop_kept();
                    co_return false;
                }
            }
            co_return true;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_ping(std::string payload) override {
        auto self = shared_from_this();
        auto operation = [self, payload = std::move(payload)]() -> net::awaitable<bool> {
            websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
            auto [error] = co_await self->ws_.async_ping(data, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_pong(std::string payload) override {
        auto self = shared_from_this();
        auto operation = [self, payload = std::move(payload)]() -> net::awaitable<bool> {
            websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
            auto [error] = co_await self->ws_.async_pong(data, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_close(std::uint16_t code, std::string reason) override {
        auto self = shared_from_this();
        auto operation = [self, code, reason = std::move(reason)]() -> net::awaitable<bool> {
            websocket::close_reason close;
            close.code = code;
            close.reason = reason.substr(0, close.reason.max_size());
            auto [error] = co_await self->ws_.async_close(close, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    void shutdown() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
    }

    const SocketAddress& peer() const override { return peer_; }

private:
    // On the strand.
    void close_socket() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // On the strand, while unproven: checks again when the idle time since the last message ends.
    void arm_idle_check() {
        idle_timer_->expires_at(last_heard_ + idle_);
        idle_timer_->async_wait([weak = weak_from_this()](const beast::error_code& error) {
            auto self = weak.lock();
            if (error || !self || !self->idle_timer_) return;
            if (std::chrono::steady_clock::now() - self->last_heard_ < self->idle_) {
                self->arm_idle_check();
                return;
            }
            kLog.debug("gateway WebSocket that proved nothing ended after its idle time",
                       {{"peer", self->peer_.to_string()}});
            self->close_socket();
        });
    }

    void configure(const std::optional<std::string>& subprotocol, std::size_t message_limit, bool control_frames_end_reads) {
        // Texts are framed by hand only as the WebSocket frames them: unmasked and uncompressed.
        websocket::permessage_deflate deflate;
        ws_.get_option(deflate);
        frames_texts_ = !deflate.server_enable;
        ws_.set_option(websocket::stream_base::timeout{
            .handshake_timeout = kWsHandshakeTimeout,
            .idle_timeout = websocket::stream_base::none(),
            .keep_alive_pings = false,
        });
        ws_.read_message_max(message_limit != 0 ? std::min(message_limit, kMaxWsMessage) : kMaxWsMessage);
        if (subprotocol) {
            auto echo = [value = *subprotocol](websocket::response_type& response) {
                response.set(http::field::sec_websocket_protocol, value);
            };
            ws_.set_option(websocket::stream_base::decorator(std::move(echo)));
        }
        // Beast answers pings itself and never returns them from a read; a session that ends on
        // them has the read made to end: no further bytes are taken from the peer.
        if (!control_frames_end_reads) return;
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) return;
            control_ = kind == websocket::frame_type::ping ? Message::Kind::ping : Message::Kind::pong;
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
        });
    }

    net::awaitable<Message> read_on_strand() {
        Message message;
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, kTuple);
        if (control_) {
            message.kind = *control_;
        } else if (error == websocket::error::closed) {
            message.kind = Message::Kind::close;
        } else if (error) {
            if (error == websocket::error::message_too_big) {
                kLog.warn("gateway WebSocket frame or message over its size limit; connection ended",
                          {{"peer", peer_.to_string()}});
            }
            message.kind = Message::Kind::end;
        } else {
            message.kind = ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
            message.data = beast::buffers_to_string(buffer.data());
            if (idle_timer_) {
                last_heard_ = std::chrono::steady_clock::now();
                lease_->touch();
            }
        }
        co_return message;
    }

    websocket::stream<FrameLimitedStream> ws_;
    SocketAddress peer_;
    std::optional<Message::Kind> control_;
    bool frames_texts_ = false;
    // While unproven (on the strand only): the caps' place, the silence timer and its measure.
    std::shared_ptr<ConnectionLease> lease_;
    std::optional<net::steady_timer> idle_timer_;
    std::chrono::steady_clock::duration idle_{};
    std::chrono::steady_clock::time_point last_heard_{};
};

}  // namespace

net::awaitable<std::shared_ptr<WsConnection>> accept_websocket(beast::tcp_stream stream, SocketAddress peer,
                                                               http::request<http::string_body> request,
                                                               UpgradeAccepted& upgrade,
                                                               std::shared_ptr<ConnectionLease> lease,
                                                               ListenerLimits limits) {
    auto connection = std::make_shared<BeastWsConnection>(std::move(stream), peer, limits.ws_write_stall);
    const bool accepted = co_await connection->accept(std::move(request), std::move(upgrade.subprotocol),
                                                       upgrade.message_limit, upgrade.control_frames_end_reads);
    if (!accepted) co_return nullptr;
    // A client that proved itself holds its connection without counting against the caps.
    if (!upgrade.proven) {
        connection->watch_unproven(lease, limits.idle_timeout);
        lease->set_busy(false);
    }
    co_return connection;
}

}  // namespace quorvale::agent::listener::detail
