// ws_client.cpp: the WebSocket client of the readiness probe, over Beast.
// One deadline, given at connect, bounds every step of the connection.
#include <boost/asio/this_coro.hpp>

#include "base/close_on_exec.hpp"
#include "listener/beast_io.hpp"
#include "listener/transport.hpp"

namespace quorvale::agent::listener {

namespace detail {
namespace {

// Holds a stream that ws_connect has already connected and upgraded. Its methods set no timer: the
// expiry ws_connect put on the TCP layer moves in with the stream and still bounds them.
class BeastWsClient final : public WsClient {
    using Message = WsConnection::Message;

public:
    explicit BeastWsClient(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

    net::awaitable<Result<void, Error>> send_text(std::string text) override {
        ws_.text(true);
        // The buffer only points at `text`, which stays alive because the parameter lives in this
        // coroutine's frame until the write completes.
        auto [error, written] = co_await ws_.async_write(net::buffer(text), kTuple);
        if (error) co_return Err(Error::system(error));
        co_return Result<void, Error>{};
    }

    net::awaitable<Result<Message, Error>> read() override {
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, kTuple);
        Message message;
        // The peer's close frame is a message, not a failure: its reason text becomes the data,
        // and its numeric code is not passed on.
        if (error == websocket::error::closed) {
            message.kind = Message::Kind::close;
            message.data = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
            co_return message;
        }
        // A peer that drops the connection without a close frame counts as the end of the stream;
        // other failures, an expired deadline among them, are returned as errors.
        if (error == beast::http::error::end_of_stream || error == net::error::eof ||
            error == net::error::connection_reset) {
            co_return message;  // end
        }
        if (error) co_return Err(Error::system(error));
        message.kind = ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
        message.data = beast::buffers_to_string(buffer.data());
        co_return message;
    }

    net::awaitable<void> close() override {
        websocket::close_reason normal(websocket::close_code::normal);
        (void)co_await ws_.async_close(normal, kTuple);
        // The closing handshake may have failed or timed out; the socket is closed either way.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace
}  // namespace detail

net::awaitable<Result<std::unique_ptr<WsClient>, Error>> ws_connect(SocketAddress address, std::string target,
                                                                   HeaderList headers,
                                                                   std::chrono::steady_clock::time_point deadline) {
    using namespace detail;
    const auto executor = co_await net::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(executor);
    // One deadline for every step; reads and writes of the WebSocket go through this layer too.
    beast::get_lowest_layer(ws).expires_at(deadline);
    // The expiry is a point in time, not a span per step: with 5 s to go, a connect that takes 2 s
    // leaves 3 s for the handshake and all later reads and writes.
    auto [connect_error] = co_await beast::get_lowest_layer(ws).async_connect(to_endpoint(address), kTuple);
    if (connect_error) co_return Err(Error::system(connect_error));
    // Only now is there a descriptor to mark, as the connect opens the socket.
    set_close_on_exec(beast::get_lowest_layer(ws).socket().native_handle());
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
        // `set` replaces a field of the same name, so of repeated names the last one is sent.
        for (const auto& entry : headers.entries()) request.set(entry.name, entry.value);
    }));
    auto [handshake_error] = co_await ws.async_handshake(address.to_string(), target, kTuple);
    if (handshake_error) co_return Err(Error::system(handshake_error));
    co_return std::unique_ptr<WsClient>(std::make_unique<BeastWsClient>(std::move(ws)));
}

}  // namespace quorvale::agent::listener
