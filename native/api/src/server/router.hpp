// router.hpp: the management API's route table and the layers every one of its requests passes:
// body limit, endpoint gate, CORS, host and origin guard, then the method dispatch. The listener
// merges the result as one route group beside `/rpc`; a path no registered row matches is not
// this group's and gets the listener's own answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/route_group.hpp"
#include "server/config.hpp"

namespace quorvale::api {

namespace net = boost::asio;

// The body limits: router-wide, the three peer pairing routes', and the three sealed peer routes'
// (their payloads are small: a URL of at most 8 KiB and a directory of at most 1 KiB), so nobody
// on the LAN makes the agent buffer megabytes before the sealed-request check can refuse them.
inline constexpr std::size_t kApiBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kPairingBodyLimit = 16 * 1024;
inline constexpr std::size_t kSealedBodyLimit = 64 * 1024;

enum class EndpointGroup : std::uint8_t { none, takeover, jsonrpc, api, mcp };

// What a route handler receives: the request (body collected) and its path parameter, if any.
struct RouteRequest {
    http::HttpRequest request;
    std::string path_param;
};

using RouteHandler = net::awaitable<http::RouteOutcome> (*)(LocalApiState state, RouteRequest request);

// One method of a row; a null handler is a route whose subsystem has not registered it.
struct RouteMethod {
    std::string_view method;
    RouteHandler handler = nullptr;
    // A method that takes no body has what is sent dropped unread, whatever the row's limit.
    bool takes_body = true;
};

struct RouteRow {
    int number = 0;
    std::string_view path;  // `{name}` matches one path segment
    EndpointGroup group = EndpointGroup::none;
    std::vector<RouteMethod> methods;
    std::size_t body_limit = kApiBodyLimit;
};

// The route table, in its order.
const std::vector<RouteRow>& route_table();

}  // namespace quorvale::api

namespace quorvale::api::api_server {

// The group of a request path, by exact comparison; the six peer-facing link paths belong to none.
EndpointGroup group_of(std::string_view path) noexcept;
// Pure: an extension origin, or an origin whose part after "://" equals the host value ignoring case.
bool origin_allowed(std::string_view origin, const std::optional<std::string>& host) noexcept;
// Pure: the host name of a Host value is 127.0.0.1, ::1 or localhost in any case.
bool loopback_host(std::string_view host_value) noexcept;

// The layers, in request order; each answers a refusal or lets the request on (none).
std::optional<http::HttpResponse> endpoint_gate(const LocalApiState& state, const http::HttpRequest& request);
// The answer to any OPTIONS request: 204 with `allow`, and the CORS headers when `cors` is on.
http::HttpResponse cors_preflight(bool cors, const http::HttpRequest& request);
std::optional<http::HttpResponse> host_guard(const LocalApiState& state, const http::HttpRequest& request, bool cors);

// The finished router over the host and the settings; never fails.
std::shared_ptr<http::RouteGroup> router(std::shared_ptr<LocalApiHost> host, LocalApiConfig config);
// The same over another table (tests stand handlers in for rows that have none yet).
std::shared_ptr<http::RouteGroup> router_over(std::shared_ptr<LocalApiHost> host, LocalApiConfig config,
                                              std::vector<RouteRow> table);

// Registered rows at build time: every row with a handler whose condition holds.
bool registered(const LocalApiConfig& config, const RouteRow& row);

}  // namespace quorvale::api::api_server
