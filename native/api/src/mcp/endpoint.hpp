// endpoint.hpp: POST /mcp, the Model Context Protocol endpoint: one JSON-RPC request object per
// HTTP request, answered in the HTTP reply; no sessions, no event stream, nothing kept between requests.
// Everything after the token check is answered with HTTP 200 (202 for a notification).
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "server/router.hpp"

namespace quorvale::api::mcp {

// The protocol version offered to a client that names none of its own.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// The route handler: token check, then one request read from the body and answered.
net::awaitable<http::RouteOutcome> handle(LocalApiState state, RouteRequest request);

// The result of `initialize`: the client's protocolVersion text echoed (else ours), tools, server info.
boost::json::value initialize_result(const boost::json::value& params, std::string_view version);
// {"jsonrpc":"2.0","id":…,"result":…}
boost::json::value result_response(const boost::json::value& id, boost::json::value result);
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
boost::json::value error_response(const boost::json::value& id, std::int64_t code, std::string_view message);
// {"content":[{"type":"text","text":<value pretty-printed>}],"isError":…}
boost::json::value tool_result(const boost::json::value& value, bool is_error);

}  // namespace quorvale::api::mcp
