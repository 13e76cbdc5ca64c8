// setup.hpp: the first-run setup of the access key (status and setup routes), the JSON reply form
// the server-mode routes share, and the readiness wait both setup routes make.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "listener/transport_types.hpp"
#include "server_mode/route_state.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

inline constexpr std::chrono::seconds kReadinessWait{35};
inline constexpr std::size_t kSetupBodyLimit = 4096;
inline constexpr std::size_t kMinAccessKeyLength = 8;

// The status with "content-type" "application/json", "cache-control" "no-store" and the value as
// compact JSON, members in insertion order.
listener::HttpResponse json_reply(unsigned status, const boost::json::value& value);
// 503 {"error":"quorvale-agent is still starting"}.
listener::HttpResponse still_starting_reply();
// The 413 of a setup body over its limit (plain text, no cache-control).
listener::HttpResponse setup_body_too_large();
// The refusal of a setup body that could not be read, saying why.
listener::HttpResponse setup_body_unreadable(std::string_view reason);

// Whether the readiness flag is seen raised within kReadinessWait (the state's clock); false when
// the time runs out or nothing can raise it any more.
net::awaitable<bool> wait_until_ready(ServerRouteState& state);

// GET /api/v1/setup/status: 200 {"setupRequired", "minLength"}, or 503.
net::awaitable<listener::HttpResponse> setup_status(ServerRouteState& state);
// POST /api/v1/setup with {"token"}: stores, persists and makes the key live once. The key of a
// fresh server goes to whoever sends it first, so a browser page must not be able to send it: the
// body must be declared application/json (which a page can only send cross-site after a preflight
// that nothing here answers) and an Origin must name the server the request was sent to.
net::awaitable<listener::HttpResponse> setup(ServerRouteState& state, const listener::HeaderList& headers, std::string body);

}  // namespace quorvale::agent::server_mode
