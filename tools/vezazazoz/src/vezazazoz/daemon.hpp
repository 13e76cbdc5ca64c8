// daemon.hpp: the stand-in engine daemon from start to exit: lease, token, listener, endpoint.
// Returns the process exit status; the lease is held until every link has been closed.
#pragma once

#include "base/environment.hpp"

namespace quorvale::vezazazoz {

// Exit statuses: 0 after an orderly stop (signal or "system.shutdown"), 1 when the daemon could
// not start (lease held, files, port), 2 for unusable settings or scenario, or the scenario's own.
int run_daemon(const Environment& env);

}  // namespace quorvale::vezazazoz
