// router.cpp: the route table, its registration, the layers and the method dispatch.
#include "server/router.hpp"

#include <unordered_map>

#include "jsonrpc_ws/session.hpp"
#include "mcp/endpoint.hpp"
#include "server/auth.hpp"
#include "server/handlers.hpp"
#include "server/link_manage_routes.hpp"
#include "server/link_peer_routes.hpp"
#include "server/reply.hpp"
#include "server/resources.hpp"

namespace quorvale::api {

namespace {

using G = EndpointGroup;

// The handler of a resource route entry.
template <const api_server::ResourceRoute& Route>
constexpr RouteHandler routed = &api_server::resource<Route>;
// A resource route's method, taking a body when the route reads one.
template <const api_server::ResourceRoute& Route>
RouteMethod routed_method(std::string_view method) {
    // Copying takes_body from the route is what lets body_limit() tell methods of one row apart:
    // on `/api/v1/tasks` GET has a limit of 0 and POST the row's 4 MiB.
    return RouteMethod{.method = method, .handler = routed<Route>, .takes_body = Route.takes_body};
}

// Rows whose handlers belong to later subsystems carry none until those register them.
std::vector<RouteRow> build_table() {
    // Leaves body_limit at its default, so management rows share the 4 MiB router-wide limit.
    const auto api_row = [](int number, std::string_view path, std::vector<RouteMethod> methods) {
        return RouteRow{.number = number, .path = path, .group = G::api, .methods = std::move(methods)};
    };
    // Group none takes these rows out of the endpoint switches. Registration reads the group from
    // the row, but the gate derives it from the path, so a path added here must also be added to
    // the list in group_of(), or the gate treats it as a management path.
    const auto peer_row = [](int number, std::string_view path, std::size_t limit, RouteHandler handler = nullptr) {
        return RouteRow{.number = number, .path = path, .group = G::none, .methods = {{"POST", handler}}, .body_limit = limit};
    };
    // Rows are found by path, not by number. Order matters just among patterns with a parameter,
    // where the first match wins; paths without one are looked up before them.
    return {
        {.number = 1, .path = "/ping", .group = G::none, .methods = {{"GET", &api_server::ping, false}}},
        {.number = 2, .path = "/download", .group = G::takeover, .methods = {{"POST", &api_server::download}}},
        {.number = 3, .path = "/download/batch", .group = G::takeover, .methods = {{"POST", &api_server::download_batch}}},
        {.number = 4, .path = "/jsonrpc", .group = G::jsonrpc, .methods = {{"POST", &api_server::jsonrpc_post}, {"GET", &api_server::jsonrpc_websocket, false}}},
        {.number = 5, .path = "/mcp", .group = G::mcp, .methods = {{"POST", &mcp::handle}}},
        peer_row(6, "/api/v1/link/pair/hello", kPairingBodyLimit, &api_server::link_pair_hello),
        peer_row(7, "/api/v1/link/pair/reveal", kPairingBodyLimit, &api_server::link_pair_reveal),
        peer_row(8, "/api/v1/link/pair/confirm", kPairingBodyLimit, &api_server::link_pair_confirm),
        peer_row(9, "/api/v1/link/tasks", kSealedBodyLimit, &api_server::link_tasks),
        peer_row(10, "/api/v1/link/info", kSealedBodyLimit, &api_server::link_info),
        peer_row(11, "/api/v1/link/unpair", kSealedBodyLimit, &api_server::link_unpair),
        api_row(12, "/api/v1/info", {routed_method<api_server::service_info>("GET")}),
        api_row(13, "/api/v1/tasks", {routed_method<api_server::list_tasks>("GET"), routed_method<api_server::create_task>("POST")}),
        api_row(14, "/api/v1/tasks/pause", {routed_method<api_server::pause_all_tasks>("PUT")}),
        api_row(15, "/api/v1/tasks/continue", {routed_method<api_server::resume_all_tasks>("PUT")}),
        api_row(16, "/api/v1/tasks/{id}", {routed_method<api_server::get_task>("GET"), routed_method<api_server::delete_task>("DELETE")}),
        api_row(17, "/api/v1/tasks/{id}/pause", {routed_method<api_server::pause_task>("PUT")}),
        api_row(18, "/api/v1/tasks/{id}/continue", {routed_method<api_server::resume_task>("PUT")}),
        api_row(19, "/api/v1/tasks/{id}/rename", {routed_method<api_server::rename_task>("POST")}),
        api_row(20, "/api/v1/tasks/{id}/url", {routed_method<api_server::change_task_url>("PUT")}),
        api_row(21, "/api/v1/queues", {routed_method<api_server::list_queues>("GET")}),
        api_row(22, "/api/v1/site-auth", {routed_method<api_server::list_site_auth>("GET"), routed_method<api_server::save_site_auth>("PUT")}),
        api_row(23, "/api/v1/site-auth/{site}", {routed_method<api_server::get_site_auth>("GET"), routed_method<api_server::delete_site_auth>("DELETE")}),
        api_row(24, "/api/v1/resolve/preview", {routed_method<api_server::resolve_preview>("POST")}),
        api_row(25, "/api/v1/groups", {routed_method<api_server::list_groups>("GET"), routed_method<api_server::create_group>("POST")}),
        api_row(26, "/api/v1/groups/{id}", {routed_method<api_server::delete_group>("DELETE")}),
        api_row(27, "/api/v1/groups/{id}/pause", {routed_method<api_server::pause_group>("PUT")}),
        api_row(28, "/api/v1/groups/{id}/continue", {routed_method<api_server::resume_group>("PUT")}),
        api_row(29, "/api/v1/rss", {routed_method<api_server::list_rss_sources>("GET"), routed_method<api_server::create_rss_source>("POST")}),
        api_row(30, "/api/v1/rss/{id}", {routed_method<api_server::update_rss_source>("PUT"), routed_method<api_server::delete_rss_source>("DELETE")}),
        api_row(31, "/api/v1/rss/{id}/refresh", {routed_method<api_server::refresh_rss_source>("POST")}),
        api_row(32, "/api/v1/rss/{id}/items", {routed_method<api_server::list_rss_items>("GET")}),
        api_row(33, "/api/v1/rss/{id}/items/action", {routed_method<api_server::act_on_rss_item>("POST")}),
        api_row(34, "/api/v1/rss/validate", {routed_method<api_server::validate_rss_feed>("POST")}),
        api_row(35, "/api/v1/plugins", {routed_method<api_server::list_plugins>("GET")}),
        api_row(36, "/api/v1/plugins/install", {routed_method<api_server::install_plugin>("POST")}),
        api_row(37, "/api/v1/plugins/install-dev", {routed_method<api_server::install_dev_plugin>("POST")}),
        api_row(38, "/api/v1/plugins/{identity}/enabled", {routed_method<api_server::set_plugin_enabled>("PUT")}),
        api_row(39, "/api/v1/plugins/{identity}/settings", {routed_method<api_server::update_plugin_settings>("PUT")}),
        api_row(40, "/api/v1/plugins/{identity}/auth", {routed_method<api_server::plugin_auth>("POST")}),
        api_row(41, "/api/v1/plugins/{identity}", {routed_method<api_server::uninstall_plugin>("DELETE")}),
        api_row(42, "/api/v1/tasks/{id}/ignore-plugin-retry", {routed_method<api_server::ignore_plugin_retry>("POST")}),
        api_row(43, "/api/v1/market", {routed_method<api_server::list_market>("GET")}),
        api_row(44, "/api/v1/market/install", {routed_method<api_server::install_market_plugin>("POST")}),
        api_row(45, "/api/v1/link/code", {routed_method<api_server::create_link_code>("POST"), routed_method<api_server::clear_link_code>("DELETE")}),
        api_row(46, "/api/v1/link/discovery", {routed_method<api_server::set_link_discovery>("POST")}),
        api_row(47, "/api/v1/link/discovered", {routed_method<api_server::list_discovered_peers>("GET")}),
        api_row(48, "/api/v1/link/probe", {routed_method<api_server::probe_link_peer>("POST")}),
        api_row(49, "/api/v1/link/pair/begin", {routed_method<api_server::begin_link_pairing>("POST")}),
        api_row(50, "/api/v1/link/pair/finish", {routed_method<api_server::finish_link_pairing>("POST")}),
        api_row(51, "/api/v1/link/pair/approve", {routed_method<api_server::approve_link_pairing>("POST")}),
        api_row(52, "/api/v1/link/devices", {routed_method<api_server::list_linked_devices>("GET")}),
        api_row(53, "/api/v1/link/devices/{fingerprint}", {routed_method<api_server::remove_linked_device>("DELETE")}),
        api_row(54, "/api/v1/link/devices/{fingerprint}/tasks", {routed_method<api_server::send_task_to_linked_device>("POST")}),
    };
}

// Matches `path` against a row pattern segment by segment; the one `{…}` segment's text goes to `param`.
bool pattern_matches(std::string_view pattern, std::string_view path, std::string& param) {
    // Each pass removes one slash and one segment from both sides. Pattern
    // `/api/v1/rss/{id}/items` against `/api/v1/rss/7/items` compares api, v1 and rss, captures
    // "7", then compares items.
    while (!pattern.empty() || !path.empty()) {
        // Catches different lengths as well as a missing slash: `/ping/` against `/ping` has a
        // lone slash left when the pattern is used up, and so does not match.
        if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        // The last segment has no slash after it; find() then gives npos, which min() turns into
        // the remaining length.
        const auto pattern_end = std::min(pattern.find('/'), pattern.size());
        const auto path_end = std::min(path.find('/'), path.size());
        const std::string_view want = pattern.substr(0, pattern_end);
        const std::string_view got = path.substr(0, path_end);
        if (want.starts_with('{') && want.ends_with('}')) {
            // An empty segment is no parameter, so `/api/v1/tasks/` does not become a task with an
            // empty id.
            if (got.empty()) return false;
            // Written before the later segments are compared, so param can be set although the
            // match then fails. The caller must read it after a true result and not otherwise.
            param = std::string(got);
        } else if (want != got) {
            return false;
        }
        pattern.remove_prefix(pattern_end);
        path.remove_prefix(path_end);
    }
    return true;
}

// Sent for OPTIONS whatever the path is; the 405 answer in guarded() lists the methods of the
// actual route instead.
constexpr std::string_view kAllowedMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kUnknownEndpoint = "unknown endpoint";
constexpr std::string_view kLinkPathPrefix = "/api/v1/link/";
constexpr std::string_view kSetupRequired = "setup required: set the access key first";
constexpr std::string_view kForbiddenHost = "Forbidden host";
constexpr std::string_view kForbiddenOrigin = "Forbidden origin";
constexpr std::string_view kBodyUnbuffered = "Failed to buffer the request body: ";
constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// Group none has no switch and counts as on, which keeps `/ping` and the peer routes outside the
// settings.
bool group_on(const EndpointToggles& switches, EndpointGroup group) {
    switch (group) {
        case G::takeover: return switches.takeover;
        case G::jsonrpc: return switches.jsonrpc;
        case G::api: return switches.api;
        case G::mcp: return switches.mcp;
        case G::none: break;
    }
    return true;
}

// Rebuilds the list instead of appending, because browsers reject a response that carries this
// header more than once. A value set by a handler, in any letter case, is replaced by the single
// wildcard.
void set_allow_origin(http::HeaderList& headers) {
    http::HeaderList marked;
    for (const auto& entry : headers.entries()) {
        if (!http::iequals_ascii(entry.name, "access-control-allow-origin")) marked.add(entry.name, entry.value);
    }
    marked.add("access-control-allow-origin", "*");
    headers = std::move(marked);
}

// A registered route: its row's pattern and the methods whose handlers are in.
struct RegisteredRoute {
    // Not owned: points into the router's table_, which must outlive this entry.
    const RouteRow* row;
    std::vector<RouteMethod> methods;
};

// Holds a chain of pointers: exact_ points into routes_, and routes_ into table_. A copy would
// still point into the router it came from, so the object is built in place by router_over() and
// handed around by shared pointer. The listener can ask for a body limit from the head alone, and
// handle() then takes the request through the layers.
class ApiRouter final : public http::RouteGroup {
public:
    // Which routes exist is settled once, here. Reads state_ and table_, not the parameters, since
    // those have been moved from by the time the body runs.
    ApiRouter(LocalApiState state, std::vector<RouteRow> table) : state_(std::move(state)), table_(std::move(table)) {
        for (const auto& row : table_) {
            if (!api_server::registered(*state_.config, row)) continue;
            RegisteredRoute route{.row = &row, .methods = {}};
            for (const auto& method : row.methods) {
                if (method.handler != nullptr) route.methods.push_back(method);
            }
            // A row with no handler at all is left out, so its path is treated as unknown and not
            // answered 405.
            if (!route.methods.empty()) routes_.push_back(std::move(route));
        }
        // A pattern without a parameter matches only its own text, so those are found by it.
        for (const auto& route : routes_) {
            // Runs in a second loop because routes_ may reallocate while it grows, which would
            // leave earlier pointers dangling. If two rows had the same path, emplace() would keep
            // the first.
            if (route.row->path.find('{') == std::string_view::npos) exact_.emplace(route.row->path, &route);
        }
    }

