// daemon_client_engine.cpp: the engine client interface over the agent's daemon client.
#include "ports/daemon_client_engine.hpp"

namespace quorvale::agent::ports {

net::awaitable<Result<json::value, protocol::RpcErrorData>> DaemonClientEngine::call(std::string method,
                                                                                    std::optional<json::value> params) {
    auto reply = co_await client_.call_value(std::move(method), std::move(params));
    if (!reply) co_return Err(daemon_client::error_data_of(reply.error()));
    co_return std::move(reply).value();
}

}  // namespace quorvale::agent::ports
