// catalog.hpp: the fixed set of settings that travel between the devices of one account, where
// each lives on this device, and the small routines every sync path shares around it.
// A key outside the catalog never leaves the device and is never taken from the cloud.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "state/agent_state.hpp"

namespace quorvale::agent::sync {

namespace json = boost::json;

// Which local store holds a synced setting. Only daemon_config differs in handling; the two
// agent scopes are handled alike everywhere.
enum class SyncScope : std::uint8_t { daemon_config = 0, agent_download = 1, agent_ui = 2 };

struct SyncCatalogEntry {
    std::string_view sync_key;
    std::string_view local_key;
    SyncScope scope;
};

inline constexpr std::size_t kCatalogSize = 60;
// In table order: seeding walks the rows in this order.
extern const std::array<SyncCatalogEntry, kCatalogSize> kSyncCatalog;

// The row whose sync key equals the catalog key of `key` (a per-theme key finds the row of the
// theme collection); null when the key is not synced.
const SyncCatalogEntry* find_entry(std::string_view key);

inline bool is_agent_scope(SyncScope scope) { return scope != SyncScope::daemon_config; }

// Whether `catalog_key` equals one of the local-only keys (exact bytes).
bool is_local_only(const std::vector<std::string>& local_only_keys, std::string_view catalog_key);

// The push set: every dirty entry whose catalog key is synced and not local-only, by key.
std::map<std::string, state::PersistedSyncEntry> catalog_entries(const state::AgentState& state);

// The per-theme keys among the preference values, then among the sync entries (a key in both
// comes twice), each map in its key order.
std::vector<std::string> theme_keys(const std::map<std::string, json::value>& preferences,
                                    const state::SyncEntries& entries);

// The category elements of a `custom_categories` value (an array, or a string holding the JSON
// text of one), or why it is not one. The elements themselves are not looked at.
Result<json::array, std::string> validate_custom_categories(const json::value& value);

// The categories without their device-specific `saveDir` members, as one JSON array.
Result<json::value, std::string> portable_custom_categories(const json::value& value);

// Removes `name` from `object` the way the synced forms expect: the object's last member takes the
// removed member's place, the others keep their order.
void remove_member_swapping_last(json::object& object, std::string_view name);

}  // namespace quorvale::agent::sync
