// merge.hpp: merging pulled (or conflicting) items into this device's settings, and seeding sync
// entries from the settings the device already has. Both run on the locked agent state and never
// wait, publish or persist; the cycle does that with what they leave behind.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "state/agent_state.hpp"
#include "sync/wire.hpp"

namespace quorvale::agent::sync {

using DaemonValues = std::map<std::string, std::string>;

struct MergeOutcome {
    // (setting key, reason) in item order; the reasons are fixed texts.
    std::vector<std::pair<std::string, std::string>> rejections;
    // Daemon flat key to the text to set; a later item for the same key replaces the earlier text.
    DaemonValues daemon_patch;
    // At least one agent-scope item was stored or removed.
    bool prefs_changed = false;
};

// The daemon's text form of `text` for the flat key `flat_key`, or the wrapped refusal
// ("invalid daemon config value for <key>: ...").
Result<std::string, std::string> normalize_daemon_value(std::string_view flat_key, std::string_view text);

// JSON equality of synced values: same type; integers equal only to integers and floating-point
// numbers only to floating-point numbers; objects by member set, order ignored.
bool same_json(const json::value& a, const json::value& b);

MergeOutcome merge_pulled(state::AgentState& state, const std::string& device_id, std::vector<SyncItem> items,
                          const DaemonValues& daemon);

void seed_from_local(state::AgentState& state, const std::set<std::string>& pulled_keys, const DaemonValues& daemon,
                     bool resync);

// The seeding candidates in their order: the catalog's keys but the theme collection, then every
// per-theme key of the preferences and the entries, once each, ascending.
std::vector<std::string> seed_candidates(const state::AgentState& state);

}  // namespace quorvale::agent::sync
