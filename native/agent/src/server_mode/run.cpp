// run.cpp: server mode's options, state, routes and run.
#include "server_mode/run.hpp"

#include <algorithm>
#include <cctype>

#include "async/task.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "logging/setup.hpp"
#include "listener/socket_address.hpp"
#include "ports/control_credential.hpp"
#include "server_mode/auth.hpp"
#include "server_mode/demo_file.hpp"
#include "server_mode/downloads.hpp"
#include "server_mode/log_target.hpp"
#include "server_mode/setup.hpp"
#include "server_mode/web_ui.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

namespace {

// Reads the server-mode settings from the environment and dispatches the HTTP requests of a
// headless run. Routes and Access share one ServerRouteState through shared pointers. Each hook of
// Routes matches the path afresh, so nothing about a request is kept in the object between calls.
// Protected routes go through admit on the head alone and again in handle, which then passes the
// request to its handler or, when no route matches, to the web UI.
std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

// QUORVALE_BIND that names no socket address: the value and the parser's reason.
class InvalidBind final : public ErrorBase {
public:
    explicit InvalidBind(std::string text) : text_(std::move(text)) {}
    std::string display() const override { return "QUORVALE_BIND is invalid: " + text_; }
    std::string debug() const override { return "InvalidBind(" + debug_quoted(text_) + ")"; }

private:
    std::string text_;
};

// Gives the listener its view of the shared state; nothing is cached here, so a change in the
// state shows at the next call.
class Access final : public listener::ServerModeAccess {
public:
    explicit Access(std::shared_ptr<ServerRouteState> state) : state_(std::move(state)) {}
    // Reads the cell at each call, so a replaced key is picked up; without a cell the result is an
    // empty string.
    std::string access_key() const override { return state_->token ? state_->token->read() : std::string(); }
    // Dereferenced without a check: the state must keep the limiter it creates by default.
    listener::AuthFailureLimiter& limiter() override { return *state_->limiter; }
    bool allow_local_platform() const override { return state_->allow_local_platform; }
    net::awaitable<std::optional<listener::LinkedDeviceMatch>> verify_link_credential(std::optional<std::string> bearer) override {
        auto linked = server_mode::verify_link_credential(*state_, std::move(bearer));
        co_return co_await std::move(linked);
    }

private:
    std::shared_ptr<ServerRouteState> state_;
};

constexpr std::string_view kSetupStatusPath = "/api/v1/setup/status";
constexpr std::string_view kSetupPath = "/api/v1/setup";
constexpr std::string_view kTorrentBlobsPath = "/api/web/blobs/torrents";
constexpr std::string_view kPluginBlobsPath = "/api/web/blobs/plugins";
constexpr std::string_view kTaskFilesPrefix = "/api/web/files/tasks/";
constexpr std::string_view kExportsPrefix = "/api/web/exports/";
constexpr std::string_view kLogExportPath = "/api/web/logs/export";

// The routes of the table, by path; the path parameter of the two parameterised ones.
enum class Route { none, setup_status, setup, torrent_blobs, plugin_blobs, task_file, export_file, log_export, demo };

// The parameter is a view into the path given to match_route, so that text must outlive this
// value.
struct Matched {
    Route route = Route::none;
    std::string_view parameter;  // still percent-encoded
};

// Exact paths are compared first, then the two prefixes. With the demo off, its path matches
// nothing and goes to the web UI like any unknown path.
Matched match_route(std::string_view path, bool demo) {
    if (path == kSetupStatusPath) return {Route::setup_status, {}};
    if (path == kSetupPath) return {Route::setup, {}};
    if (path == kTorrentBlobsPath) return {Route::torrent_blobs, {}};
    if (path == kPluginBlobsPath) return {Route::plugin_blobs, {}};
    if (path == kLogExportPath) return {Route::log_export, {}};
    if (demo && path == demo_file::kRoute) return {Route::demo, {}};
    // "/api/web/exports/42" yields the parameter "42"; "/api/web/exports/" and
    // "/api/web/exports/42/x" are no routes at all, so the web UI answers them.
    for (const auto& [prefix, route] : {std::pair{kTaskFilesPrefix, Route::task_file}, std::pair{kExportsPrefix, Route::export_file}}) {
        if (!path.starts_with(prefix)) continue;
        const std::string_view parameter = path.substr(prefix.size());
        // One non-empty segment, as a path parameter matches.
        if (parameter.empty() || parameter.find('/') != std::string_view::npos) return {};
        return {route, parameter};
    }
    return {};
}

// Decides both the accepted methods and the Allow header; a new POST route has to be added here or
// it will take GET and HEAD instead.
bool is_post_route(Route route) {
    return route == Route::setup || route == Route::torrent_blobs || route == Route::plugin_blobs;
}
// Both refuse_before_body and handle go by this list: a new route that needs the access key must
// be added here, as one left out is served without calling admit.
bool is_protected(Route route) {
    return route == Route::torrent_blobs || route == Route::plugin_blobs || route == Route::task_file ||
           route == Route::export_file || route == Route::log_export;
}
// A GET route answers HEAD too.
bool method_allowed(Route route, std::string_view method) {
    if (is_post_route(route)) return method == "POST";
    return method == "GET" || method == "HEAD";
}
// Takes the Allow value from the same test as method_allowed, so the two cannot drift apart.
listener::HttpResponse method_not_allowed(Route route) {
    auto refused = listener::HttpResponse::bare(405);
    refused.headers.add("allow", is_post_route(route) ? "POST" : "GET,HEAD");
    return refused;
}

// Holds the clock by reference and hands it to detached demo writers, so the clock must outlive
// this object and those writers too.
class Routes final : public listener::RouteGroup {
public:
    Routes(std::shared_ptr<ServerRouteState> state, async::Clock& clock) : state_(std::move(state)), clock_(clock) {}

