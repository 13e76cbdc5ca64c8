// first_load.hpp: the first load of the daemon's task and queue tables, which ends the opening of a
// link: every page with id 5, one in flight at a time, each under its own deadline; the rows go
// into the link's snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "base/result.hpp"
#include "daemon_client/handshake.hpp"

namespace quorvale::agent::daemon_client {

// Loads the tables the snapshot announces (none when it announces neither); the event frames that
// arrive meanwhile join the link's early events.
net::awaitable<Result<void, DaemonConnectError>> load_first_tables(async::Clock& clock, DaemonLink& link);

}  // namespace quorvale::agent::daemon_client
