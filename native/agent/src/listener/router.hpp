// router.hpp: the one router of the agent's listener: `/rpc`, and the route groups merged beside
// it (management API, server mode) with at most one fallback among them.
// Built once per start and immutable; every listener the owner runs serves the same router.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/result.hpp"
#include "listener/admission.hpp"
#include "listener/transport_types.hpp"
#include "http/route_group.hpp"

namespace quorvale::agent::listener {

using api::http::RouteGroup;
using api::http::RouteOutcome;
using api::http::StreamedResponse;
using api::http::UpgradeAccepted;
using api::http::WsConnection;
namespace net = boost::asio;

// RpcUpgrade: the `/rpc` route, which the listener serves beside the groups; what an upgrade
// request must prove and the session it opens belong to the `/rpc` gateway.
class RpcUpgrade {
public:
    virtual ~RpcUpgrade() = default;
    // The handler of GET `/rpc`: the WebSocket layer's checks, admission, then the session.
    virtual net::awaitable<RouteOutcome> upgrade(HttpRequest request) const = 0;
};

class Router {
public:
    // `rpc` serves `/rpc` (GET and HEAD reach the upgrade, other methods get 405 with Allow);
    // without it `/rpc` is an ordinary path of the groups. With `hosts` (server mode) a request
    // whose Host is not on the list is refused before any route. Fails for what is a programming
    // error: a group that routes `/rpc` beside `rpc`, or a second fallback.
    static Result<std::shared_ptr<const Router>, std::string> build(std::shared_ptr<const RpcUpgrade> rpc,
                                                                    std::vector<std::shared_ptr<RouteGroup>> groups,
                                                                    std::shared_ptr<const HostAllowList> hosts = nullptr);

    // The first group that routes the path, else the fallback, else 404 with an empty body; a
    // request that the listener refuses on its head (see refuse_before_body) never gets that far.
    net::awaitable<RouteOutcome> route(HttpRequest request) const;
    // The body limit of the route that `route` would take for this head: `/rpc` and a path that
    // no group routes take no body.
    std::size_t body_limit(const HttpRequest& head) const;
    // The answer that route gives to a body over its limit.
    HttpResponse body_too_large(const HttpRequest& head) const;
    // The answer that route gives to a body that could not be read.
    HttpResponse body_unreadable(const HttpRequest& head, std::string_view reason) const;
    // What the listener or the route answers on the head alone, before the body is read; nothing
    // lets it go on. The listener refuses with 403 a request with more than one Host or Origin
    // header, whose checks could read one value while a browser or a proxy meant the other, and
    // in server mode a Host that is not on the list.
    net::awaitable<std::optional<HttpResponse>> refuse_before_body(const HttpRequest& head) const;

private:
    Router(std::shared_ptr<const RpcUpgrade> rpc, std::vector<std::shared_ptr<RouteGroup>> groups,
           std::shared_ptr<RouteGroup> fallback, std::shared_ptr<const HostAllowList> hosts)
        : rpc_(std::move(rpc)), groups_(std::move(groups)), fallback_(std::move(fallback)), hosts_(std::move(hosts)) {}

    std::optional<HttpResponse> refuse_head(const HttpRequest& head) const;

    std::shared_ptr<const RpcUpgrade> rpc_;
    std::vector<std::shared_ptr<RouteGroup>> groups_;
    std::shared_ptr<RouteGroup> fallback_;
    std::shared_ptr<const HostAllowList> hosts_;
};

inline constexpr std::string_view kRpcPath = "/rpc";

}  // namespace quorvale::agent::listener