    std::string_view name() const override { return "management API"; }

    // Every path under the link's prefix is this group's, also one that only resembles a peer
    // route: it meets the gate like any management path instead of another group's fallback.
    bool routes(std::string_view path) const override {
        return find(path, nullptr) != nullptr || path.starts_with(kLinkPathPrefix);
    }

    // Decided before the body is read. POST to `/api/v1/link/pair/hello` allows 16384 bytes, GET
    // on a management path 0. HEAD is not in any row, so it also gets 0 although guarded() serves
    // it as GET.
    std::size_t body_limit(const http::HttpRequest& head) const override {
        const RegisteredRoute* route = find(head.path(), nullptr);
        if (route == nullptr) return 0;
        for (const auto& method : route->methods) {
            if (method.method == head.method) return method.takes_body ? route->row->body_limit : 0;
        }
        // A method the path does not have is answered 405 without its body.
        return 0;
    }

    http::HttpResponse body_too_large(const http::HttpRequest& head) const override {
        // A path only the prefix claims takes no body: it is answered as the unknown path it is.
        if (find(head.path(), nullptr) == nullptr) {
            // The gate is asked here too, so an unknown link path gets the same answer with or
            // without a body: the gate's message while the api group is off, a bare 404 while it
            // is on.
            if (auto refused = api_server::endpoint_gate(state_, head)) return std::move(*refused);
            return http::HttpResponse::bare(404);
        }
        auto refused = http::HttpResponse::text(413, std::string(kBodyTooLarge));
        return refused;
    }

