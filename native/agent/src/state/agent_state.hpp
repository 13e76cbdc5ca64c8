// agent_state.hpp: the record kept in agent-state.json across restarts, and its codecs.
// The writer emits all 24 members every time (absent ones as null); the store owns locking and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/config.hpp"
#include "protocol/read_error.hpp"
#include "protocol/record.hpp"
#include "protocol/remote_task.hpp"

namespace quorvale::agent::state {

namespace json = boost::json;

// Arrays and objects the state file may nest, its own object included, plus one: the 128th
// level fails.
inline constexpr std::size_t kStateNestingBudget = 128;

// The cloud sign-in. Credentials without both tokens or without a session count as signed out
// (the runtime drops them at start).
struct CloudCredentials {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at_unix = 0;  // seconds since the Unix epoch
    std::optional<protocol::AgentSessionDto> session;

    bool operator==(const CloudCredentials&) const = default;
    QUORVALE_JSON_CODEC(CloudCredentials);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = CloudCredentials;
        return record("CloudCredentials",
                      field("accessToken", &R::access_token),
                      field("refreshToken", &R::refresh_token),
                      field("expiresAtUnix", &R::expires_at_unix),
                      field("session", &R::session, null_if_absent));
    }
};

// One synced setting of an account. `value` may be null, which is a value like any other.
struct PersistedSyncEntry {
    json::value value;
    std::uint64_t version = 0;  // in the cloud's sync store
    bool dirty = false;         // changed locally, not pushed yet
    bool deleted = false;
    std::optional<std::int64_t> edited_at_ms;

    bool operator==(const PersistedSyncEntry&) const = default;
    QUORVALE_JSON_CODEC(PersistedSyncEntry);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = PersistedSyncEntry;
        return record("PersistedSyncEntry",
                      field("value", &R::value),
                      field("version", &R::version),
                      field("dirty", &R::dirty),
                      field("deleted", &R::deleted),
                      field("editedAtMs", &R::edited_at_ms, or_default | null_if_absent));
    }
};

using SyncEntries = std::map<std::string, PersistedSyncEntry>;

// The sync data of an account that is not signed in right now.
struct AccountSyncData {
    std::uint64_t revision = 0;
    SyncEntries entries;
    bool pulled = false;

    bool operator==(const AccountSyncData&) const = default;
    QUORVALE_JSON_CODEC(AccountSyncData);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = AccountSyncData;
        return record("AccountSyncData",
                      field("revision", &R::revision, or_default),
                      field("entries", &R::entries, or_default),
                      field("pulled", &R::pulled, or_default));
    }
};

struct CloudNotifyPrefs {
    bool reporting = false;         // task notices go to the cloud notification service
    bool include_url = false;       // ... with the download URL
    bool include_save_dir = false;  // ... with the save directory

    bool operator==(const CloudNotifyPrefs&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyPrefs);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = CloudNotifyPrefs;
        return record("CloudNotifyPrefs",
                      field("reporting", &R::reporting, or_default),
                      field("includeUrl", &R::include_url, or_default),
                      field("includeSaveDir", &R::include_save_dir, or_default));
    }
};

// The most accounts whose sync data wait in `sync_stash`; beyond it the smallest account id goes.
inline constexpr std::size_t kSyncStashLimit = 8;

// Everything the agent keeps across restarts. A default-constructed value is the fresh state, what
// `{}` reads as. The top-level sync members always belong to the account named by `account_uid`.
struct AgentState {
    std::string device_id;
    std::string device_name;
    std::string platform;
    std::optional<CloudCredentials> credentials;  // none: signed out
    protocol::SyncStatusDto sync;
    protocol::AgentPreferencesDto preferences;
    SyncEntries sync_entries;
    bool sync_pulled = false;
    std::optional<std::string> account_uid;
    std::map<std::string, AccountSyncData> sync_stash;  // keyed by account id
    bool sync_user_disabled = false;
    protocol::GatewayStatusDto gateway;
    std::string gateway_user_token;  // empty: none set
    std::optional<json::value> link_identity;
    std::vector<json::value> linked_devices;
    std::vector<protocol::RemoteTaskDto> remote_tasks;
    std::map<std::string, std::string> remote_bindings;  // remote task id -> local task id
    std::optional<std::uint64_t> link_migration_revision;
    std::optional<std::uint64_t> gateway_migration_revision;
    bool analytics_install_reported = false;
    std::uint64_t analytics_last_active_day = 0;  // Unix seconds / 86,400
    std::string analytics_id;
    std::optional<std::string> cloud_base_url_override;
    CloudNotifyPrefs cloud_notify;

    bool operator==(const AgentState&) const = default;

    // Reads the whole file text: one object (or its positional array) with only white space
    // around it, nesting fewer than `nesting_budget` arrays and objects. Unknown members are
    // skipped (and so dropped at the next write); errors end with the line and column.
    [[nodiscard]] static Result<AgentState, protocol::ReadError> from_json(
        std::string_view text, std::size_t nesting_budget = kStateNestingBudget);
    // The compact text of all 24 members in declaration order, no white space, no final line break.
    [[nodiscard]] std::string write_json() const;
    void write_json(std::string& out) const;

    // Moves the sync data to `account` (none: signed out): the current account's data go to the
    // stash, the new account's come out of it; remote tasks and bindings are emptied and the
    // sync status's connection and failure cleared. Returns false (and changes nothing) when
    // `account` already is `account_uid`.
    bool switch_sync_account(const std::optional<std::string>& account);
    // The same operation under the name the runtime uses.
    bool switch_account(const std::optional<std::string>& account) { return switch_sync_account(account); }
    // Sets sync.dirty_keys to the keys of sync_entries whose entry is dirty, in key order.
    void refresh_dirty_keys();

    static constexpr auto json_record() {
        using namespace protocol;
        using R = AgentState;
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("AgentState",
                      field("deviceId", &R::device_id, or_default),
                      field("deviceName", &R::device_name, or_default),
                      field("platform", &R::platform, or_default),
                      field("credentials", &R::credentials, kNullable),
                      field("sync", &R::sync, or_default),
                      field("preferences", &R::preferences, or_default),
                      field("syncEntries", &R::sync_entries, or_default),
                      field("syncPulled", &R::sync_pulled, or_default),
                      field("accountUid", &R::account_uid, kNullable),
                      field("syncStash", &R::sync_stash, or_default),
                      field("syncUserDisabled", &R::sync_user_disabled, or_default),
                      field("gateway", &R::gateway, or_default),
                      field("gatewayUserToken", &R::gateway_user_token, or_default),
                      field("linkIdentity", &R::link_identity, kNullable),
                      field("linkedDevices", &R::linked_devices, or_default),
                      field("remoteTasks", &R::remote_tasks, or_default),
                      field("remoteBindings", &R::remote_bindings, or_default),
                      field("linkMigrationRevision", &R::link_migration_revision, kNullable),
                      field("gatewayMigrationRevision", &R::gateway_migration_revision, kNullable),
                      field("analyticsInstallReported", &R::analytics_install_reported, or_default),
                      field("analyticsLastActiveDay", &R::analytics_last_active_day, or_default),
                      field("analyticsId", &R::analytics_id, or_default),
                      field("cloudBaseUrlOverride", &R::cloud_base_url_override, kNullable),
                      field("cloudNotify", &R::cloud_notify, or_default));
    }
};

}  // namespace quorvale::agent::state
