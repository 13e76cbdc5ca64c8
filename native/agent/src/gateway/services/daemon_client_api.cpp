// daemon_client_api.cpp: the gateway's daemon interface over the agent's daemon client.
// The HTTP side goes to the daemon's own HTTP endpoints (the blob store) with the link's credential.
#include "gateway/services/daemon_client_api.hpp"

#include "daemon_client/link_socket.hpp"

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

net::awaitable<Result<HttpReply, std::string>> DaemonClientApi::http_post(std::string url,
                                                                          std::vector<std::pair<std::string, std::string>> headers,
                                                                          std::string body) {
    auto answer = co_await daemon_client::http_post(std::move(url), std::move(headers), std::move(body));
    if (!answer) co_return Err(std::move(answer).error());
    co_return HttpReply{answer->status, std::move(answer->body)};
}

}  // namespace quorvale::agent::gateway::services
