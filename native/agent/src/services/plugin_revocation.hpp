// plugin_revocation.hpp: the periodic check that disables revoked plugins.
// Spawned once by the start and never joined: it ends with the shutdown token.
#pragma once

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "daemon_client/client.hpp"

namespace quorvale::agent::services::plugin_revocation {

void spawn(const async::Executor& executor, daemon_client::DaemonClient daemon, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::services::plugin_revocation
