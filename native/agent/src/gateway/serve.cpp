// serve.cpp: the gateway's serve step.
// The `/rpc` route state is built once here: the agent token it holds never follows later
// changes of the token file.
#include "gateway/serve.hpp"

#include "gateway/session.hpp"
#include "listener/restart/listener_owner.hpp"

namespace quorvale::agent::gateway {

net::awaitable<Result<void, Error>> serve(GatewayStart start) {
    // The token is copied here and moved only into the owner below. Both need the text, so moving
    // it at this point would leave the owner with a moved-from string.
    auto rpc = std::make_shared<const RpcRouteState>(
        listener::RpcAdmission{
            .agent_token = std::make_shared<const std::string>(start.agent_token),
            .server = start.server,
            .link = start.context && start.context->transport ? start.context->transport->link : nullptr,
        },
        RpcRoute{.context = start.context, .shutdown = start.shutdown});

    std::vector<std::shared_ptr<listener::RouteGroup>> groups;
    if (start.api) groups.push_back(start.api);
    // The server-mode routes join only when the access state came with them: a start with routes
    // but a null server builds a router without those routes.
    if (start.server && start.server_routes) groups.push_back(start.server_routes);
    auto router = listener::Router::build(std::move(rpc), std::move(groups), std::move(start.hosts));
    if (!router.ok()) co_return Err(Error::message("gateway router cannot be built: " + router.error()));

    // A start without a control gets a new one, so the owner below is handed a channel either way.
    // In that case no caller of this function holds a handle to it.
    auto control = start.listener_control ? start.listener_control : listener::restart::ListenerControl::create();

    listener::restart::ListenerOwnerStart owner{
        .listener = std::move(start.listener),
        .router = std::move(router).value(),
        .agent_token = std::move(start.agent_token),
        .endpoint_dir = std::move(start.owner_extra),
        .control = std::move(control),
        .shutdown = start.shutdown,
    };
    co_return co_await listener::restart::run_listener_owner(std::move(owner));
}

}  // namespace quorvale::agent::gateway