    http::HttpResponse body_unreadable(const http::HttpRequest& head, std::string_view reason) const override {
        // Without a route the cause of the failure does not matter; body_too_large() gives the
        // unknown-path answer and does not reach its 413.
        if (find(head.path(), nullptr) == nullptr) return body_too_large(head);
        return http::HttpResponse::text(400, std::string(kBodyUnbuffered) + std::string(reason));
    }

    // The order of steps is part of the behaviour. The gate comes first, so a group that is off
    // also refuses OPTIONS; preflight comes next, before the host guard and the route lookup. What
    // guarded() returns, refusals included, passes through the CORS marking, while a gate refusal
    // leaves before it.
    net::awaitable<http::RouteOutcome> handle(http::HttpRequest request) override {
        LocalApiState state = state_;
        if (auto refused = api_server::endpoint_gate(state, request)) co_return std::move(*refused);
        // Read once per request, so that preflight, the origin check and the marking agree even if
        // the setting changes while a handler is suspended.
        const bool cors = state.config->switches().cors;
        if (request.method == "OPTIONS") co_return api_server::cors_preflight(cors, request);
        http::RouteOutcome outcome = co_await guarded(std::move(state), std::move(request), cors);
        if (cors) {
            // The outcome is a variant: a full response and a streamed one keep their headers in
            // different places, and another kind of outcome is passed on unmarked.
            if (auto* response = std::get_if<http::HttpResponse>(&outcome)) set_allow_origin(response->headers);
            if (auto* streamed = std::get_if<http::StreamedResponse>(&outcome)) set_allow_origin(streamed->head.headers);
        }
        co_return outcome;
    }

private:
    // A route whose pattern matches without a parameter wins over one that takes the segment
    // as its parameter: `/api/v1/rss/validate` is never the source "validate".
    const RegisteredRoute* find(std::string_view path, std::string* param) const {
        if (const auto exact = exact_.find(path); exact != exact_.end()) return exact->second;
        // Matching writes to a local because a failed pattern may leave text behind; the caller's
        // param changes on success alone.
        std::string captured;
        for (const auto& route : routes_) {
            // Patterns without a parameter were already ruled out by the lookup above.
            if (route.row->path.find('{') == std::string_view::npos) continue;
            if (!pattern_matches(route.row->path, path, captured)) continue;
            if (param != nullptr) *param = std::move(captured);
            return &route;
        }
        return nullptr;
    }

