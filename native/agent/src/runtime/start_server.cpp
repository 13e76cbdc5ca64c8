// start_server.cpp: the headless server start: its options, its own runtime, the recorded start
// with the quit token, and two-stage signals. Logged under server mode's target.
#include "runtime/start_server.hpp"

#include <cstdio>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log.hpp"
#include "diagnostics/bundle.hpp"
#include "logging/setup.hpp"
#include "runtime/log_target.hpp"
#include "runtime/run.hpp"
#include "runtime/runtime.hpp"
#include "server_mode/log_target.hpp"
#include "server_mode/downloads.hpp"
#include "server_mode/route_state.hpp"
#include "server_mode/run.hpp"
#include "state/paths.hpp"
#include "web_assets/embedded.hpp"
#include "startup_failure/startup_failure.hpp"

namespace quorvale::agent::runtime {

namespace {

namespace net = boost::asio;

// Starts the agent as a server under a runtime of its own. `run_server` sets up logging, reads the
// options and blocks on `serve`, which starts `signal_task` on the side and then awaits the
// recorded run. Two tokens join them: the first signal cancels `options.quit`, the second cancels
// `root`, which the recorded run was also given. `start_server_routes` fills one shared route
// state, after clearing stale exports, and builds the access check, the routes and the key failure
// gate over it.
net::awaitable<void> signal_task(std::shared_ptr<ShutdownSignalSource> signals, async::ShutdownToken quit,
                                 async::ShutdownToken root) {
    co_await signals->next();
    server_mode::kLog.info("shutdown signal received: stopping quorvaled and quorvale-agent");
    quit.cancel();
    // Awaits the same source again, so the task outlives the first stage; `root` is cancelled only
    // by a further signal.
    co_await signals->next();
    server_mode::kLog.warn("second shutdown signal received: forcing exit");
    root.cancel();
}

net::awaitable<Result<void, Error>> serve(server_mode::ServerModeOptions options) {
    async::ShutdownToken root;
    auto executor = co_await net::this_coro::executor;
    // Listening starts here and lasts for both stages: a second signal is never lost between them.
    auto signals = ShutdownSignalSource::listen(executor);
    // Copies `options.quit` into the task, so this has to come before `options` is moved from
    // below.
    async::spawn_detached(executor, signal_task(std::move(signals), options.quit, root));
    const program::RuntimeLaunch launch{.tray_unavailable = program::TrayUnavailableReason::notBuilt};
    // The optional is made before the await: g++ 12 copies temporaries living inside a co_await
    // expression bytewise into the coroutine frame.
    std::optional<server_mode::ServerModeOptions> server(std::move(options));
    // The call is made here and awaited on the next line, so `launch` and the pending run are
    // named locals of this coroutine and last until the run ends.
    auto running = startup_failure::run_recorded(std::move(server), launch, root, &run);
    co_return co_await std::move(running);
}

}  // namespace

// Logging trouble is reported and the start goes on; unreadable options or a runtime that cannot
// be created end it with that error.
Result<void, Error> run_server() {
    const Environment& env = process_environment();
    auto filter = log::Filter::parse_lenient(logging::server_filter_directives(env));
    // The log is installed only after this loop, so skipped directives are printed straight to
    // stderr.
    for (const auto& skipped : filter.skipped) {
        std::fprintf(stderr, "skipped log directive %s: %s\n", skipped.directive.c_str(), skipped.reason.c_str());
    }
    if (auto installed = log::install_default(log::stderr_sink(), std::move(filter.filter)); !installed.ok()) {
        server_mode::kLog.warn("server tracing subscriber was not installed", {{"error", installed.error()}});
        // Repeats the warning on stderr because the log that would show it is the one that failed
        // to install.
        std::fprintf(stderr, "server tracing subscriber was not installed: %s\n", installed.error().display().c_str());
    }

    auto options = server_mode::read_options(env);
    if (!options.ok()) return Err(std::move(options).error());
    auto runtime = async::Runtime::create();
    if (!runtime.ok()) return Err(std::move(runtime).error());
    // Holds this thread until `serve` ends. The result has two layers: the outer one fails when
    // the coroutine itself broke down, the inner one is the run's own result. The runtime is shut
    // down before either is looked at, so both outcomes pass through it.
    auto joined = (*runtime)->block_on(serve(std::move(options).value()));
    (*runtime)->shutdown();
    if (joined.ok()) return std::move(joined).value();
    return Err(Error::message("quorvale-agent server runtime panicked: " + joined.error().display()));
}

// `start` is moved into this coroutine, but `start.options` is a reference: the caller has to keep
// the options alive until the await on this call finishes.
boost::asio::awaitable<ServerRoutes> start_server_routes(ServerRoutesStart start) {
    const server_mode::ServerModeOptions& options = start.options;
    // A configured web root wins over embedded assets; the warning appears only when there is
    // neither.
    if (options.webroot) {
        kLog.info("serving Web UI from QUORVALE_WEBROOT", {{"webroot", options.webroot->string()}});
    } else if (!web_assets::embedded()) {
        kLog.warn("Web UI is not embedded in this build (build it with `cd web && bun run build` and rebuild the "
                  "server, or set QUORVALE_WEBROOT); frontend requests answer 503");
    }
    // Scratch archives of a process that ended mid-export hold log contents: none may stay.
    auto sweep = [agent_dir = start.agent_dir] { server_mode::sweep_stale_log_exports(agent_dir); };
    // Awaited before the routes exist, so the sweep cannot meet an export that these routes began.
    co_await async::run_blocking(std::move(sweep));
    auto state = std::make_shared<server_mode::ServerRouteState>();
    state->webroot = options.webroot;
    state->token = std::move(start.token);
    state->store = std::move(start.store);
    state->hub = std::move(start.hub);
    state->readiness = std::move(start.readiness);
    state->daemon_http = std::move(start.daemon_http);
    state->data_dir = start.agent_dir;
    // The lambda shares ownership of the diagnostics service. Its captures live in the function
    // object and not in the coroutine frame, so the state has to outlive a running export.
    state->export_logs = [diagnostics = start.diagnostics](std::filesystem::path target)
        -> boost::asio::awaitable<Result<void, std::string>> {
        if (!diagnostics) co_return Err(std::string("the support bundle is not available"));
        auto exporting = diagnostics->export_logs(protocol::LogExportParams{.target_path = target.string()});
        auto exported = co_await std::move(exporting);
        if (!exported.ok()) co_return Err(exported.error().display());
        co_return Result<void, std::string>{};
    };
    state->settle_export = [](const std::filesystem::path& target) { diagnostics::wait_for_writes_to(target); };
    // Every choice other than `off` counts as demo here; which one was chosen is not kept in the
    // state.
    state->demo = options.demo != server_mode::DemoChoice::off;
    state->allow_local_platform = options.allow_local_platform;
    state->link = std::move(start.link);
    // All three share one state. The gate takes the same limiter, so wrong keys on either side add
    // to one count. Nothing above sets `limiter` or `clock`: the state has to bring both itself.
    co_return ServerRoutes{.access = server_mode::make_access(state),
                           .routes = server_mode::make_routes(state),
                           .key_failures = listener::key_failure_gate(state->limiter, *state->clock)};
}

}  // namespace quorvale::agent::runtime
