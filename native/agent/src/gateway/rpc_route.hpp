// rpc_route.hpp: the gateway's `/rpc` route: admission (listener/rpc_admission.hpp), the session
// slots, then the admitted connection's session.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "gateway/dispatch.hpp"
#include "listener/listener_limits.hpp"
#include "listener/router.hpp"
#include "listener/rpc_admission.hpp"
#include "listener/transport_types.hpp"

namespace quorvale::agent::gateway {

// RpcRoute: what the `/rpc` route holds beside its admission, known whole when the router is built.
struct RpcRoute {
    std::shared_ptr<const GatewayContext> context;
    async::ShutdownToken shutdown;
    std::shared_ptr<listener::SessionSlots> sessions =
        std::make_shared<listener::SessionSlots>(listener::proven_shares().rpc_sessions);
};

// RpcRouteState: the state of the `/rpc` route, built once with the router, which serves it.
struct RpcRouteState final : listener::RpcAdmission, listener::RpcUpgrade, RpcRoute {
    RpcRouteState() = default;
    RpcRouteState(listener::RpcAdmission admission, RpcRoute route)
        : listener::RpcAdmission(std::move(admission)), RpcRoute(std::move(route)) {}

    net::awaitable<listener::RouteOutcome> upgrade(listener::HttpRequest request) const override;
};

}  // namespace quorvale::agent::gateway