    // Runs the host guard before the route lookup, so a request with a forbidden Host learns
    // nothing about which paths exist.
    net::awaitable<http::RouteOutcome> guarded(LocalApiState state, http::HttpRequest request, bool cors) const {
        if (auto refused = api_server::host_guard(state, request, cors)) co_return std::move(*refused);
        std::string param;
        const RegisteredRoute* route = find(request.path(), &param);
        // Reached by paths that routes() claims for their link prefix although no row matches
        // them.
        if (route == nullptr) co_return http::HttpResponse::bare(404);
        // A GET route answers HEAD too; the listener leaves the body out.
        const std::string_view wanted = request.method == "HEAD" ? std::string_view("GET") : request.method;
        for (const auto& method : route->methods) {
            // wanted may be a view into request.method, so it must not be read once the request is
            // moved below; the co_return in this branch ensures that. The handler cannot be null,
            // as the constructor dropped such methods.
            if (method.method == wanted) {
                // Named values throughout: g++ 12 destroys a temporary handed by value to a coroutine twice.
                RouteRequest routed{.request = std::move(request), .path_param = std::move(param)};
                co_return co_await method.handler(std::move(state), std::move(routed));
            }
        }
        // Built from the registered methods in row order: for `/api/v1/tasks` the result is
        // "GET,HEAD,POST".
        std::string allow;
        for (const auto& method : route->methods) {
            if (!allow.empty()) allow += ',';
            allow += method.method;
            if (method.method == "GET") allow += ",HEAD";
        }
        auto refused = http::HttpResponse::bare(405);
        refused.headers.add("allow", std::move(allow));
        co_return refused;
    }

