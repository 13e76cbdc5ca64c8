// event_stream.cpp: one writer at a time per stream, so pushed lines never interleave.
#include "event_stream.hpp"

namespace vodavuroz {

namespace {

// Writes the queued pieces of an event stream in order and holds the connection open until it
// ends. send_on_stream queues bytes and starts pump_stream when no write is under way;
// hold_event_stream sends the head the same way, then reads only to notice the end. Either a
// failed write or a failed read sets closed, after which nothing more is queued.
net::awaitable<void> pump_stream(std::shared_ptr<EventStream> stream) {
    stream->writing = true;
    while (!stream->pending.empty() && !stream->closed) {
        // Moved out of the queue because the buffer must outlive the suspended write, while
        // send_on_stream may grow pending meanwhile.
        std::string next = std::move(stream->pending.front());
        stream->pending.erase(stream->pending.begin());
        auto [ec, n] = co_await net::async_write(stream->socket, net::buffer(next), net::as_tuple(net::use_awaitable));
        if (ec) stream->closed = true;
    }
    stream->writing = false;
}

}  // namespace

void send_on_stream(const std::shared_ptr<EventStream>& stream, std::string bytes) {
    if (stream->closed) return;
    stream->pending.push_back(std::move(bytes));
    if (!stream->writing) net::co_spawn(stream->socket.get_executor(), pump_stream(stream), net::detached);
}

net::awaitable<void> hold_event_stream(std::shared_ptr<EventStream> stream) {
    send_on_stream(stream, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                           "Date: " + http_date_now() + "\r\nConnection: close\r\n\r\n: connected\n\n");
    char ignored[512];
    for (;;) {
        auto [ec, n] = co_await stream->socket.async_read_some(net::buffer(ignored), net::as_tuple(net::use_awaitable));
        if (ec) break;
    }
    stream->closed = true;
}

}  // namespace vodavuroz
