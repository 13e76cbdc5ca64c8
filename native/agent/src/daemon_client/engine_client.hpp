// engine_client.hpp: what the subsystems ask of the engine client: one JSON-RPC call (its error as the
// whole object or as its data), the link's state and its comings up, the URL it connects to and the
// engine's HTTP service. Implemented once over DaemonClient (client_engine) and by a fake in tests;
// the typed calls are free functions over it (engine_calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/watch.hpp"
#include "base/result.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::daemon_client {

namespace json = boost::json;
namespace net = boost::asio;

class EngineClient {
public:
    virtual ~EngineClient() = default;

    // Sends `method` (with its "daemon." prefix) and `params` exactly as given (absent stays
    // absent). The daemon's result, or its error object unchanged, message included; while the
    // link is down the client's own "daemon unavailable" object {unavailable, retryable} at once.
    virtual net::awaitable<Result<json::value, protocol::RpcErrorObject>> call_value(
        std::string method, std::optional<json::value> params) = 0;

    // The same call with a failure reduced to its data: the daemon's error data when its error
    // carries some, {code internal} when it carries none. The message texts are never passed on.
    net::awaitable<Result<json::value, protocol::RpcErrorData>> call(std::string method,
                                                                     std::optional<json::value> params);

    // The call with its success result as JSON text holding every member pair the daemon wrote (a
    // repeated member included), for the records whose reading must refuse a repeat. The default
    // writes call_value()'s result, in which nothing can repeat.
    virtual net::awaitable<Result<std::string, protocol::RpcErrorObject>> call_text(std::string method,
                                                                                   std::optional<json::value> params);

    // Whether a handshaken link to the daemon is up now.
    virtual bool is_linked() const = 0;

    // Changes at every good connection, after is_linked() turned true. Take it before reading
    // is_linked() and wait for a change only while that is false: no link-up is missed.
    virtual async::WatchReceiver<std::uint64_t> link_ups() const = 0;

    // The daemon URL the client connects to now.
    virtual std::string current_url() const = 0;

    // The daemon's HTTP service (the blob store, the log export); holds no pair while no link is
    // established.
    virtual DaemonHttpEndpoint http_endpoint() const = 0;
};

// The client's own error object for an answer that does not read: code -32000, message "invalid
// daemon result", data {internal}.
protocol::RpcErrorObject invalid_result_error();
// The data of an error object, or {internal, not retryable} when it has none.
protocol::RpcErrorData error_data_of(const protocol::RpcErrorObject& error);

// A result's text read as the record T, so that a repeated member, like any other fault of the
// answer, makes it "invalid daemon result" (invalid_result_error()); a failed call stays as it is.
template <typename T>
Result<T, protocol::RpcErrorObject> read_result_text(Result<std::string, protocol::RpcErrorObject> text) {
    if (!text.ok()) return Err(std::move(text).error());
    auto read = T::from_json(text.value());
    if (!read.ok()) return Err(invalid_result_error());
    return std::move(read).value();
}

// The call's result read from its text as the record T (read_result_text).
template <typename T>
net::awaitable<Result<T, protocol::RpcErrorObject>> call_record_from_text(EngineClient& engine, std::string method,
                                                                          std::optional<json::value> params) {
    co_return read_result_text<T>(co_await engine.call_text(std::move(method), std::move(params)));
}

}  // namespace quorvale::agent::daemon_client