    std::string_view name() const override { return "server mode"; }
    bool routes(std::string_view path) const override { return match_route(path, state_->demo).route != Route::none; }
    // Goes with handle, which sends every path without a route to the web UI.
    bool has_fallback() const override { return true; }

    std::size_t body_limit(const listener::HttpRequest& head) const override {
        const Route route = match_route(head.path(), state_->demo).route;
        // Checked before the method, so the setup route has its own limit for any method.
        if (route == Route::setup) return kSetupBodyLimit;
        // A wrong method is allowed no body; body_too_large answers the same case with 405 rather
        // than 413.
        if (!method_allowed(route, head.method)) return 0;
        if (route == Route::torrent_blobs || route == Route::plugin_blobs) return kBlobBodyLimit;
        return 0;
    }

    listener::HttpResponse body_too_large(const listener::HttpRequest& head) const override {
        const Route route = match_route(head.path(), state_->demo).route;
        // The order matters: the setup route has its own reply, then a wrong method is named as
        // such, and only a permitted method gets the plain 413.
        if (route == Route::setup) return setup_body_too_large();
        if (route != Route::none && !method_allowed(route, head.method)) return method_not_allowed(route);
        // The web UI refuses every other method whatever the body, so it says that.
        if (route == Route::none && head.method != "GET" && head.method != "HEAD") return web_ui_method_not_allowed();
        return listener::HttpResponse::bare(413);
    }

    listener::HttpResponse body_unreadable(const listener::HttpRequest& head, std::string_view reason) const override {
        const Route route = match_route(head.path(), state_->demo).route;
        if (route == Route::setup) return setup_body_unreadable(reason);
        // The blob routes answer every body they cannot take alike.
        if (route == Route::torrent_blobs || route == Route::plugin_blobs) return listener::HttpResponse::bare(413);
        return listener::HttpResponse::bare(400);
    }

    // A protected route authenticates on the head: a refused caller's body is never read.
    net::awaitable<std::optional<listener::HttpResponse>> refuse_before_body(const listener::HttpRequest& head) override {
        const Route route = match_route(head.path(), state_->demo).route;
        // Lets a wrong method through unauthenticated, so that handle can answer it with 405.
        if (!is_protected(route) || !method_allowed(route, head.method)) co_return std::nullopt;
        co_return co_await admit(head);
    }

