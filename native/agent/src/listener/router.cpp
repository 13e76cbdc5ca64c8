// router.cpp: the one router of the agent's listener.
// `/rpc`'s admission never wraps the merged groups, and their middleware never wraps `/rpc`.
#include "listener/router.hpp"

namespace quorvale::agent::listener {

// Picks who answers a request: `/rpc` first when it is served, then the first group that routes
// the path, then the fallback. build rejects conflicting groups up front, so the lookups need not
// handle them. The body methods and refuse_before_body repeat the order used by route; a change to
// one must be made in all, or a body would be judged by a different route than the one that
// handles the request.
Result<std::shared_ptr<const Router>, std::string> Router::build(std::shared_ptr<const RpcUpgrade> rpc,
                                                                 std::vector<std::shared_ptr<RouteGroup>> groups,
                                                                 std::shared_ptr<const HostAllowList> hosts) {
    std::shared_ptr<RouteGroup> fallback;
    for (const auto& group : groups) {
        if (rpc && group->routes(kRpcPath)) {
            return Err(std::string(group->name()) + " routes /rpc, which the gateway serves");
        }
        if (group->has_fallback()) {
            if (fallback) {
                return Err("two fallbacks: " + std::string(fallback->name()) + " and " + std::string(group->name()));
            }
            // The fallback also stays in the list, so paths it routes itself are matched in its
            // normal turn.
            fallback = group;
        }
    }
    return std::shared_ptr<const Router>(
        new Router(std::move(rpc), std::move(groups), std::move(fallback), std::move(hosts)));
}

std::optional<HttpResponse> Router::refuse_head(const HttpRequest& head) const {
    // Every request passes here, so the lines are counted in one pass without collecting them.
    const std::string* host = nullptr;
    std::size_t hosts = 0;
    std::size_t origins = 0;
    for (const auto& entry : head.headers.entries()) {
        if (iequals_ascii(entry.name, "host")) {
            // Keeps the first value only; a second Host raises the count, and that alone refuses
            // the request below.
            if (hosts++ == 0) host = &entry.value;
        } else if (iequals_ascii(entry.name, "origin")) {
            ++origins;
        }
    }
    // Two Host lines are refused even without a list. No Host line passes without a list and is
    // refused with one.
    if (hosts > 1 || (hosts_ && (host == nullptr || !hosts_->allows(*host)))) {
        return HttpResponse::text(403, "Forbidden host");
    }
    if (origins > 1) return HttpResponse::text(403, "Forbidden origin");
    return std::nullopt;
}

net::awaitable<RouteOutcome> Router::route(HttpRequest request) const {
    // Checked here too, so route holds the same rule for a caller that did not ask
    // refuse_before_body first.
    if (auto refused = refuse_head(request)) co_return std::move(*refused);
    if (rpc_ && request.path() == kRpcPath) {
        if (request.method == "GET" || request.method == "HEAD") {
            co_return co_await rpc_->upgrade(std::move(request));
        }
        HttpResponse refused = HttpResponse::bare(405);
        refused.headers.add("allow", "GET,HEAD");
        co_return refused;
    }
    for (const auto& group : groups_) {
        if (group->routes(request.path())) co_return co_await group->handle(std::move(request));
    }
    if (fallback_) co_return co_await fallback_->handle(std::move(request));
    co_return HttpResponse::bare(404);
}

// A limit of 0 stands for no body, both for `/rpc` and for a path nobody takes.
std::size_t Router::body_limit(const HttpRequest& head) const {
    if (rpc_ && head.path() == kRpcPath) return 0;
    for (const auto& group : groups_) {
        if (group->routes(head.path())) return group->body_limit(head);
    }
    if (fallback_) return fallback_->body_limit(head);
    return 0;
}

HttpResponse Router::body_too_large(const HttpRequest& head) const {
    if (rpc_ && head.path() == kRpcPath) return HttpResponse::bare(413);
    for (const auto& group : groups_) {
        if (group->routes(head.path())) return group->body_too_large(head);
    }
    if (fallback_) return fallback_->body_too_large(head);
    // No route takes the path, so the body is refused as the path would be.
    return HttpResponse::bare(404);
}

// Unlike body_too_large, a path nobody takes gets 400 here, not 404.
HttpResponse Router::body_unreadable(const HttpRequest& head, std::string_view reason) const {
    if (rpc_ && head.path() == kRpcPath) return HttpResponse::bare(400);
    for (const auto& group : groups_) {
        if (group->routes(head.path())) return group->body_unreadable(head, reason);
    }
    if (fallback_) return fallback_->body_unreadable(head, reason);
    return HttpResponse::bare(400);
}

net::awaitable<std::optional<HttpResponse>> Router::refuse_before_body(const HttpRequest& head) const {
    if (auto refused = refuse_head(head)) co_return refused;
    // The method is not judged yet: a POST to `/rpc` passes this point and gets its 405 from
    // route.
    if (rpc_ && head.path() == kRpcPath) co_return std::nullopt;
    for (const auto& group : groups_) {
        if (group->routes(head.path())) co_return co_await group->refuse_before_body(head);
    }
    if (fallback_) co_return co_await fallback_->refuse_before_body(head);
    co_return std::nullopt;
}

}  // namespace quorvale::agent::listener
