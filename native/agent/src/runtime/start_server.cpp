// start_server.cpp: the headless server start: its options, its own runtime, the recorded start
// with the quit token, and two-stage signals. Logged under server mode's target.
#include "runtime/start_server.hpp"

#include <cstdio>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log.hpp"
#include "logging/setup.hpp"
#include "runtime/run.hpp"
#include "runtime/runtime.hpp"
#include "server_mode/log_target.hpp"
#include "server_mode/run.hpp"
#include "startup_failure/startup_failure.hpp"

namespace quorvale::agent::runtime {

namespace {

namespace net = boost::asio;

net::awaitable<void> signal_task(std::shared_ptr<ShutdownSignalSource> signals, async::ShutdownToken quit,
                                 async::ShutdownToken root) {
    co_await signals->next();
    server_mode::kLog.info("shutdown signal received: stopping quorvaled and quorvale-agent");
    quit.cancel();
    co_await signals->next();
    server_mode::kLog.warn("second shutdown signal received: forcing exit");
    root.cancel();
}

net::awaitable<Result<void, Error>> serve(server_mode::ServerModeOptions options) {
    async::ShutdownToken root;
    auto executor = co_await net::this_coro::executor;
    // Listening starts here and lasts for both stages: a second signal is never lost between them.
    auto signals = ShutdownSignalSource::listen(executor);
    (void)async::spawn(executor, signal_task(std::move(signals), options.quit, root));
    const lifecycle::RuntimeLaunch launch{.tray_unavailable = lifecycle::TrayUnavailableReason::notBuilt};
    // The optional is made before the await: g++ 12 copies temporaries living inside a co_await
    // expression bytewise into the coroutine frame.
    std::optional<server_mode::ServerModeOptions> server(std::move(options));
    auto running = startup_failure::run_recorded(std::move(server), launch, root, &run);
    co_return co_await std::move(running);
}

}  // namespace

Result<void, Error> run_server() {
    const Environment& env = process_environment();
    auto filter = log::Filter::parse_lenient(env.get(logging::kFilterVariable).value_or("info"));
    for (const auto& skipped : filter.skipped) {
        std::fprintf(stderr, "skipped log directive %s: %s\n", skipped.directive.c_str(), skipped.reason.c_str());
    }
    if (auto installed = log::install_default(log::stderr_sink(), std::move(filter.filter)); !installed.ok()) {
        server_mode::kLog.warn("server tracing subscriber was not installed", {{"error", installed.error()}});
        std::fprintf(stderr, "server tracing subscriber was not installed: %s\n", installed.error().display().c_str());
    }

    auto options = server_mode::read_options(env);
    if (!options.ok()) return Err(std::move(options).error());
    auto runtime = async::Runtime::create();
    if (!runtime.ok()) return Err(std::move(runtime).error());
    auto joined = (*runtime)->block_on(serve(std::move(options).value()));
    (*runtime)->shutdown();
    if (joined.ok()) return std::move(joined).value();
    return Err(Error::message("quorvale-agent server runtime panicked: " + joined.error().display()));
}

}  // namespace quorvale::agent::runtime
