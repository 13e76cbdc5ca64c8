// lifecycle.cpp: the full quit, its fallback over a direct link and the wait for the daemon lease.
// Every path ends by cancelling the root token, so a quit always ends the agent.
#include "lifecycle/lifecycle.hpp"

#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "daemon_client/lease.hpp"
#include "protocol/codec.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvale::agent::lifecycle {

namespace {

namespace net = boost::asio;
constexpr log::Logger kLog("quorvale_agent::lifecycle");

}  // namespace

void request_full_quit(const std::shared_ptr<LifecycleContext>& context) {
    if (context->requested.exchange(true)) return;
    // Detached: the quit ends by cancelling the root token, which nothing needs to await.
    async::spawn_detached(context->executor, full_quit(context));
}

net::awaitable<Result<void, protocol::RpcErrorData>> call_shutdown(daemon_client::EngineClient& engine) {
    std::string method = "system.shutdown";
    auto reply = co_await engine.call(std::move(method), std::nullopt);
    if (!reply.ok()) co_return Err(std::move(reply).error());
    co_return Result<void, protocol::RpcErrorData>{};
}

net::awaitable<void> full_quit(std::shared_ptr<LifecycleContext> context) {
    kLog.info("full quit requested: stopping quorvaled before quorvale-agent");
    if (context->supervision) context->supervision->set_quitting();

    auto answer = co_await async::with_timeout(*context->clock, kShutdownCallLimit, call_shutdown(*context->engine));
    if (!answer) {
        kLog.warn("vezazazoz shutdown request timed out");
        co_await fallback_shutdown(*context);
    } else if (!answer->ok()) {
        kLog.warn("vezazazoz did not accept shutdown", {{"code", protocol::enum_debug_name(answer->error().code)}});
        co_await fallback_shutdown(*context);
    } else {
        co_await wait_for_lease_release(*context->clock, kLeaseWait, context->engine_data_dir);
    }
    context->shutdown.cancel();
}

net::awaitable<void> fallback_shutdown(LifecycleContext& context) {
    if (!context.published) co_return;
    auto published = co_await context.published->find_published();
    std::string error;
    if (!published) {
        error = published.error();
    } else if (!published->has_value()) {
        error = std::string(kNoDaemonText);
    } else {
        auto requested = co_await context.published->request_shutdown(**published);
        if (requested) {
            co_await wait_for_lease_release(*context.clock, kLeaseWait, context.engine_data_dir);
            co_return;
        }
        error = requested.error();
    }
    kLog.warn("fallback quorvaled shutdown was not accepted", {{"error", error}});
}

net::awaitable<void> wait_for_lease_release(async::Clock& clock, async::Clock::duration limit,
                                            const std::filesystem::path& engine_data_dir) {
    const auto lock_path = engine_data_dir / kLeaseFile;
    const auto deadline = clock.now() + limit;
    for (;;) {
        if (daemon_client::probe_daemon_lease(lock_path)) co_return;
        if (clock.now() >= deadline) {
            kLog.warn("vezazazoz still holds its lease", {{"path", lock_path.string()}});
            co_return;
        }
        co_await clock.sleep_for(kLeaseProbeInterval);
    }
}

net::awaitable<void> quit_on_shutdown_task(async::ShutdownToken quit, async::ShutdownToken root,
                                           std::shared_ptr<LifecycleContext> context) {
    // One wait on both tokens: the loser of a race would end by unwinding an exception. The answer
    // is named before it is tested: g++ 12 builds a co_await inside a condition into a resume that traps.
    const std::size_t first = co_await async::wait_any(quit.cancelled_source(), root.cancelled_source());
    if (first == 0) request_full_quit(context);
}

}  // namespace quorvale::agent::lifecycle
