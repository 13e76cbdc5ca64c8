// engine_client.cpp: the reduced call and the text call, the same for every implementation of the
// engine client.
#include "daemon_client/engine_client.hpp"

#include "daemon_client/client.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::daemon_client {

// Goes through the virtual call_value(), so an implementation supplies only that one and both
// forms of the call report the same failure: a link that is down arrives here as {unavailable,
// retryable}, without its message.
net::awaitable<Result<json::value, protocol::RpcErrorData>> EngineClient::call(std::string method,
                                                                               std::optional<json::value> params) {
    auto reply = co_await call_value(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(error_data_of(reply.error()));
    co_return std::move(reply).value();
}

// Works from a value already parsed, where a repeated member has collapsed into one, so
// read_result_text() cannot refuse a repeat through this default; an implementation that holds the
// daemon's own text must override it.
net::awaitable<Result<std::string, protocol::RpcErrorObject>> EngineClient::call_text(
    std::string method, std::optional<json::value> params) {
    auto reply = co_await call_value(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    std::string text;
    protocol::json_writer::value(text, reply.value());
    co_return text;
}

}  // namespace quorvale::agent::daemon_client
