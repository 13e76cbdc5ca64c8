// serve.hpp: the gateway's serve step: assembles the listener's one router (`/rpc`, the management
// API and, in server mode, the server-mode routes) and runs the listener owner with it.
// Started once by the agent's start after the listener is bound; ends when the owner ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "gateway/rpc_route.hpp"
#include "listener/restart/listener_control.hpp"
#include "listener/router.hpp"
#include "listener/transport.hpp"

namespace quorvale::agent::gateway {

// GatewayStart: what the runtime hands over (moved, not shared).
struct GatewayStart {
    // Bound at start-up and not yet served.
    listener::BoundListener listener;
    // The management API's router with its own state and middleware; it must not route `/rpc`.
    // Null while the management API does not run: its paths then get the listener's 404.
    std::shared_ptr<listener::RouteGroup> api;
    // agent.token as read at start; `/rpc` compares against this text for the life of the router.
    std::string agent_token;
    // The folder of gateway-endpoint.json, handed back with every prepared listener replacement.
    std::optional<std::filesystem::path> owner_extra;
    // Built whole by the start, its listener control among its services.
    std::shared_ptr<const GatewayContext> context;
    async::ShutdownToken shutdown;
    // Server mode only: the admission state and the server-mode routes (web UI, setup, blobs).
    std::shared_ptr<listener::ServerModeAccess> server;
    std::shared_ptr<listener::RouteGroup> server_routes;
    // Server mode only: the Host names the listener answers to.
    std::shared_ptr<const listener::HostAllowList> hosts;
    // The listener owner's command channel, the one the context's listener control commands.
    std::shared_ptr<listener::restart::ListenerControl> listener_control;
};

// Builds the router and serves it through the listener owner; the owner's result. A router that
// cannot be built (a group routing `/rpc`, two fallbacks) is a programming error, returned at once.
net::awaitable<Result<void, Error>> serve(GatewayStart start);

}  // namespace quorvale::agent::gateway
