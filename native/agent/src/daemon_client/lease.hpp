// lease.hpp: whether a daemon holds its lease, the lock file a running daemon keeps locked.
// Asked before the default URL is dialled and while the full quit waits for the daemon to end.
#pragma once

#include <filesystem>

namespace quorvale::agent::daemon_client {

// True when no process holds the daemon's lease file (a missing file included); a file that
// cannot be opened counts as held. Blocking, but only for the open and the lock attempt.
bool probe_daemon_lease(const std::filesystem::path& lock_file);

}  // namespace quorvale::agent::daemon_client
