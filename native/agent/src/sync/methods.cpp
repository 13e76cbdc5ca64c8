// methods.cpp: agent.preferences.patch and the agent.sync.* methods.
#include "sync/methods.hpp"

#include <limits>
#include <set>

#include "protocol/agent_event.hpp"
#include "protocol/daemon_config.hpp"
#include "protocol/settings_keys.hpp"
#include "sync/catalog.hpp"
#include "sync/cycle.hpp"

namespace quorvale::agent::sync {

namespace settings_keys = protocol::settings_keys;

namespace {

// Each bound is tested by subtracting on the side that cannot overflow, because signed overflow is
// undefined. With a at kI64Max - 5 and b at 10, a exceeds kI64Max - 10 and the result is kI64Max.
std::int64_t add_saturating_i64(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
    if (b > 0 && a > kI64Max - b) return kI64Max;
    if (b < 0 && a < kI64Min - b) return kI64Min;
    return a + b;
}

protocol::RpcErrorData values_refused() {
    protocol::RpcErrorData data;
    data.code = protocol::RpcErrorCode::invalid_argument;
    data.field = "values";
    return data;
}

// One synced write: the daemon first (a refusal leaves nothing written here), then the local
// value and its dirty entry under the session it started in. Gives the preferences' revision.
net::awaitable<Result<std::uint64_t, SyncError>> write_synced(const SyncContext& context, const SyncCatalogEntry& row,
                                                             const std::string& key, const json::value& value) {
    // Taken before the first wait, so a session that changes during the daemon push is caught by
    // check_session further down and no local state is written for it.
    const std::uint64_t generation = context.client.current_generation();
    const bool removal = value.is_null();
    // Validation and the local-only list go by the catalog key, while the preference and the sync
    // entry are stored under `key` itself.
    const std::string_view catalog_key = settings_keys::catalog_key(key);
    // `value` is what this device keeps and `synced` is what the entry carries. They differ only
    // for custom categories, where the entry takes the portable form.
    json::value synced = value;
    if (!removal) {
        if (auto valid = settings_keys::validate_value(catalog_key, value); !valid) {
            co_return Err(SyncError::invalid_value(std::move(valid).error()));
        }
        if (key == settings_keys::kCustomCategoriesKey) {
            auto portable = portable_custom_categories(value);
            if (!portable) co_return Err(SyncError::invalid_value(std::move(portable).error()));
            synced = std::move(portable).value();
        }
    }
    if (!is_agent_scope(row.scope)) {
        std::string text;
        if (removal) {
            // The daemon has no removal here: a null is sent as the field's default text, while
            // the sync entry below still records a deletion.
            text = std::string(protocol::daemon_config::field_default(row.local_key));
        } else {
            auto converted = settings_keys::value_to_text(row.sync_key, value);
            if (!converted) co_return Err(SyncError::invalid_value(std::move(converted).error()));
            text = std::move(converted).value();
        }
        // Named first: g++ 12 mishandles a braced temporary inside a co_await's operand.
        DaemonValues patch;
        // The push waits on the daemon, so it runs before the state is locked.
        patch.emplace(std::string(row.local_key), std::move(text));
        auto pushed = co_await push_daemon_config(context, std::move(patch), generation);
        if (!pushed) co_return Err(std::move(pushed).error());
    }
    // Edits are stamped in server time, so devices with wrong clocks still order them right.
    const std::int64_t edited_at = add_saturating_i64(now_unix_ms(context), context.client.clock_offset_ms());

    std::uint64_t revision = 0;
    {
        // This scope ends before persist_state, so the locked state is released before the save
        // waits.
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        auto& state = *checked.value();
        if (is_agent_scope(row.scope)) {
            if (removal) {
                state.preferences.values.erase(key);
            } else {
                state.preferences.values.insert_or_assign(key, value);
            }
            // Stops at kU64Max instead of wrapping to 0. A daemon-scope write leaves the revision
            // alone, so the caller gets the current one back.
            if (state.preferences.revision != kU64Max) ++state.preferences.revision;
        }
        if (!is_local_only(state.sync.local_only_keys, catalog_key)) {
            // try_emplace keeps an entry that already exists, so only the four fields set below
            // change and the rest of it survives the edit.
            auto& entry = state.sync_entries.try_emplace(key).first->second;
            entry.value = removal ? json::value(nullptr) : std::move(synced);
            entry.deleted = removal;
            entry.edited_at_ms = edited_at;
            entry.dirty = true;
        }
        // The refresh runs before the publish, so subscribers get the status as it stands after
        // this edit.
        state.refresh_dirty_keys();
        context.hub.publish(protocol::AgentEvent::preferences_changed(state.preferences));
        context.hub.publish(protocol::AgentEvent::sync_changed(state.sync));
        revision = state.preferences.revision;
    }
    auto saved = co_await persist_state(context);
    if (!saved) co_return Err(std::move(saved).error());
    // Raised only once the save has succeeded; it makes the sync task run a cycle soon instead of
    // waiting for the next event.
    context.sync_wake->raise();
    co_return revision;
}

}  // namespace

// Writes the members one at a time, in order, and stops at the first refusal. It is not a
// transaction: given a valid, b invalid and c valid, a stays written, b is reported and c is never
// tried.
net::awaitable<RpcResult> preferences_patch(const SyncContext& context, const std::optional<json::value>& params) {
    const json::object* object = params ? params->if_object() : nullptr;
    const json::value* values = object ? object->if_contains("values") : nullptr;
    if (values == nullptr || !values->is_object()) co_return Err(values_refused());
    const json::value* sync_flag = object->if_contains("sync");
    // Sync is on unless the flag is literally false; a missing flag, a 0 or the string "false" all
    // leave it on.
    const bool sync = !(sync_flag && sync_flag->is_bool() && !sync_flag->get_bool());

    std::uint64_t revision = 0;
    for (const auto& member : values->get_object()) {
        const std::string key(member.key());
        const json::value& value = member.value();
        Result<std::uint64_t, SyncError> written = std::uint64_t{0};
        // Without a row, because sync is off or the catalog lacks the key, the value goes through
        // store_preference and write_synced is not called.
        const SyncCatalogEntry* row = sync ? find_entry(key) : nullptr;
        if (sync && key == settings_keys::kCustomThemesKey) {
            written = Err(SyncError::invalid_value(key + " is a collection; write per-theme keys"));
        } else if (row == nullptr) {
            written = co_await store_preference(context, key, value, value.is_null());
        } else {
            written = co_await write_synced(context, *row, key, value);
        }
        if (!written) co_return Err(error_to_rpc(written.error()));
        // An empty `values` object succeeds with revision 0, since nothing raised it.
        revision = std::max(revision, written.value());
    }
    co_return json::value(json::object{{"ok", true}, {"revision", revision}});
}

net::awaitable<protocol::SyncStatusDto> status_get(const SyncContext& context) {
    auto locked = co_await context.store.lock();
    co_return locked->sync;
}

net::awaitable<Result<void, SyncError>> set_enabled(const SyncContext& context, bool enabled) {
    const std::uint64_t generation = context.client.current_generation();
    {
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        auto& state = *checked.value();
        state.sync.enabled = enabled;
        // Kept apart from `enabled` so the task can tell a user's choice from the initial state:
        // enable_after_sign_in leaves sync off while this is set.
        state.sync_user_disabled = !enabled;
        if (enabled) {
            state.sync.halted = false;
            state.sync.last_error.reset();
            state.sync.last_error_reason.reset();
        } else {
            state.sync.connected = false;
        }
        context.hub.publish(protocol::AgentEvent::sync_changed(state.sync));
    }
    auto saved = co_await persist_state(context);
    if (!saved) co_return Err(std::move(saved).error());
    // A halted task waits on sync_resume and the other waits listen to sync_wake, so enabling
    // raises both. Disabling needs the wake too: an open connection then finds may_sync_now false
    // and closes.
    if (enabled) context.sync_resume->raise();
    context.sync_wake->raise();
    co_return Result<void, SyncError>{};
}

// Runs the cycle in the caller's coroutine, not in the sync task, so the caller gets its result
// directly. A failure is recorded through on_cycle_error, as the task does with its own.
net::awaitable<Result<void, SyncError>> sync_now(const SyncContext& context) {
    const std::uint64_t generation = context.client.current_generation();
    {
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        if (!checked.value()->sync.enabled) co_return Err(SyncError::disabled());
    }
    co_await resume(context, generation);
    auto cycled = co_await run_cycle(context, generation);
    if (!cycled) {
        co_await on_cycle_error(cycled.error(), context, generation);
        co_return Err(std::move(cycled).error());
    }
    // Lets a task that sits in halted_wait go round its loop and read the flags again.
    context.sync_resume->raise();
    co_return Result<void, SyncError>{};
}

net::awaitable<Result<protocol::SyncStatusDto, SyncError>> set_local_only(const SyncContext& context,
                                                                         const protocol::SyncLocalOnlyParams& params) {
    const std::uint64_t generation = context.client.current_generation();
    // All keys are checked before any is applied, so one unknown key leaves the list untouched.
    for (const auto& key : params.keys) {
        if (find_entry(key) == nullptr) co_return Err(SyncError::not_synced(key));
    }
    protocol::SyncStatusDto status;
    {
        auto checked = co_await context.client.check_session(generation);
        if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
        auto& state = *checked.value();
        // The set drops duplicates and keeps the stored list sorted whatever order the keys came
        // in.
        std::set<std::string> local_only(state.sync.local_only_keys.begin(), state.sync.local_only_keys.end());
        for (const auto& key : params.keys) {
            if (params.local_only) {
                local_only.insert(key);
                for (auto& [entry_key, entry] : state.sync_entries) {
                    // One catalog key can cover several entries, such as per-theme keys, so each
                    // entry is compared by its catalog key. The entry stays; it only stops being
                    // due for upload.
                    if (settings_keys::catalog_key(entry_key) == key) entry.dirty = false;
                }
            } else {
                local_only.erase(key);
            }
        }
        state.sync.local_only_keys.assign(local_only.begin(), local_only.end());
        state.refresh_dirty_keys();
        // Copied under the lock, so the reply matches the published event even if another change
        // follows during the save.
        status = state.sync;
        context.hub.publish(protocol::AgentEvent::sync_changed(state.sync));
    }
    auto saved = co_await persist_state(context);
    if (!saved) co_return Err(std::move(saved).error());
    context.sync_wake->raise();
    co_return status;
}

namespace {

Result<void, protocol::RpcErrorData> to_rpc_outcome(const Result<void, SyncError>& result) {
    if (!result) return Err(error_to_rpc(result.error()));
    return {};
}

// Adapts the free functions above to the gateway port and turns SyncError into RPC errors. The
// calls need the `sync::` qualifier, since the members of the same names hide the functions.
class GatewaySync final : public ports::SyncService {
public:
    explicit GatewaySync(std::shared_ptr<const SyncContext> context) : context_(std::move(context)) {}

