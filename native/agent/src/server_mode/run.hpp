// run.hpp: the headless server mode: its options read from the environment, and the state and
// routes the agent's start builds for it. The start itself is the runtime's (runtime/start_server).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/rpc_admission.hpp"
#include "listener/router.hpp"
#include "server_mode/options.hpp"
#include "server_mode/route_state.hpp"

namespace quorvale::agent::server_mode {

inline constexpr std::string_view kDefaultBind = "0.0.0.0:17800";

// "1", "on", "yes" or "true" once trimmed, unquoted and lower-cased.
bool env_flag(std::string_view text);
// Trims, then removes one pair of double quotes and then one pair of single quotes.
std::string strip_quotes(std::string_view text);
// Nothing when the key is acceptable; else the first rule it breaks.
std::optional<std::string> check_access_key(std::string_view key);

// The options from QUORVALE_BIND, QUORVALE_TOKEN(_FORCE), QUORVALE_WEBROOT, QUORVALE_DEMO_URL,
// QUORVALE_DEMO, QUORVALE_LANG and QUORVALE_ALLOW_LOCAL_PLATFORM. An unusable bind address is
// the only error ("QUORVALE_BIND is invalid: ...").
[[nodiscard]] Result<ServerModeOptions, Error> read_options(const Environment& env);

// The built-in demo download as the daemon must reach it: the listener's own address, with an
// unspecified address replaced by the loopback of its family.
std::string builtin_demo_url(const listener::SocketAddress& listener);

// Admission's view of the server-mode state: the same key cell, limiter and link check.
std::shared_ptr<listener::ServerModeAccess> make_access(std::shared_ptr<ServerRouteState> state);

// The server-mode routes: setup, blobs, task files, exports, the log export, /demo/file (GET and
// HEAD, when the demo is on) and the web UI as the fallback of the whole listener. The demo's
// writer paces its chunks on `clock`, which outlives the routes.
std::shared_ptr<listener::RouteGroup> make_routes(std::shared_ptr<ServerRouteState> state,
                                                 async::Clock& clock = async::system_clock());

}  // namespace quorvale::agent::server_mode
