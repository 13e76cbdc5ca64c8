// test_client.cpp: a plain WebSocket client for driving the daemon from tests, every wait bounded.
// Completion handlers run on this thread only, inside run_until.
#include "test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvale::vezazazoz::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The outcome of one operation; shared with its handler, which may outlive a wait that timed out.
struct Step {
    // Watched by reference in run_until, so it must keep its address for the whole wait; holding
    // the Step in a shared_ptr gives both the waiter and the handler that.
    bool done = false;
    beast::error_code error;
};

struct WsClient::Impl {
    net::io_context io;
    // Built on io, so io has to stay declared above it: members are destroyed in reverse order,
    // and the stream must go before its context.
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    // True from the start of a read until receive takes its result. Kept here and not in a Step
    // because one read may span several receive calls.
    bool read_pending = false;
    bool read_done = false;
    beast::error_code read_error;
    bool ended = false;
    std::optional<std::uint16_t> close_code;

    // Runs handlers until `done` or the deadline; false when the deadline came first.
    bool run_until(const bool& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // An io_context that ran out of work is stopped, and run_one_for would then return at once
        // without running handlers, so each wait begins by restarting it.
        io.restart();
        while (!done) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            // Runs at most one handler per turn. A handshake or a read may need several, so the
            // flag and the time left are checked again after each.
            io.run_one_for(deadline - now);
        }
        return true;
    }

    // Only a close frame from the peer that carried a code fills close_code; a dropped connection
    // sets ended alone.
    void note_end(const beast::error_code& ec) {
        ended = true;
        if (ec == websocket::error::closed && ws.reason().code != websocket::close_code::none) {
            close_code = static_cast<std::uint16_t>(ws.reason().code);
        }
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    // Closing the socket aborts what is still pending. Its handlers are run here, while Impl
    // exists, because the read handler holds a plain pointer to it; poll runs what is ready
    // without blocking.
    impl_->io.restart();
    impl_->io.poll();
}

WsClient::Opened WsClient::open(std::uint16_t port, std::string_view target, std::chrono::milliseconds limit) {
    Opened opened;
    auto connect = std::make_shared<Step>();
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(impl_->ws).async_connect(endpoint, [connect](beast::error_code e) {
        connect->error = e;
        connect->done = true;
    });
    if (!impl_->run_until(connect->done, limit)) {
        opened.error = "connect timed out";
        return opened;
    }
    if (connect->error) {
        opened.error = connect->error.message();
        return opened;
    }
    // Shared with the handler because the handshake writes into it by reference, possibly after a
    // timed-out open has returned.
    auto response = std::make_shared<websocket::response_type>();
    auto upgrade = std::make_shared<Step>();
    impl_->ws.async_handshake(*response, "127.0.0.1:" + std::to_string(port), std::string(target),
                              [upgrade, response](beast::error_code e) {
                                  upgrade->error = e;
                                  upgrade->done = true;
                              });
    // The upgrade gets the full limit again, so open may take up to twice the limit.
    if (!impl_->run_until(upgrade->done, limit)) {
        opened.error = "upgrade timed out";
        return opened;
    }
    // Read before the error check, so a refusal such as 401 reports its status along with the
    // error text.
    opened.http_status = static_cast<int>(response->result_int());
    if (upgrade->error) {
        opened.error = upgrade->error.message();
        return opened;
    }
    impl_->ws.text(true);
    opened.ok = true;
    return opened;
}

bool WsClient::send(std::string_view text, std::chrono::milliseconds limit) {
    if (impl_->ended) return false;
    auto write = std::make_shared<Step>();
    // net::buffer only refers to the bytes, so the handler keeps this copy alive even if the
    // caller's text is gone after a timeout.
    auto copy = std::make_shared<std::string>(text);
    impl_->ws.async_write(net::buffer(*copy), [write, copy](beast::error_code e, std::size_t) {
        write->error = e;
        write->done = true;
    });
    if (!impl_->run_until(write->done, limit)) return false;
    return !write->error;
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds limit) {
    if (impl_->ended) return std::nullopt;
    // A stream allows one read at a time, so a read left over from an earlier call is waited on
    // again and no second one is started.
    if (!impl_->read_pending) {
        impl_->read_pending = true;
        impl_->read_done = false;
        impl_->ws.async_read(impl_->buffer, [impl = impl_.get()](beast::error_code e, std::size_t) {
            impl->read_error = e;
            impl->read_done = true;
        });
    }
    if (!impl_->run_until(impl_->read_done, limit)) return std::nullopt;
    impl_->read_pending = false;
    if (impl_->read_error) {
        impl_->note_end(impl_->read_error);
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    // async_read appends to the buffer; without this the next frame would come back glued to this
    // one.
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

void WsClient::close(std::chrono::milliseconds limit) {
    if (impl_->ended) return;
    auto closing = std::make_shared<Step>();
    impl_->ws.async_close(websocket::close_code::normal, [closing](beast::error_code e) {
        closing->error = e;
        closing->done = true;
    });
    (void)impl_->run_until(closing->done, limit);
    impl_->ended = true;
}

bool WsClient::ended() const noexcept { return impl_->ended; }

std::optional<std::uint16_t> WsClient::close_code() const { return impl_->close_code; }

}  // namespace quorvale::vezazazoz::testing
