// run.cpp: server mode's options, state, routes and run.
#include "server_mode/run.hpp"

#include <algorithm>
#include <cctype>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/start_listener.hpp"
#include "runtime/start_prepare.hpp"
#include "server_mode/demo_file.hpp"
#include "startup_failure/startup_failure.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

namespace {

constexpr log::Logger kLog("quorvale_agent::server_mode");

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

class Access final : public gateway::ServerModeAccess {
public:
    explicit Access(std::shared_ptr<ServerModeState> state) : state_(std::move(state)) {}
    std::string access_key() const override { return state_->token ? state_->token->read() : std::string(); }
    gateway::AuthFailureLimiter& limiter() override { return limiter_; }
    bool allow_local_platform() const override { return state_->allow_local_platform; }
    net::awaitable<std::optional<gateway::LinkedDeviceMatch>> verify_link_credential(std::optional<std::string>) override {
        co_return std::nullopt;
    }

private:
    std::shared_ptr<ServerModeState> state_;
    gateway::AuthFailureLimiter limiter_;
};

class Routes final : public gateway::RouteGroup {
public:
    Routes(std::shared_ptr<ServerModeState> state, bool builtin_demo, async::Clock& clock)
        : state_(std::move(state)), demo_(builtin_demo), clock_(clock) {}

    std::string_view name() const override { return "server mode"; }
    bool routes(std::string_view path) const override { return demo_ && path == demo_file::kRoute; }

    net::awaitable<gateway::RouteOutcome> handle(gateway::HttpRequest request) override {
        if (request.method != "GET" && request.method != "HEAD") {
            auto refused = gateway::HttpResponse::bare(405);
            refused.headers.add("allow", "GET, HEAD");
            co_return refused;
        }
        std::optional<std::string_view> range;
        if (const std::string* header = request.headers.first("range")) range = *header;
        const demo_file::DemoRange chosen = demo_file::select_range(range);
        const demo_file::DemoHead head = demo_file::head_for(chosen);
        gateway::HttpResponse response;
        response.status = head.status;
        for (const auto& [name, value] : head.headers) response.headers.add(name, value);
        if (request.method == "HEAD") co_return response;
        // The body is made while it is sent: one chunk in the pipe, the next one after the
        // writer's pause, so a download stays observable and nothing holds the whole file.
        auto [pipe, body] = async::channel<std::vector<std::uint8_t>>(1);
        auto writer = demo_file::write_body(std::move(pipe), chosen, clock_);
        const auto executor = co_await net::this_coro::executor;
        (void)async::spawn(executor, std::move(writer));
        gateway::StreamedResponse streamed{std::move(response), std::move(body)};
        co_return std::move(streamed);
    }

private:
    std::shared_ptr<ServerModeState> state_;
    bool demo_;
    async::Clock& clock_;
};

net::awaitable<void> signal_task(async::ShutdownToken quit, async::ShutdownToken root) {
    co_await runtime::wait_for_shutdown_signal();
    kLog.info("shutdown signal received: stopping quorvaled and quorvale-agent");
    quit.cancel();
    co_await runtime::wait_for_shutdown_signal();
    kLog.warn("second shutdown signal received: forcing exit");
    root.cancel();
}

net::awaitable<Result<void, Error>> serve(ServerModeOptions options) {
    async::ShutdownToken root;
    auto executor = co_await net::this_coro::executor;
    (void)async::spawn(executor, signal_task(options.quit, root));
    const runtime::RuntimeLaunch launch{.tray_unavailable = runtime::TrayUnavailableReason::notBuilt};
    // The optional is made before the await: g++ 12 copies temporaries living inside a co_await
    // expression bytewise into the coroutine frame.
    std::optional<ServerModeOptions> server(std::move(options));
    auto running = startup_failure::run_recorded(std::move(server), launch, root);
    co_return co_await std::move(running);
}

}  // namespace

bool env_flag(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

std::string strip_quotes(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2 && text.front() == '"') {
        if (text.back() != '"') return std::string(text);
        text = trim(text.substr(1, text.size() - 2));
    }
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = trim(text.substr(1, text.size() - 2));
    return std::string(text);
}

