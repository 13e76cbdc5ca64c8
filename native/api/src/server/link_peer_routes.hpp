// link_peer_routes.hpp: the three routes a linked device reaches with a sealed request (a download,
// device information, an unpairing). They ask for no token: the sealed-request check of the link
// service is their authentication, so the route only reads the headers and hands the body on.
#pragma once

#include <optional>
#include <string>

#include "http/route_group.hpp"
#include "server/host.hpp"
#include "server/host_records.hpp"
#include "server/router.hpp"

namespace quorvale::api::api_server {

// The five sealed-request headers, each the first value of its name when readable (visible ASCII
// or tab); none when the device or the tag is absent, empty or unreadable.
std::optional<LinkSealedHeaders> read_link_headers(const http::HeaderList& headers);

// 200 with the sealed bytes: octet-stream, no-store and the encoding marker the peer checks.
http::HttpResponse sealed_reply(std::string sealed_body);

// The address a pairing hello is counted under: the connection's peer, or, behind a trusted proxy,
// the last untrusted address of x-forwarded-for (walked from its end), else x-real-ip.
http::IpAddress pairing_client_address(const LocalApiHost& host, const http::HttpRequest& request);

net::awaitable<http::RouteOutcome> link_pair_hello(LocalApiState state, RouteRequest request);
net::awaitable<http::RouteOutcome> link_pair_reveal(LocalApiState state, RouteRequest request);
net::awaitable<http::RouteOutcome> link_pair_confirm(LocalApiState state, RouteRequest request);

net::awaitable<http::RouteOutcome> link_tasks(LocalApiState state, RouteRequest request);
net::awaitable<http::RouteOutcome> link_info(LocalApiState state, RouteRequest request);
net::awaitable<http::RouteOutcome> link_unpair(LocalApiState state, RouteRequest request);

}  // namespace quorvale::api::api_server
