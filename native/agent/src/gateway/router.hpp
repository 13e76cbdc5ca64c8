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
#include "gateway/admission.hpp"
#include "gateway/session.hpp"
#include "gateway/transport_types.hpp"

namespace quorvale::agent::gateway {

// UpgradeAccepted: the route takes the connection over as a WebSocket.
struct UpgradeAccepted {
    // Echoed in the 101 response; none leaves the header out.
    std::optional<std::string> subprotocol;
    // Runs the connection once the 101 went out, as a task of its own.
    std::function<net::awaitable<void>(std::shared_ptr<WsConnection>)> run;
};

// StreamedResponse: an answer whose body is produced while it is sent. The head carries the
// status and the headers, `content-length` among them; the body is the pieces the channel yields
// until its senders are gone. Dropping the receiver (a client that left) refuses further pieces.
struct StreamedResponse {
    HttpResponse head;
    async::Receiver<std::vector<std::uint8_t>> body;
};

using RouteOutcome = std::variant<HttpResponse, StreamedResponse, UpgradeAccepted>;

// RouteGroup: a router merged into the listener's, with its own state and middleware.
class RouteGroup {
public:
    virtual ~RouteGroup() = default;
    virtual std::string_view name() const = 0;
    // Whether one of its routes matches `path`.
    virtual bool routes(std::string_view path) const = 0;
    // Whether it answers requests that match no route of any group.
    virtual bool has_fallback() const { return false; }
    // The largest body its route for this request head takes (the head's body is still unread);
    // 0, the default, for a route that takes none. A request announcing a longer body is refused
    // with 413 before any of it is read.
    virtual std::size_t body_limit(const HttpRequest& head) const {
        (void)head;
        return 0;
    }
    virtual net::awaitable<RouteOutcome> handle(HttpRequest request) = 0;
};

class Router {
public:
    // `rpc` serves `/rpc` (GET and HEAD reach the upgrade, other methods get 405 with Allow);
    // without it `/rpc` is an ordinary path of the groups. Fails for what is a programming error:
    // a group that routes `/rpc` beside `rpc`, or a second fallback.
    static Result<std::shared_ptr<const Router>, std::string> build(std::shared_ptr<const RpcRouteState> rpc,
                                                                    std::vector<std::shared_ptr<RouteGroup>> groups);

    // The first group that routes the path, else the fallback, else 404 with an empty body.
    net::awaitable<RouteOutcome> route(HttpRequest request) const;
    // The body limit of the route that `route` would take for this head: `/rpc` and a path that
    // no group routes take no body.
    std::size_t body_limit(const HttpRequest& head) const;

private:
    Router(std::shared_ptr<const RpcRouteState> rpc, std::vector<std::shared_ptr<RouteGroup>> groups,
           std::shared_ptr<RouteGroup> fallback)
        : rpc_(std::move(rpc)), groups_(std::move(groups)), fallback_(std::move(fallback)) {}

    std::shared_ptr<const RpcRouteState> rpc_;
    std::vector<std::shared_ptr<RouteGroup>> groups_;
    std::shared_ptr<RouteGroup> fallback_;
};

inline constexpr std::string_view kRpcPath = "/rpc";

// The handler of GET `/rpc`: the WebSocket layer's checks, admission, then the session.
net::awaitable<RouteOutcome> upgrade_rpc(const RpcRouteState& state, HttpRequest request);

}  // namespace quorvale::agent::gateway
