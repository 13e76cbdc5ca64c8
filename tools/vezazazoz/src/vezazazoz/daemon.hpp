// daemon.hpp: the stand-in engine daemon from start to exit: lease, token, listener, endpoint.
// Returns the process exit status; the lease is held until every link has been closed.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/environment.hpp"

namespace quorvale::vezazazoz {

class Engine;

// Ticks `engine` every `interval` of `clock` until `shutdown`, on a fixed cadence from the call:
// a slow tick does not push the later ones back, and one that overran a whole interval starts the
// cadence again from its end rather than ticking twice at once. Every report a transfer sends is
// thus one interval after its previous one.
boost::asio::awaitable<void> tick_until_stopped(Engine& engine, async::Clock& clock, std::chrono::milliseconds interval,
                                                async::ShutdownToken shutdown);

// Exit statuses: 0 after an orderly stop (signal or "system.shutdown"), 1 when the daemon could
// not start (lease held, files, port), 2 for unusable settings or scenario, or the scenario's own.
int run_daemon(const Environment& env);

}  // namespace quorvale::vezazazoz
