// cycle.cpp: the sync cycle and the routines around it.
// The state lock is taken per step and never held across the network, the daemon or a persist;
// every step checks that the session (and the sync account) is still the cycle's own, so an answer
// that arrives after a sign-out is never merged into another account's data.
#include "sync/cycle.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "cloud/errors.hpp"
#include "protocol/agent_event.hpp"
#include "sync/catalog.hpp"
#include "sync/log_target.hpp"
#include "sync/wire.hpp"

namespace quorvale::agent::sync {

namespace {


// Runs one sync cycle under the process-wide sync_lock: pull since the stored revision, merge,
// seed, patch the daemon, push in batches, then record the result. The state lock and the hub lock
// are both taken for short steps, and where both are needed the state lock comes first. The
// generation is checked again after each wait on the network or the daemon before state is
// touched. The stored revision moves forward after the daemon patch and the pushes went through,
// so a cycle that stops early pulls the same range again.
DaemonValues daemon_values(const SyncContext& context) {
    auto guard = context.hub.lock();
    return guard.tables().daemon().config.values;
}

std::uint64_t daemon_revision(const SyncContext& context) {
    auto guard = context.hub.lock();
    return guard.tables().daemon().config.revision;
}

// A state with no account at all counts as a different account, so a cycle does not write into
// signed-out state.
bool same_account(const state::AgentState& state, const std::string& account) {
    return state.account_uid && *state.account_uid == account;
}

// The state lock for this session and account, or the error that ends the cycle.
net::awaitable<Result<state::AgentStateLock, SyncError>> lock_for(const SyncContext& context, std::uint64_t generation,
                                                                  const std::string& account) {
    // The value check_session gives on success is the held state lock itself. Returning it hands
    // the lock to the caller, while the error returns drop it together with `checked`.
    auto checked = co_await context.client.check_session(generation);
    if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
    if (!same_account(*checked.value(), account)) co_return Err(SyncError::account_changed());
    co_return std::move(checked).value();
}

// Clears the dirty flag of every pushed entry still holding what was pushed, and moves its
// version to the answered revision, so the next edit of the key is based on what the server has.
void settle_pushed(state::AgentState& state, const std::map<std::string, state::PersistedSyncEntry>& batch,
                   std::uint64_t revision) {
    // Compares with the pushed copy because the state was unlocked during the request. If "a" at
    // version 5 was pushed and the user changed it to "b" meanwhile, the values differ, so the
    // entry stays dirty and keeps its version for a later push. An unchanged entry answered with
    // revision 41 becomes clean at version 41.
    for (const auto& [key, pushed] : batch) {
        auto found = state.sync_entries.find(key);
        // An entry that vanished while the request ran is not created again.
        if (found == state.sync_entries.end()) continue;
        auto& entry = found->second;
        if (!same_json(entry.value, pushed.value) || entry.deleted != pushed.deleted || entry.version != pushed.version) {
            continue;
        }
        entry.dirty = false;
        entry.version = revision;
    }
}

}  // namespace

// With `last` 41, the revisions 41 and 42 continue the chain, while 40 and 43 do not. The kU64Max
// test keeps `last + 1` from wrapping, which would make revision 0 look like the successor of the
// largest one.
bool continues_chain(std::uint64_t last, std::uint64_t revision) {
    return revision == last || (last != kU64Max && revision == last + 1);
}

std::int64_t now_unix_ms(const SyncContext& context) { return std::max<std::int64_t>(context.clock->unix_millis(), 0); }

// Call this with the state lock released. A failed save becomes a SyncError of kind state, and the
// change in memory is not undone.
net::awaitable<Result<void, SyncError>> persist_state(const SyncContext& context) {
    auto saved = co_await context.store.persist();
    if (!saved) co_return Err(SyncError::state(saved.error().display()));
    co_return Result<void, SyncError>{};
}

net::awaitable<Result<void, SyncError>> push_daemon_config(const SyncContext& context, DaemonValues patch,
                                                           std::uint64_t generation) {
    // The revision is what the hub mirrors now, which may trail the daemon. With 7 in the hub and
    // 9 in the daemon, the first attempt conflicts, and if the answer names 9 the second attempt
    // sends 9.
    std::uint64_t expected = daemon_revision(context);
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            // The check sits in its own block so that the state lock it returns is released before
            // the daemon is called. It runs before each attempt, so a sign-out between the two
            // stops the retry.
            auto checked = co_await context.client.check_session(generation);
            if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        }
        // `patch` is passed as a copy, since a second attempt has to send the same values again.
        auto answer = co_await context.patch_config(expected, patch);
        if (answer) co_return Result<void, SyncError>{};
        // An error without data is still reported as daemon_rejected, with the default fields of
        // RpcErrorData.
        protocol::RpcErrorData data;
        if (answer.error().data) data = *answer.error().data;
        // Only a conflict on the first attempt leads to a retry; a second conflict, or a different
        // error, is returned to the caller.
        if (attempt == 0 && data.code == protocol::RpcErrorCode::conflict) {
            expected = data.revision ? *data.revision : daemon_revision(context);
            continue;
        }
        co_return Err(SyncError::daemon_rejected(std::move(data)));
    }
    co_return Result<void, SyncError>{};
}