    LocalApiState state_;
    // Never changed after construction: the registered routes point into it.
    const std::vector<RouteRow> table_;
    // Kept in table order, which decides between two parameter patterns that both match.
    std::vector<RegisteredRoute> routes_;
    // The routes without a parameter by their path, pointing into `routes_`, which never changes.
    std::unordered_map<std::string_view, const RegisteredRoute*> exact_;
};

}  // namespace

// Built on the first call, and by one thread even if several arrive together. Callers share the
// one table; router() copies it into each router.
const std::vector<RouteRow>& route_table() {
    static const std::vector<RouteRow> table = build_table();
    return table;
}

}  // namespace quorvale::api

namespace quorvale::api::api_server {

// Works on the path alone, without the table, so the gate can also judge paths that have no row.
EndpointGroup group_of(std::string_view path) noexcept {
    if (path == "/mcp") return G::mcp;
    if (path == "/jsonrpc") return G::jsonrpc;
    if (path == "/download" || path == "/download/batch") return G::takeover;
    if (path.starts_with("/api/v1")) {
        // Compared whole, not by prefix: `/api/v1/link/info` is a peer path, but
        // `/api/v1/link/info/x` stays in the api group and is subject to its switch.
        for (std::string_view peer : {"/api/v1/link/info", "/api/v1/link/tasks", "/api/v1/link/unpair",
                                      "/api/v1/link/pair/hello", "/api/v1/link/pair/reveal", "/api/v1/link/pair/confirm"}) {
            if (path == peer) return G::none;
        }
        return G::api;
    }
    return G::none;
}

// Returning nothing lets the request continue. The token is tested here for being set, not
// compared with what the client sent.
std::optional<http::HttpResponse> endpoint_gate(const LocalApiState& state, const http::HttpRequest& request) {
    const EndpointGroup group = group_of(request.path());
    if (group == G::none) return std::nullopt;
    const LocalApiConfig& config = *state.config;
    // The switch is read on each request, so turning a group off takes effect without building a
    // new router.
    if (!group_on(config.switches(), group)) return api_json::message_response(404, false, kUnknownEndpoint);
    if (group == G::takeover || group == G::jsonrpc) {
        // Without a token these groups would take downloads and calls from anyone who reaches the
        // listener: in server mode until the access key is set, and from other machines while
        // LAN access is on; loopback clients of a loopback-only listener stay served.
        const bool from_outside = !config.loopback_only && !request.peer.ip.is_loopback();
        // With an empty token and setup_gate on, a loopback client is refused too. With setup_gate
        // off, the refusal needs both a listener open to other machines and a peer that is not
        // loopback. Once a token is set neither case applies.
        if ((config.setup_gate || from_outside) && config.token_snapshot()->empty()) {
            return api_json::message_response(403, false, kSetupRequired);
        }
    }
    return std::nullopt;
}

// With cors off the answer is still 204, but it lacks the headers a browser needs, so the browser
// does not go on with the cross-origin call.
http::HttpResponse cors_preflight(bool cors, const http::HttpRequest& request) {
    auto answer = http::HttpResponse::bare(204);
    answer.headers.add("allow", std::string(kAllowedMethods));
    if (cors) {
        answer.headers.add("access-control-allow-origin", "*");
        answer.headers.add("access-control-allow-methods", std::string(kAllowedMethods));
        const std::string* asked = request.headers.first("access-control-request-headers");
        // Echoes the names the browser asked for. The fallback wildcard would not be enough for
        // Authorization, which browsers want named explicitly.
        answer.headers.add("access-control-allow-headers", asked != nullptr ? *asked : std::string("*"));
        // In seconds: a browser may reuse this answer for up to ten minutes.
        answer.headers.add("access-control-max-age", "600");
        answer.headers.add("access-control-allow-private-network", "true");
    }
    return answer;
}

// Strips the port before comparing: `localhost:8080` gives localhost, and `[::1]:8080` gives ::1,
// taken from between the brackets. An IPv6 address has to come in brackets, as a Host value writes
// it, because otherwise its last colon is taken for the port separator.
bool loopback_host(std::string_view value) noexcept {
    std::string_view name = value;
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        // Without a closing bracket the whole value is kept, which then equals none of the
        // accepted names.
        name = close == std::string_view::npos ? value : value.substr(1, close - 1);
    } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        name = value.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "::1" || http::iequals_ascii(name, "localhost");
}

