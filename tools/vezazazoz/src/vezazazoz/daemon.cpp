// daemon.cpp: the stand-in engine daemon from start to exit.
// The endpoint is published only once the token exists and the port is bound, and it is withdrawn
// before the lease is released, so the agent never dials a daemon that is not there.
#include "vezazazoz/daemon.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_token.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "vezazazoz/engine.hpp"
#include "vezazazoz/files.hpp"
#include "vezazazoz/scenario.hpp"
#include "vezazazoz/server.hpp"
#include "vezazazoz/settings.hpp"

namespace quorvale::vezazazoz {

namespace {

using namespace net::experimental::awaitable_operators;

constexpr log::Logger kLog("vezazazoz::daemon");
// Ends on whichever comes first, a signal or a shutdown begun elsewhere, so it does not outlast
// the daemon waiting for a signal. as_tuple delivers an error of the wait as a value instead of an
// exception.
net::awaitable<void> stop_on_signal(async::ShutdownToken shutdown) {
    net::signal_set signals(co_await net::this_coro::executor, SIGINT, SIGTERM);
    auto outcome = co_await (signals.async_wait(net::as_tuple(net::use_awaitable)) || shutdown.cancelled());
    // Index 0 is the signal branch. With index 1 the token is already cancelled and nothing is
    // left to do.
    if (outcome.index() == 0) {
        kLog.info("stopping on a signal");
        shutdown.cancel();
    }
}

// The server's life sets the length of this coroutine. The ticker and the signal watcher are
// spawned first because serve() is awaited to its end before the next line runs.
net::awaitable<void> serve_until_stopped(Server& server, Engine& engine, async::Clock& clock,
                                         std::chrono::milliseconds tick_interval, async::ShutdownToken shutdown) {
    auto executor = co_await net::this_coro::executor;
    auto ticker = async::spawn(executor, tick_until_stopped(engine, clock, tick_interval, shutdown));
    auto signals = async::spawn(executor, stop_on_signal(shutdown));
    co_await server.serve();
    // serve() may also end without the token being cancelled, so both helpers are aborted
    // explicitly. The ticker refers to the engine, which lives in run_daemon()'s frame.
    ticker.abort();
    signals.abort();
}

}  // namespace

net::awaitable<void> tick_until_stopped(Engine& engine, async::Clock& clock, std::chrono::milliseconds interval,
                                        async::ShutdownToken shutdown) {
    auto next = clock.now();
    for (;;) {
        // Counted from the last slot, not from the present. With 100 ms and a slot at 100, a tick
        // ending at 130 leaves the next at 200. One ending at 210 has passed 200, so the cadence
        // restarts there and the next tick comes at 310.
        next += interval;
        // Result 0 means the shutdown source woke the wait, and the loop ends without a last tick.
        // Any other result is the deadline.
        const std::size_t woken = co_await async::wait_any_until(clock, next, shutdown.cancelled_source());
        if (woken == 0) co_return;
        engine.tick();
        // Catching up on a missed slot would send two ticks' reports back to back.
        if (clock.now() >= next + interval) next = clock.now();
    }
}

int run_daemon(const Environment& env) {
    auto settings = DaemonSettings::from_environment(env);
    if (!settings) {
        kLog.error("vezazazoz cannot start", {{"error", settings.error().display()}});
        return 2;
    }
    // Engine keeps a reference to this object and consumes its switches as they fire, so it is
    // declared before the engine and must outlive it. Without a scenario file the defaults apply.
    Scenario scenario;
    if (settings->scenario_file) {
        auto loaded = load_scenario(*settings->scenario_file);
        if (!loaded) {
            kLog.error("vezazazoz cannot start", {{"error", format_error_chain(loaded.error())}});
            return 2;
        }
        scenario = std::move(loaded).value();
    }
    // Decided before the lease, so such a run leaves lease, token and endpoint files untouched.
    if (scenario.exit_at_once) {
        kLog.warn("exiting at once as the scenario asks", {{"status", *scenario.exit_at_once}});
        return *scenario.exit_at_once;
    }

    // Taken before the token and endpoint files are handled, so a second daemon on the same data
    // directory stops here without disturbing the files of the first.
    auto lease = DaemonLease::acquire(settings->data_dir, settings->lock_file);
    if (!lease) {
        kLog.error("vezazazoz cannot start", {{"error", format_error_chain(lease.error())}});
        return 1;
    }
    auto token = load_or_create_token(settings->token_file);
    if (!token) {
        kLog.error("vezazazoz cannot start", {{"error", format_error_chain(token.error())}});
        return 1;
    }
    auto runtime = async::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    if (!runtime) {
        kLog.error("vezazazoz cannot start", {{"error", format_error_chain(runtime.error())}});
        return 1;
    }

    async::Clock& clock = async::system_clock();
    async::ShutdownToken shutdown;
    Engine engine(clock, scenario, EngineOptions{.data_dir = settings->data_dir,
                                                       .save_dir = settings->data_dir / "downloads",
                                                       .demo_url = settings->demo_url});
    if (!scenario.http_credential.empty()) engine.accept_http_credential(scenario.http_credential);
    auto server = Server::bind((*runtime)->executor(), settings->bind,
                               Server::Dependencies{engine, scenario, std::move(token).value(), clock, shutdown});
    if (!server) {
        kLog.error("vezazazoz cannot start", {{"error", format_error_chain(server.error())}});
        return 1;
    }
    // Uses the port the server reports after binding, not the one in the settings.
    const std::string url = settings->bind.rpc_url((*server)->port());
    if (auto published = publish_endpoint(settings->endpoint_file, url); !published) {
        kLog.error("vezazazoz cannot start", {{"error", format_error_chain(published.error())}});
        return 1;
    }
    kLog.info("vezazazoz listening", {{"url", url}, {"data_dir", settings->data_dir.string()}});

    // Blocks this thread until serving ends. A failure is only logged, so the steps below still
    // run, and it turns the exit status into 1.
    auto served = (*runtime)->block_on(serve_until_stopped(**server, engine, clock, scenario.tick_interval, shutdown));
    if (!served) kLog.error("vezazazoz stopped abnormally", {{"error", served.error().display()}});

    // The order is deliberate: the endpoint goes first, then the runtime is shut down before the
    // server running on its executor is destroyed, and the lease is released last.
    withdraw_endpoint(settings->endpoint_file, url);
    (*runtime)->shutdown();
    server.value().reset();
    lease->release();
    kLog.info("vezazazoz stopped");
    return served ? 0 : 1;
}

}  // namespace quorvale::vezazazoz