net::awaitable<Result<void, SyncError>> run_cycle(const SyncContext& context, std::uint64_t generation) {
    // Held until the coroutine ends, network waits included, so a second caller waits here and
    // then starts from the revision this cycle recorded.
    auto cycle_guard = co_await context.sync_lock->lock();
    {
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
    }
    // The account is fixed here for the whole cycle. Later steps compare the state's account with
    // this copy through lock_for, in addition to the generation.
    const auto account_or = co_await context.client.current_account_id();
    if (!account_or) co_return Err(SyncError::cloud(cloud::authentication_required()));
    const std::string account = *account_or;

    std::uint64_t since = 0;
    std::string device_id;
    bool needs_seed = false;
    {
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        auto& state = *checked.value();
        // This comes before the revision and the pull flag are read, so both are taken from the
        // state as it stands for this account.
        state.switch_account(account);
        since = state.sync.revision;
        device_id = state.device_id;
        // Seeding is due when there is no revision to continue from, or when no cycle has
        // completed yet, since sync_pulled is set at the end of a successful one.
        needs_seed = since == 0 || !state.sync_pulled;
    }

    // The pull and the pushes all go through this clone, which is tied to the cycle's generation.
    const cloud::CloudApiClient bound = context.client.clone(generation);
    auto answer = co_await bound.request_answer("GET", "/api/v1/sync/items?since=" + std::to_string(since) +
                                                           "&deviceId=" + cloud::url_encode_component(device_id));
    if (!answer) co_return Err(SyncError::cloud(std::move(answer).error()));
    if (auto checked = cloud::CloudApiClient::read_response(answer.value()); !checked) {
        co_return Err(SyncError::cloud(std::move(checked).error()));
    }
    // From the text, so that a repeated member is refused rather than read as its last value.
    auto pulled = PullResult::from_json(answer.value().body);
    if (!pulled) co_return Err(SyncError::protocol("sync pull response: " + pulled.error().display()));
    const PullResult& pull = pulled.value();
    std::vector<SyncItem> items = decode_items(pull.items);
    DaemonValues daemon = daemon_values(context);

    MergeOutcome merged;
    std::map<std::string, state::PersistedSyncEntry> push_set;
    {
        auto locked = co_await lock_for(context, generation, account);
        if (!locked) co_return Err(std::move(locked).error());
        auto& state = *locked.value();
        std::set<std::string> pulled_keys;
        // The keys are gathered before the items are moved into the merge. They include items the
        // merge rejects, so seeding does not offer a local value for a key the server already
        // sent.
        for (const auto& item : items) pulled_keys.insert(item.key);
        merged = merge_pulled(state, device_id, std::move(items), daemon);
        if (pull.resync || needs_seed) seed_from_local(state, pulled_keys, daemon, pull.resync);
        // Taken after merging and seeding, so it reflects both. It is a separate map, which lets
        // the pushes below run without the state lock.
        push_set = catalog_entries(state);
    }
    bool prefs_changed = merged.prefs_changed;
    // The daemon gets its values before any revision is stored. If it refuses them, the cycle ends
    // here and the next one asks from the same `since`.
    if (!merged.daemon_patch.empty()) {
        auto pushed = co_await push_daemon_config(context, std::move(merged.daemon_patch), generation);
        if (!pushed) co_return Err(std::move(pushed).error());
    }

    bool quiet = false;
    if (push_set.empty()) {
        auto locked = co_await lock_for(context, generation, account);
        if (!locked) co_return Err(std::move(locked).error());
        locked.value()->sync.revision = pull.revision;
        // A first sign that nothing happened: with `since` 40, an answer at revision 40 without
        // items and no seeding due, there is nothing new to save.
        quiet = pull.items.empty() && !needs_seed && pull.revision == since;
    } else {
        // Follows the server's revision from the pull through each push. After a pull at 40,
        // answers 41 and 42 store 42; answers 41 and 43 leave a gap, so 40 is stored and the next
        // pull covers 41 to 43.
        std::uint64_t last = pull.revision;
        bool contiguous = true;
        auto next = push_set.begin();
        while (next != push_set.end()) {
            std::map<std::string, state::PersistedSyncEntry> batch;
            // A push set of 300 entries goes out as batches of 128, 128 and 44. The hint at the
            // end fits because the source map is walked in ascending key order.
            while (next != push_set.end() && batch.size() < kPushBatchLimit) {
                batch.insert(batch.end(), *next);
                ++next;
            }
            auto pushed = co_await bound.request_answer("PUT", "/api/v1/sync/items", push_body(device_id, batch));
            if (!pushed) co_return Err(SyncError::cloud(std::move(pushed).error()));
            if (auto checked = cloud::CloudApiClient::read_response(pushed.value()); !checked) {
                co_return Err(SyncError::cloud(std::move(checked).error()));
            }
            // From the text, so that a conflict naming a member twice is skipped as malformed.
            auto read = read_push_answer(pushed.value().body);
            if (!read) co_return Err(SyncError::protocol(std::move(read).error()));
            PushAnswer& reply = read.value();

            DaemonValues conflict_patch;
            {
                auto locked = co_await lock_for(context, generation, account);
                if (!locked) co_return Err(std::move(locked).error());
                auto& state = *locked.value();
                // Settling has to come before the conflicts are merged, because merge_pulled
                // leaves dirty entries alone. Settled first, an unchanged entry can take the
                // server's conflicting value, while one edited during the request stays dirty and
                // keeps the local edit.
                settle_pushed(state, batch, reply.revision);
                if (!reply.conflicts.empty()) {
                    // The daemon values are read anew, since the earlier snapshot predates the
                    // patch sent above and any patches from earlier batches.
                    auto conflicts = merge_pulled(state, device_id, std::move(reply.conflicts), daemon_values(context));
                    prefs_changed = prefs_changed || conflicts.prefs_changed;
                    conflict_patch = std::move(conflicts.daemon_patch);
                }
            }
            if (!conflict_patch.empty()) {
                auto applied = co_await push_daemon_config(context, std::move(conflict_patch), generation);
                if (!applied) co_return Err(std::move(applied).error());
            }
            contiguous = contiguous && continues_chain(last, reply.revision);
            last = reply.revision;
        }
        auto locked = co_await lock_for(context, generation, account);
        if (!locked) co_return Err(std::move(locked).error());
        // A gap means another device wrote between the batches: the next pull starts before it.
        locked.value()->sync.revision = contiguous ? last : pull.revision;
    }

    {
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        auto& state = *checked.value();
        // Evaluated before the fields below are overwritten. A first completed pull or the
        // clearing of an earlier error must still be saved, even when the server had nothing new.
        quiet = quiet && state.sync_pulled && !state.sync.last_error;
        state.sync_pulled = true;
        state.refresh_dirty_keys();
        state.sync.last_error.reset();
        state.sync.last_error_reason.reset();
        state.sync.halted = false;
        state.sync.last_synced_at_unix_ms = now_unix_ms(context);
        if (prefs_changed) context.hub.publish(protocol::AgentEvent::preferences_changed(state.preferences));
        context.hub.publish(protocol::AgentEvent::sync_changed(state.sync));
    }
    // A quiet cycle skips the write; its new last-synced time has been published but stays in
    // memory until a later save.
    if (!quiet) {
        auto saved = co_await persist_state(context);
        if (!saved) co_return Err(std::move(saved).error());
    }
    co_return Result<void, SyncError>{};
}

