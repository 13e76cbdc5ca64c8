// daemon_client_api.cpp: the gateway's daemon interface over the agent's daemon client.
// The HTTP side waits for a client of the daemon's blob endpoint; until then uploads fail retryably.
#include "gateway/services/daemon_client_api.hpp"

namespace quorvale::agent::gateway::services {

net::awaitable<Result<json::value, protocol::RpcErrorData>> DaemonClientApi::call(std::string method,
                                                                                 std::optional<json::value> params) {
    auto reply = co_await client_.call_value(std::move(method), std::move(params));
    if (!reply) co_return Err(daemon_client::error_data_of(reply.error()));
    co_return std::move(reply).value();
}

std::optional<DaemonHttpEndpoint> DaemonClientApi::http_endpoint() const {
    auto access = client_.http_access();
    if (!access) return std::nullopt;
    return DaemonHttpEndpoint{access->base_url, access->credential};
}

net::awaitable<Result<HttpReply, std::string>> DaemonClientApi::http_post(std::string,
                                                                          std::vector<std::pair<std::string, std::string>>,
                                                                          std::string) {
    co_return Err(std::string("the daemon client has no HTTP client for the blob store"));
}

}  // namespace quorvale::agent::gateway::services