    net::awaitable<listener::RouteOutcome> handle(listener::HttpRequest request) override {
        const Matched matched = match_route(request.path(), state_->demo);
        if (matched.route == Route::none) {
            // Moving parts out of the request is fine here, since an unmatched path has no
            // parameter viewing into it.
            co_return co_await web_ui(state_->webroot, std::move(request.method), std::move(request.target));
        }
        // Comes before admit, so a wrong method gets 405 with or without a key.
        if (!method_allowed(matched.route, request.method)) co_return method_not_allowed(matched.route);
        if (is_protected(matched.route)) {
            // Does not rely on refuse_before_body having run: the complete request is checked here
            // before its handler sees it.
            if (auto refused = co_await admit(request)) co_return std::move(*refused);
        }
        switch (matched.route) {
            case Route::setup_status: co_return co_await setup_status(*state_);
            case Route::setup: co_return co_await setup(*state_, request.headers, std::move(request.body));
            case Route::torrent_blobs:
                co_return co_await upload_blob(*state_, std::move(request.body), daemon_client::blob::BlobKind::Torrent);
            case Route::plugin_blobs:
                co_return co_await upload_blob(*state_, std::move(request.body), daemon_client::blob::BlobKind::Plugin);
            case Route::task_file:
            case Route::export_file: {
                // Decoding waits until the route is known, so match_route looks for slashes in the
                // raw text. Bytes that do not decode to UTF-8 end in a 400, before the daemon is
                // asked.
                auto parameter = percent_decode_utf8(matched.parameter);
                if (!parameter) co_return listener::HttpResponse::text(400, "Invalid URL: the path parameter is not UTF-8");
                if (matched.route == Route::task_file) co_return co_await task_file(*state_, std::move(*parameter));
                co_return co_await export_file(*state_, std::move(*parameter));
            }
            // client_gone lets the handler poll for a hang-up and end an export that nobody is
            // waiting for.
            case Route::log_export: co_return co_await log_export(*state_, request.client_gone);
            case Route::demo: co_return co_await demo(request);
            // Already answered above; the case only makes the switch cover the whole enum.
            case Route::none: break;
        }
        co_return listener::HttpResponse::bare(404);
    }

private:
    // The query is read before authentication: its refusal is the 400 of the query reader.
    net::awaitable<std::optional<listener::HttpResponse>> admit(const listener::HttpRequest& request) {
        auto query = read_token_query(request.target);
        // An unreadable query ends the request with the reader's own reply, before any credential
        // is looked at.
        if (!query.ok()) co_return std::move(query).error();
        // What a linked device may not reach is the one list /rpc reads too.
        const bool admits_linked_device = ports::control_credential_may_fetch(request.path());
        auto checked = authenticate(*state_, request.peer.ip, query.value(), request.headers, admits_linked_device);
        auto outcome = co_await std::move(checked);
        // The error of authenticate is itself the status to send.
        if (!outcome.ok()) co_return listener::HttpResponse::bare(outcome.error());
        // Nothing returned means admitted; a response means refused.
        co_return std::nullopt;
    }

    net::awaitable<listener::RouteOutcome> demo(const listener::HttpRequest& request) {
        std::optional<std::string_view> range;
        // Keeps a missing header apart from a present one. The view points into the request, which
        // handle keeps alive while it awaits this call.
        if (const std::string* header = request.headers.first("range")) range = *header;
        const demo_file::DemoRange chosen = demo_file::select_range(range);
        const demo_file::DemoHead head = demo_file::head_for(chosen);
        listener::HttpResponse response;
        response.status = head.status;
        for (const auto& [name, value] : head.headers) response.headers.add(name, value);
        // HEAD gets the same status and headers as GET, content-length included, but no channel or
        // writer is started.
        if (request.method == "HEAD") co_return response;
        // The body is made while it is sent: one chunk in the pipe, the next one after the
        // writer's pause, so a download stays observable and nothing holds the whole file.
        auto [pipe, body] = async::channel<std::vector<std::uint8_t>>(1);
        // The writer runs on after this call returns, so it gets the chosen range by value and
        // nothing that points into the request.
        auto writer = demo_file::write_body(std::move(pipe), chosen, clock_);
        const auto executor = co_await net::this_coro::executor;
        // Nobody joins the writer; it ends by itself after the last byte or when a send finds the
        // reader gone.
        async::spawn_detached(executor, std::move(writer));
        listener::StreamedResponse streamed{std::move(response), std::move(body)};
        co_return std::move(streamed);
    }

    std::shared_ptr<ServerRouteState> state_;
    async::Clock& clock_;
};

}  // namespace

// Quotes are stripped from each end separately, matched or not, so "True" in quotes, or with just
// one of them, counts as on. White space inside the quotes is not trimmed and makes the flag off,
// as does any word outside the four, such as "enabled" or "2".
bool env_flag(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    const std::string lowered = text::to_ascii_lower(text);
    return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// Removes at most one double pair and then one single pair, trimming after each. Double quotes
// around single ones both go; with single quotes outside, the inner double pair stays.
std::string strip_quotes(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2 && text.front() == '"') {
        // An opening double quote without its partner is taken as part of the value, and the
        // trimmed text comes back unchanged.
        if (text.back() != '"') return std::string(text);
        text = trim(text.substr(1, text.size() - 2));
    }
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = trim(text.substr(1, text.size() - 2));
    return std::string(text);
}