std::optional<std::string> check_access_key(std::string_view key) {
    for (char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return "access key must not contain spaces or non-ASCII characters";
    }
    if (key.size() < 8) return "access key must be at least 8 characters";
    if (key.size() > 128) return "access key must be at most 128 characters";
    const bool letter = std::any_of(key.begin(), key.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    const bool digit = std::any_of(key.begin(), key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    if (!letter || !digit) return "access key must contain both letters and digits";
    return std::nullopt;
}

Result<ServerModeOptions, Error> read_options(const Environment& env) {
    const auto read = [&env](std::string_view name) -> std::optional<std::string> {
        auto value = env.get(name);
        if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
        return value;
    };
    ServerModeOptions options;
    std::string bind = read("QUORVALE_BIND").value_or("");
    std::string_view bind_text = trim(bind);
    if (bind_text.empty()) bind_text = kDefaultBind;
    auto listen = runtime::parse_socket_address(bind_text);
    if (!listen) {
        return Err(Error(InvalidBind(std::string(bind_text) + ": invalid socket address syntax")));
    }
    options.listen = *listen;

    if (auto token = read("QUORVALE_TOKEN")) {
        const std::string key(trim(*token));
        if (!key.empty()) {
            if (auto refused = check_access_key(key)) {
                kLog.warn("QUORVALE_TOKEN does not meet the access key policy; ignored", {{"reason", *refused}});
            } else {
                options.access_key = key;
            }
        }
    }
    options.force_token = env_flag(read("QUORVALE_TOKEN_FORCE").value_or(""));
    if (auto webroot = read("QUORVALE_WEBROOT"); webroot && !webroot->empty()) options.webroot = *webroot;
    if (auto lang = read("QUORVALE_LANG")) {
        std::string value = strip_quotes(*lang);
        value = value.substr(0, value.find_first_of("_-"));
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (value == "en" || value == "zh") {
            options.api_text = value;
        } else if (!trim(*lang).empty()) {
            kLog.warn("QUORVALE_LANG is not recognized (supported: en, zh); ignored", {{"value", *lang}});
        }
    }
    if (auto demo_url = read("QUORVALE_DEMO_URL"); demo_url && !strip_quotes(*demo_url).empty()) {
        options.demo = DemoChoice::external;
        options.demo_url = strip_quotes(*demo_url);
    } else if (env_flag(read("QUORVALE_DEMO").value_or(""))) {
        options.demo = DemoChoice::builtin;
    }
    options.allow_local_platform = env_flag(read("QUORVALE_ALLOW_LOCAL_PLATFORM").value_or(""));
    if (options.allow_local_platform) {
        kLog.warn("QUORVALE_ALLOW_LOCAL_PLATFORM is on: every authenticated client may open downloaded files on this host");
    }
    return options;
}

std::string builtin_demo_url(const gateway::SocketAddress& listener) {
    gateway::SocketAddress reachable = listener;
    if (reachable.ip.is_unspecified()) reachable.ip = reachable.ip.loopback_of_family();
    return "http://" + reachable.to_string() + std::string(demo_file::kRoute);
}

std::shared_ptr<gateway::ServerModeAccess> make_access(std::shared_ptr<ServerModeState> state) {
    return std::make_shared<Access>(std::move(state));
}

std::shared_ptr<gateway::RouteGroup> make_routes(std::shared_ptr<ServerModeState> state, bool builtin_demo,
                                                 async::Clock& clock) {
    return std::make_shared<Routes>(std::move(state), builtin_demo, clock);
}

Result<void, Error> run() {
    const Environment& env = process_environment();
    auto filter = log::Filter::parse_lenient(env.get(logging::kFilterVariable).value_or("info"));
    for (const auto& skipped : filter.skipped) {
        std::fprintf(stderr, "skipped log directive %s: %s\n", skipped.directive.c_str(), skipped.reason.c_str());
    }
    if (auto installed = log::install_default(log::stderr_sink(), std::move(filter.filter)); !installed.ok()) {
        kLog.warn("server tracing subscriber was not installed", {{"error", installed.error()}});
        std::fprintf(stderr, "server tracing subscriber was not installed: %s\n", installed.error().display().c_str());
    }

    auto options = read_options(env);
    if (!options.ok()) return Err(std::move(options).error());
    auto runtime = async::Runtime::create();
    if (!runtime.ok()) return Err(std::move(runtime).error());
    auto joined = (*runtime)->block_on(serve(std::move(options).value()));
    (*runtime)->shutdown();
    if (joined.ok()) return std::move(joined).value();
    return Err(Error::message("quorvale-agent server runtime panicked: " + joined.error().display()));
}

}  // namespace quorvale::agent::server_mode
