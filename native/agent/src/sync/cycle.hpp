// cycle.hpp: one sync cycle (pull, merge, seed, patch the daemon, push in batches, record), the
// routines its callers run around it, and the one writer of synced daemon settings.
// Callers run resume(), then run_cycle(), then on_cycle_error() when the cycle failed.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sync/context.hpp"
#include "sync/errors.hpp"
#include "sync/merge.hpp"

namespace quorvale::agent::sync {

// Items in one push request at most.
inline constexpr std::size_t kPushBatchLimit = 128;

net::awaitable<Result<void, SyncError>> run_cycle(const SyncContext& context, std::uint64_t generation);
net::awaitable<void> resume(const SyncContext& context, std::uint64_t generation);
net::awaitable<void> on_cycle_error(const SyncError& error, const SyncContext& context, std::uint64_t generation);
net::awaitable<Result<void, SyncError>> persist_state(const SyncContext& context);
// The agent-scope write of a plain preference: stored (or removed), revision up, persisted, then
// published; not persisted, nothing is published and the in-memory change stays. Gives the
// preferences' new revision.
net::awaitable<Result<std::uint64_t, SyncError>> store_preference(const SyncContext& context, std::string key, json::value value,
                                                         bool remove);

// Sends the patch with the revision the hub holds; one retry after a conflict, with the
// conflict's revision or the hub's fresher one.
net::awaitable<Result<void, SyncError>> push_daemon_config(const SyncContext& context, DaemonValues patch,
                                                           std::uint64_t generation);

// Whether `revision` continues a chain ending at `last` (the same revision or the next one).
bool continues_chain(std::uint64_t last, std::uint64_t revision);

// Milliseconds since the Unix epoch of the context's wall clock (0 before the epoch).
std::int64_t now_unix_ms(const SyncContext& context);

}  // namespace quorvale::agent::sync
