// plugin_revocation.cpp: the revocation check task.
// The revocation list is not fetched by this build; the task only lives until the shutdown.
#include "services/plugin_revocation.hpp"

namespace quorvale::agent::services::plugin_revocation {

namespace {
boost::asio::awaitable<void> run(daemon_client::DaemonClient daemon, async::ShutdownToken shutdown) {
    (void)daemon;
    co_await shutdown.cancelled();
}
}  // namespace

void spawn(const async::Executor& executor, daemon_client::DaemonClient daemon, async::ShutdownToken shutdown) {
    (void)async::spawn(executor, run(std::move(daemon), std::move(shutdown)));
}

}  // namespace quorvale::agent::services::plugin_revocation