    net::awaitable<RpcResult> status() override {
        auto status = co_await status_get(*context_);
        co_return status.to_value();
    }
    net::awaitable<Result<void, protocol::RpcErrorData>> set_enabled(bool enabled) override {
        co_return to_rpc_outcome(co_await sync::set_enabled(*context_, enabled));
    }
    net::awaitable<Result<void, protocol::RpcErrorData>> sync_now() override {
        co_return to_rpc_outcome(co_await sync::sync_now(*context_));
    }
    // `params` is taken by value and lives in this coroutine's frame, which keeps the reference
    // passed on valid across the waits.
    net::awaitable<RpcResult> set_local_only(protocol::SyncLocalOnlyParams params) override {
        auto status = co_await sync::set_local_only(*context_, params);
        if (!status) co_return Err(error_to_rpc(status.error()));
        co_return status.value().to_value();
    }
    net::awaitable<RpcResult> preferences_patch(std::optional<json::value> params,
                                                const gateway::GatewayCallContext&) override {
        co_return co_await sync::preferences_patch(*context_, params);
    }

private:
    std::shared_ptr<const SyncContext> context_;
};

}  // namespace

std::shared_ptr<ports::SyncService> make_gateway_sync(std::shared_ptr<const SyncContext> context) {
    return std::make_shared<GatewaySync>(std::move(context));
}

}  // namespace quorvale::agent::sync