net::awaitable<void> resume(const SyncContext& context, std::uint64_t generation) {
    auto checked = co_await context.client.check_session(generation);
    if (!checked) {
        kLog.debug("discarding stale sync resume", {{"error", checked.error().message}});
        co_return;
    }
    auto& state = *checked.value();
    // Clears the halt alone; the last error stays until a cycle succeeds. The event is published
    // just when the flag really changes.
    if (state.sync.halted) {
        state.sync.halted = false;
        context.hub.publish(protocol::AgentEvent::sync_changed(state.sync));
    }
}

net::awaitable<void> on_cycle_error(const SyncError& error, const SyncContext& context, std::uint64_t generation) {
    const auto reason = error.reason();
    const std::string display = error.display();
    kLog.warn("config sync failed",
              {{"error", display}, {"reason", reason ? std::string(protocol::wire_name(*reason)) : std::string("none")}});
    // The failure is logged in either case, but recorded in the status only if the session is
    // still the one that failed.
    auto checked = co_await context.client.check_session(generation);
    if (!checked) {
        kLog.debug("discarding stale sync error", {{"error", checked.error().message}});
        co_return;
    }
    auto& state = *checked.value();
    state.sync.last_error = display;
    state.sync.last_error_reason = reason;
    state.sync.connected = false;
    // An untrusted device halts sync until resume() or a successful cycle clears the flag. An
    // error without a reason compares unequal here and does not halt.
    if (reason == protocol::ErrorReason::device_untrusted) state.sync.halted = true;
    context.hub.publish(protocol::AgentEvent::sync_changed(state.sync));
}

net::awaitable<Result<std::uint64_t, SyncError>> store_preference(const SyncContext& context, std::string key, json::value value,
                                                         bool remove) {
    protocol::AgentPreferencesDto copy;
    {
        // Takes the plain state lock without a generation, as this write is not bound to a
        // session.
        auto locked = co_await context.store.lock();
        auto& preferences = locked->preferences;
        if (remove) {
            preferences.values.erase(key);
        } else {
            preferences.values.insert_or_assign(std::move(key), std::move(value));
        }
        // The revision rises even when the removed key was absent or the value is the same, and it
        // stops at the maximum instead of wrapping to 0.
        if (preferences.revision != kU64Max) ++preferences.revision;
        // Copied under the lock, so the event and the returned revision describe this write even
        // if another one lands while the save is running.
        copy = preferences;
    }
    auto saved = co_await persist_state(context);
    if (!saved) co_return Err(std::move(saved).error());
    // Read before `copy` is moved into the event.
    const std::uint64_t revision = copy.revision;
    context.hub.publish(protocol::AgentEvent::preferences_changed(std::move(copy)));
    co_return revision;
}

}  // namespace quorvale::agent::sync
