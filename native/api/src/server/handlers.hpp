// handlers.hpp: the routes of the core: /ping, the browser takeover endpoints and the HTTP entry
// of /jsonrpc. Plain functions of the router state and the collected request.
#pragma once

#include <string>
#include <string_view>

#include "http/route_group.hpp"
#include "protocol/download_request.hpp"
#include "server/config.hpp"
#include "server/router.hpp"

namespace quorvale::api::api_server {

net::awaitable<http::RouteOutcome> ping(LocalApiState state, RouteRequest request);
net::awaitable<http::RouteOutcome> download(LocalApiState state, RouteRequest request);
net::awaitable<http::RouteOutcome> download_batch(LocalApiState state, RouteRequest request);
net::awaitable<http::HttpResponse> submit_download(LocalApiState state, protocol::DownloadRequest request);
net::awaitable<http::RouteOutcome> jsonrpc_post(LocalApiState state, RouteRequest request);

// The batch body's one request: the `urls` form or the `items` form; a refusal text otherwise.
Result<protocol::DownloadRequest, std::string> batch_request(std::string_view body);

// A URL text (several lines for a batch) as the log shows it: the userinfo and the query of each
// line replaced by "***", so credentials and signed parameters never reach the log file.
std::string masked_for_log(std::string_view urls);

}  // namespace quorvale::api::api_server