// Extension origins pass before the host is looked at, so they are accepted even when the request
// has no usable Host.
bool origin_allowed(std::string_view origin, const std::optional<std::string>& host) noexcept {
    for (std::string_view scheme : {"chrome-extension://", "moz-extension://", "safari-web-extension://"}) {
        if (origin.starts_with(scheme)) return true;
    }
    if (!host) return false;
    const auto separator = origin.find("://");
    // Tested before the addition below, which would wrap around on npos. The origin "null", which
    // browsers send for opaque origins, ends here.
    if (separator == std::string_view::npos) return false;
    return http::iequals_ascii(origin.substr(separator + 3), *host);
}

// The cors argument switches off just the Origin comparison; the duplicate check and the Host
// check apply either way.
std::optional<http::HttpResponse> host_guard(const LocalApiState& state, const http::HttpRequest& request, bool cors) {
    // With two of either, a check here could read one value while a browser or proxy meant the other.
    std::size_t hosts = 0;
    std::size_t origins = 0;
    for (const auto& entry : request.headers.entries()) {
        if (http::iequals_ascii(entry.name, "host")) ++hosts;
        else if (http::iequals_ascii(entry.name, "origin")) ++origins;
    }
    if (hosts > 1) return api_json::message_response(403, false, kForbiddenHost);
    if (origins > 1) return api_json::message_response(403, false, kForbiddenOrigin);
    std::optional<std::string> host;
    if (auto value = usable_header(request.headers, "host")) host = std::string(*value);
    // A web page whose DNS name was rebound to the loopback address still sends its own name as
    // Host, and is turned away here. A missing or unusable Host is refused as well. When the
    // listener is not loopback-only, this check does not apply.
    if (state.config->loopback_only && (!host || !loopback_host(*host))) {
        return api_json::message_response(403, false, kForbiddenHost);
    }
    const std::string_view path = request.path();
    // These are the paths of the takeover and jsonrpc groups; a path added to either in group_of()
    // needs adding here to get the Origin check.
    const bool origin_checked = path == "/download" || path == "/download/batch" || path == "/jsonrpc";
    if (origin_checked && !cors) {
        // A request without an Origin passes, as clients other than browsers usually send none.
        // The count above leaves at most one, so first() returns the sole value.
        if (const std::string* origin = request.headers.first("origin")) {
            if (!usable_header_text(*origin) || !origin_allowed(*origin, host)) {
                return api_json::message_response(403, false, kForbiddenOrigin);
            }
        }
    }
    return std::nullopt;
}

