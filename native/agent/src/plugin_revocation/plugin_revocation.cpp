// plugin_revocation.cpp: the plugin check task.
// Cancellation is observed only while waiting, so a pass that has begun completes its calls.
#include "plugin_revocation/plugin_revocation.hpp"

#include <algorithm>

#include "async/wait_any.hpp"
#include "base/log.hpp"

namespace quorvale::agent::plugin_revocation {

namespace {

using protocol::RpcErrorCode;

// Alternates waits and passes in one coroutine: `run` waits, lets `check_once` make up to two
// daemon calls, and waits again until the shutdown comes or the daemon reports the list as
// unsupported. Other failures are logged at debug level and leave the next pass to try again.
constexpr log::Logger kRevocationLog("quorvale_agent::plugin_revocation");

// True when the wait ran out, false when the shutdown came first.
boost::asio::awaitable<bool> wait_or_shutdown(async::Clock& clock, std::chrono::seconds wait,
                                              async::ShutdownToken& shutdown) {
    // A token cancelled beforehand ends the task without starting a wait.
    if (shutdown.is_cancelled()) co_return false;
    const auto deadline = clock.now() + wait;
    const bool slept = co_await async::wait_any_until(clock, deadline, shutdown.cancelled_source()) == 1;
    // The token is read again because the shutdown may arrive as the deadline passes; without this
    // another pass would start.
    co_return slept && !shutdown.is_cancelled();
}

// `checked` also covers passes that failed; only `unsupported` ends the loop.
enum class PassEnd { checked, unsupported };

boost::asio::awaitable<PassEnd> check_once(daemon_client::EngineClient& daemon) {
    auto listed = co_await daemon.call("daemon.plugin.list", std::nullopt);
    if (!listed) {
        if (listed.error().code == RpcErrorCode::unsupported) co_return PassEnd::unsupported;
        kRevocationLog.debug("plugin revocation check: list failed", {{"code", protocol::wire_name(listed.error().code)}});
        co_return PassEnd::checked;
    }
    auto plugins = protocol::PluginDto::vec_from_value(*listed);
    if (!plugins) {
        kRevocationLog.debug("plugin revocation check: list failed",
                             {{"code", protocol::wire_name(RpcErrorCode::internal)}, {"error", plugins.error().display()}});
        co_return PassEnd::checked;
    }
    // An empty list gives false, so the market is not asked for when no plugins are installed.
    const bool any_ordinary = std::any_of(plugins->begin(), plugins->end(),
                                          [](const protocol::PluginDto& plugin) { return !is_developer_mode(plugin); });
    if (!any_ordinary) co_return PassEnd::checked;
    auto market = co_await daemon.call("daemon.plugin.marketList", std::nullopt);
    // Only the error is looked at: the call is made for its effect in the daemon, and the reply is
    // dropped.
    if (!market) {
        kRevocationLog.debug("plugin revocation check: market list failed",
                             {{"code", protocol::wire_name(market.error().code)}});
    }
    co_return PassEnd::checked;
}

}  // namespace

bool is_developer_mode(const protocol::PluginDto& plugin) {
    return plugin.dev_mode;
}

boost::asio::awaitable<void> run(std::shared_ptr<daemon_client::EngineClient> daemon, async::Clock& clock,
                                 async::ShutdownToken shutdown) {
    bool waited = co_await wait_or_shutdown(clock, kFirstWait, shutdown);
    while (waited) {
        const PassEnd pass = co_await check_once(*daemon);
        if (pass == PassEnd::unsupported) co_return;
        // The deadline is computed after the pass ends, so a pass lasting 5 seconds starts the
        // next one 86,405 seconds after its own start.
        waited = co_await wait_or_shutdown(clock, kWaitBetweenPasses, shutdown);
    }
}

async::JoinHandle<void> spawn(const async::Executor& executor, std::shared_ptr<daemon_client::EngineClient> daemon,
                              async::ShutdownToken shutdown) {
    return async::spawn(executor, run(std::move(daemon), async::system_clock(), std::move(shutdown)));
}

}  // namespace quorvale::agent::plugin_revocation