// Returns the reason for a refusal, or nothing when the key is accepted. Characters are judged
// before length, so a short key with a space in it is refused for the space.
std::optional<std::string> check_access_key(std::string_view key) {
    for (char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // The range leaves out the space (32) and DEL (127). The cast matters where char is
        // signed: bytes from 128 up would otherwise compare as negative.
        if (byte < 33 || byte > 126) return "access key must not contain spaces or non-ASCII characters";
    }
    // Each byte is known to be ASCII by now, so size() counts characters; 8 and 128 are both
    // accepted.
    if (key.size() < 8) return "access key must be at least 8 characters";
    if (key.size() > 128) return "access key must be at most 128 characters";
    const bool letter = std::any_of(key.begin(), key.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    const bool digit = std::any_of(key.begin(), key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    if (!letter || !digit) return "access key must contain both letters and digits";
    return std::nullopt;
}

// Only a bad QUORVALE_BIND makes this fail; other values that cannot be used are dropped and the
// run goes on. The quit token is left as constructed, for the caller to set.
Result<ServerModeOptions, Error> read_options(const Environment& env) {
    const auto read = [&env](std::string_view name) -> std::optional<std::string> {
        auto value = env.get(name);
        // A value that is not valid UTF-8 counts as unset, so even QUORVALE_BIND then falls back
        // to its default.
        if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
        return value;
    };
    ServerModeOptions options;
    std::string bind = read("QUORVALE_BIND").value_or("");
    // A view into bind, which therefore has to stay alive until the address is parsed. A blank
    // value counts as unset.
    std::string_view bind_text = trim(bind);
    if (bind_text.empty()) bind_text = kDefaultBind;
    auto listen = listener::parse_socket_address(bind_text);
    if (!listen) {
        return Err(Error(InvalidBind(std::string(bind_text) + ": invalid socket address syntax")));
    }
    options.listen = *listen;

    if (auto token = read("QUORVALE_TOKEN")) {
        const std::string key(trim(*token));
        if (!key.empty()) {
            // A refused key leaves access_key empty and does not stop the start; the log gets the
            // reason, not the key.
            if (auto refused = check_access_key(key)) {
                kLog.warn("QUORVALE_TOKEN does not meet the access key policy; ignored", {{"reason", *refused}});
            } else {
                options.access_key = key;
            }
        }
    }
    options.force_token = env_flag(read("QUORVALE_TOKEN_FORCE").value_or(""));
    // Taken as it stands, without trimming or removing quotes, so white space in the path is kept.
    if (auto webroot = read("QUORVALE_WEBROOT"); webroot && !webroot->empty()) options.webroot = *webroot;
    if (auto lang = read("QUORVALE_LANG")) {
        std::string value = strip_quotes(*lang);
        // Keeps what comes before the first "_" or "-": "zh_CN.UTF-8" becomes "zh" and "en-US"
        // becomes "en". Without either, find_first_of gives npos and the whole value stays.
        value = text::to_ascii_lower(value.substr(0, value.find_first_of("_-")));
        if (value == "en" || value == "zh") {
            options.api_text = value;
        } else if (!trim(*lang).empty()) {
            // Reached only for a value with some text in it; a blank one is passed over in
            // silence.
            kLog.warn("QUORVALE_LANG is not recognized (supported: en, zh); ignored", {{"value", debug_quoted(*lang)}});
        }
    }
    // An operator's URL wins over QUORVALE_DEMO. A value that is empty once its quotes are gone
    // does not count, and the flag decides instead.
    if (auto demo_url = read("QUORVALE_DEMO_URL"); demo_url && !strip_quotes(*demo_url).empty()) {
        options.demo = DemoChoice::external;
        options.demo_url = strip_quotes(*demo_url);
    } else if (env_flag(read("QUORVALE_DEMO").value_or(""))) {
        options.demo = DemoChoice::builtin;
    }
    if (auto hosts = read("QUORVALE_ALLOWED_HOSTS")) {
        std::string_view rest = *hosts;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            // Blank entries are skipped: "nas, ,box" gives "nas" and "box". Without a comma,
            // substr takes all that is left.
            const std::string_view name = trim(rest.substr(0, comma));
            // Clearing the rest after the last name is what ends the loop; npos + 1 would wrap to
            // 0 and read the same name forever.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (!name.empty()) options.allowed_hosts.emplace_back(name);
        }
    }
    options.allow_local_platform = env_flag(read("QUORVALE_ALLOW_LOCAL_PLATFORM").value_or(""));
    // Warned about at each start with the flag on, since it widens what clients can do on this
    // machine.
    if (options.allow_local_platform) {
        kLog.warn("QUORVALE_ALLOW_LOCAL_PLATFORM is on: every authenticated client may open downloaded files on this host");
    }
    return options;
}

std::string builtin_demo_url(const listener::SocketAddress& listener) {
    listener::SocketAddress reachable = listener;
    if (reachable.ip.is_unspecified()) reachable.ip = reachable.ip.loopback_of_family();
    return "http://" + reachable.to_string() + std::string(demo_file::kRoute);
}

// Has to be given the same state as make_routes, so that both see one key and one failure limiter.
std::shared_ptr<listener::ServerModeAccess> make_access(std::shared_ptr<ServerRouteState> state) {
    return std::make_shared<Access>(std::move(state));
}

// The clock is kept by reference and not owned: it must live as long as the returned group and any
// download still running.
std::shared_ptr<listener::RouteGroup> make_routes(std::shared_ptr<ServerRouteState> state, async::Clock& clock) {
    return std::make_shared<Routes>(std::move(state), clock);
}


}  // namespace quorvale::agent::server_mode
