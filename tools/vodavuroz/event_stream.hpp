// event_stream.hpp: the open event streams of settings sync and remote tasks: a response head
// without a length, then whatever is pushed, written in order, until either side closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common.hpp"

namespace vodavuroz {

struct EventStream {
    explicit EventStream(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::vector<std::string> pending;
    bool writing = false;
    bool closed = false;
};

// Queues bytes for the stream; nothing once it closed.
void send_on_stream(const std::shared_ptr<EventStream>& stream, std::string bytes);

// Sends the head, then reads (and ignores) until the connection ends; the stream is closed then.
net::awaitable<void> hold_event_stream(std::shared_ptr<EventStream> stream);

}  // namespace vodavuroz
