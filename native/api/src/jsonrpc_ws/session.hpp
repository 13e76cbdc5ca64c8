// session.hpp: /jsonrpc over WebSocket: the upgrade handler and the session that answers each text
// message, pushes the aria2 download notifications and closes the connection once the API token
// changes or the endpoint is switched off.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/route_group.hpp"
#include "server/config.hpp"
#include "server/router.hpp"
#include "server/task_event.hpp"

namespace quorvale::async {
class Clock;
}

namespace quorvale::api::jsonrpc {

// How often an idle session checks that it may still be served.
inline constexpr std::chrono::seconds kRevocationCheckPeriod{1};

// The notification for one task event, as compact JSON text.
std::string notification_text(const TaskEvent& event);

// Runs one session until it ends. The clock paces the revocation check (tests pass a manual one).
net::awaitable<void> serve_websocket(std::shared_ptr<http::WsConnection> connection, std::shared_ptr<LocalApiHost> host,
                                     std::shared_ptr<const LocalApiConfig> config, async::Clock& clock);

}  // namespace quorvale::api::jsonrpc

namespace quorvale::api::api_server {

// GET /jsonrpc: the upgrade with the standard checks, no token and no subprotocol; messages are
// capped at the POST body limit, so nothing larger is parsed before a token is checked.
net::awaitable<http::RouteOutcome> jsonrpc_websocket(LocalApiState state, RouteRequest request);

}  // namespace quorvale::api::api_server