// Tests the settings alone; the ApiRouter constructor is what drops methods without a handler.
bool registered(const LocalApiConfig& config, const RouteRow& row) {
    // With toggles present every row is registered and endpoint_gate() decides per request.
    // Without them the fixed flags below decide once, and a group that is off has no routes until
    // a new router is built.
    if (config.toggles) return true;
    switch (row.group) {
        case G::takeover: return config.takeover_enabled;
        case G::jsonrpc: return config.jsonrpc_enabled;
        case G::api: return config.api_enabled;
        case G::mcp: return config.mcp_enabled;
        case G::none: break;
    }
    return true;
}

std::shared_ptr<http::RouteGroup> router(std::shared_ptr<LocalApiHost> host, LocalApiConfig config) {
    return router_over(std::move(host), std::move(config), route_table());
}

// The settings become const and shared, so the router and the running handlers read one object.
// The rows hold their paths and method names as views: the text behind a custom table has to
// outlive the router, as string literals do.
std::shared_ptr<http::RouteGroup> router_over(std::shared_ptr<LocalApiHost> host, LocalApiConfig config,
                                              std::vector<RouteRow> table) {
    LocalApiState state{.host = std::move(host), .config = std::make_shared<const LocalApiConfig>(std::move(config))};
    return std::make_shared<ApiRouter>(std::move(state), std::move(table));
}

}  // namespace quorvale::api::api_server
