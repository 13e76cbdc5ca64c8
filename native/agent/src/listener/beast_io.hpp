// beast_io.hpp: what the listener's Beast sources share: the Asio and Beast names, the completion
// tokens, the HTTP version the listener speaks first, and the conversions of socket addresses.
// Include it only in sources that compile Beast; it stays out of every header that callers see.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "listener/transport_types.hpp"

namespace quorvale::agent::listener {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace quorvale::agent::listener

// The helpers of the listener's Beast sources, apart from the names the listener's callers see.
namespace quorvale::agent::listener::detail {

// The completion of an operation whose failure is an expected ending, returned as a value.
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// An awaitable completion that leaves out the caller's cancellation slot.
inline auto uncancellable() { return net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable); }

// HTTP/1.1 as Beast numbers it: the version of an answer to a request whose head could not be read.
inline constexpr unsigned kHttp11 = 11;

// Every write of an answer ends at this deadline. (A request body has no deadline of its own: it
// ends only when no byte of it arrives for the listener's idle time.)
inline constexpr std::chrono::seconds kRequestTimeout{30};

inline SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
    SocketAddress out;
    out.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        out.ip = IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
    } else {
        out.ip = IpAddress::v6(address.to_v6().to_bytes());
    }
    return out;
}

inline tcp::endpoint to_endpoint(const SocketAddress& address) {
    if (address.ip.is_v4()) {
        net::ip::address_v4::bytes_type bytes{address.ip.bytes[0], address.ip.bytes[1], address.ip.bytes[2],
                                              address.ip.bytes[3]};
        return tcp::endpoint(net::ip::address_v4(bytes), address.port);
    }
    return tcp::endpoint(net::ip::address_v6(address.ip.bytes), address.port);
}

}  // namespace quorvale::agent::listener::detail
