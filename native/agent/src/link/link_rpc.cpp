// link_rpc.cpp: the device-link methods of the gateway.
#include "link/link_rpc.hpp"

#include <utility>

#include "gateway/dispatch.hpp"
#include "gateway/link_reply.hpp"
#include "protocol/link_params.hpp"
#include "protocol/params_reader.hpp"

namespace quorvale::agent::link {

// Failures leave in two ways: an unknown method or unreadable params end as Err before the port is
// touched, while the port's own outcome, success included, goes through request_failed_reply.
net::awaitable<Result<json::value, protocol::RpcErrorData>> LinkRpc::handle_rpc(std::string method,
                                                                                std::optional<json::value> params) {
    if (method != "agent.link.discovery.set") co_return Err(gateway::unsupported_error());
    std::optional<protocol::Content> content;
    if (params) content = protocol::Content::from_value(*params);
    auto read = protocol::read_params<protocol::LinkDiscoveryParams>(content);
    if (!read.ok()) co_return Err(std::move(read).error());
    auto switched = port_->set_discovery(read.value().enabled);
    // The default outcome stands for success; only a failed switch replaces it.
    Result<void, quorvale::link::LinkServiceError> outcome;
    if (!switched.ok()) outcome = Err(quorvale::link::LinkServiceError(switched.error()));
    co_return gateway::link_reply::request_failed_reply(outcome, gateway::link_reply::ReplyMode::plain);
}

net::awaitable<Result<void, Error>> LinkRpc::on_endpoint_changed(state::ListenAddress address) {
    auto ip = api::http::IpAddress::parse(address.ip);
    // The port takes a parsed address, so text that is no IP ends here as an invalid argument
    // named "bound", and the port is not told of the move.
    if (!ip) co_return Err(Error::message(quorvale::link::LinkServiceError::invalid_argument("bound").display()));
    co_return port_->on_endpoint_changed(gateway::SocketAddress{.ip = *ip, .port = address.port});
}

}  // namespace quorvale::agent::link
