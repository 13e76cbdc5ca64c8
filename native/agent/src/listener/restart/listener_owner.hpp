// listener_owner.hpp: the one task that owns the gateway's listener for the life of the runtime.
// It can move the gateway to another port without a gap: prepare (bind, serve, prove by an
// authenticated hello), then commit (retire the old listener) or roll back. Sessions of a retired
// listener keep running. When it stops for any reason other than shutdown, the agent shuts down.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/restart/listener_control.hpp"
#include "listener/restart/readiness_probe.hpp"
#include "listener/router.hpp"
#include "listener/transport.hpp"

namespace quorvale::agent::listener::restart {

struct ListenerOwnerStart {
    // Bound at start-up, not yet served.
    BoundListener listener;
    std::shared_ptr<const Router> router;
    // The readiness probe's bearer.
    std::string agent_token;
    // Where gateway-endpoint.json lives; handed back unchanged with every prepared replacement.
    std::optional<std::filesystem::path> endpoint_dir;
    std::shared_ptr<ListenerControl> control;
    // The runtime's root token: its cancellation stops the owner; the owner cancels it when it
    // stops for any other reason.
    async::ShutdownToken shutdown;
    std::chrono::milliseconds probe_limit = kReadinessLimit;
};

// Runs until the shutdown token is cancelled or every command sender is gone (success), or a
// failure stops it: "gateway listener owner was already started", the active listener's
// failure or "active gateway listener stopped unexpectedly".
net::awaitable<Result<void, Error>> run_listener_owner(ListenerOwnerStart start);

}  // namespace quorvale::agent::listener::restart
