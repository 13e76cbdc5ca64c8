// merge.cpp: the per-item merge decisions, the category merge that keeps local save folders, the
// daemon text normalisation and seeding.
#include "sync/merge.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/daemon_config.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/settings_keys.hpp"
#include "sync/catalog.hpp"
#include "sync/context.hpp"
#include "sync/log_target.hpp"

namespace quorvale::agent::sync {

namespace settings_keys = protocol::settings_keys;

namespace {


// Decides for each pulled item whether it is rejected, kept back by a local edit, or applied, and
// turns local settings into entries to push. Agent-scope values are written straight into the
// preferences, while daemon-scope values are collected in a patch that the caller must send. Both
// paths share the sync entries, whose version and dirty flag record what the server has and what
// still has to go out. The functions change the state they are given, so the caller holds its
// lock. In a cycle merge_pulled runs before seed_from_local, so that seeding sees the pulled
// entries.
void bump_preferences_revision(state::AgentState& state) {
    if (state.preferences.revision != kU64Max) ++state.preferences.revision;
}

// The entry of `key`, made empty when missing; `place` is where the key is or would go.
state::PersistedSyncEntry& sync_entry_at(state::SyncEntries& entries, state::SyncEntries::iterator place,
                                         const std::string& key) {
    if (place != entries.end() && place->first == key) return place->second;
    return entries.emplace_hint(place, key, state::PersistedSyncEntry{})->second;
}

// The pulled categories with this device's own save folder per category id.
Result<json::value, std::string> merged_categories(const state::AgentState& state, const json::value& pulled) {
    // An invalid pulled list fails the whole item, and the local categories stay as they are.
    auto elements = validate_custom_categories(pulled);
    if (!elements) return Err(std::move(elements).error());
    std::map<std::string, std::string> local_dirs;
    if (auto local = state.preferences.values.find(std::string(settings_keys::kCustomCategoriesKey));
        local != state.preferences.values.end()) {
        auto local_elements = validate_custom_categories(local->second);
        // An unreadable local list does not block the merge; the pulled categories are then stored
        // without save folders.
        if (!local_elements) {
            kLog.warn("cannot preserve local category directories while merging cloud categories",
                      {{"reason", local_elements.error()}});
        } else {
            for (const auto& element : local_elements.value()) {
                const auto* object = element.if_object();
                if (object == nullptr) continue;
                const auto* id = object->if_contains("id");
                const auto* dir = object->if_contains("saveDir");
                if (id && id->is_string() && dir && dir->is_string()) {
                    // If an id occurs twice in the local list, the later folder wins.
                    local_dirs[std::string(id->get_string())] = std::string(dir->get_string());
                }
            }
        }
    }
    json::array out = std::move(elements).value();
    for (auto& element : out) {
        auto* object = element.if_object();
        if (object == nullptr) continue;
        // The pulled folder belongs to another device and is dropped even when there is no local
        // one. It must go first, since emplace does not replace an existing member. With "a" at /x
        // locally and pulled "a" at /y and "b" at /z, the result is "a" at /x and "b" with no
        // folder.
        remove_member_swapping_last(*object, "saveDir");
        const auto* id = object->if_contains("id");
        if (id && id->is_string()) {
            if (auto found = local_dirs.find(std::string(id->get_string())); found != local_dirs.end()) {
                object->emplace("saveDir", found->second);
            }
        }
    }
    return json::value(std::move(out));
}

// Applies an agent-scope item (whose catalog row is `row`) to the preferences; the failure text
// makes it unusable.
Result<void, std::string> apply_agent(state::AgentState& state, const SyncCatalogEntry& row, const SyncItem& item) {
    auto& values = state.preferences.values;
    // A deletion counts as a change even if the key was not set, so the revision below still
    // rises.
    if (item.deleted) {
        values.erase(item.key);
    } else {
        // Every check comes before the write, so a failure leaves the preferences and their
        // revision untouched.
        if (auto valid = settings_keys::validate_value(row.sync_key, item.value); !valid) return Err(std::move(valid).error());
        if (item.key == settings_keys::kCustomCategoriesKey) {
            auto merged = merged_categories(state, item.value);
            if (!merged) return Err(std::move(merged).error());
            values[item.key] = std::move(merged).value();
        } else {
            values[item.key] = item.value;
        }
    }
    bump_preferences_revision(state);
    return {};
}

// The daemon text of a daemon-scope item, or why it is unusable.
Result<std::string, std::string> daemon_text(const SyncCatalogEntry& row, const SyncItem& item) {
    // The daemon has no notion of an unset synced value here, so a deletion is carried out by
    // writing the field's default text.
    if (item.deleted) return std::string(protocol::daemon_config::field_default(row.local_key));
    auto text = settings_keys::value_to_text(row.sync_key, item.value);
    if (!text) return Err(std::move(text).error());
    // The text is normalised so that merge_pulled can compare it with the mirrored text as a plain
    // string.
    return normalize_daemon_value(row.local_key, text.value());
}

Result<std::int64_t, std::string> seed_parse_i64(std::string_view text) {
    if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return Err(std::string("invalid digit found in string"));
    // The digits are checked by hand because the plus is stripped below: without this loop "+-5"
    // would reach from_chars as "-5" and be accepted. "+5" gives 5, and a lone sign is refused
    // above.
    for (char c : digits) {
        if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    }
    std::int64_t value = 0;
    // from_chars takes the minus sign itself but not a plus.
    const std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // The text is all digits by now, so this is a pure range failure, as for 9223372036854775808,
    // one above the largest value.
    if (ec == std::errc::result_out_of_range) {
        return Err(std::string(text.front() == '-' ? "number too small to fit in target type"
                                                   : "number too large to fit in target type"));
    }
    if (ec != std::errc() || end != parsed.data() + parsed.size()) return Err(std::string("invalid digit found in string"));
    return value;
}

Result<double, std::string> seed_parse_f64(std::string_view text) {
    if (text.empty()) return Err(std::string("cannot parse float from empty string"));
    const std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    double value = 0;
    const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // Refuses a lone plus sign and trailing characters, as in "1.5x", where from_chars stops
    // before the end.
    if (parsed.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        end != parsed.data() + parsed.size()) {
        return Err(std::string("invalid float literal"));
    }
    // Too large a number is passed on as infinity, which seed_value_of then refuses as not finite.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
    return value;
}

// The JSON value of a mirrored daemon text for a seed, or why it cannot be one.
Result<json::value, std::string> seed_value_of(std::string_view sync_key, const std::string& text) {
    if (settings_keys::is_bool_key(sync_key)) {
        // Both spellings of a boolean are accepted; other text, including the empty string, is an
        // error rather than false.
        if (text == "1" || text == "true") return json::value(true);
        if (text == "0" || text == "false") return json::value(false);
        return Err(std::string(sync_key) + " has invalid boolean config");
    }
    if (settings_keys::is_number_key(sync_key)) {
        auto number = seed_parse_i64(text);
        if (!number) return Err(std::move(number).error());
        return json::value(*number);
    }
    // These ratios become doubles even for whole numbers: "2" gives 2.0, which same_json does not
    // treat as equal to the integer 2.
    if (sync_key == "bt.seed_ratio_limit" || sync_key == "bt.seed_post_ratio_limit") {
        auto number = seed_parse_f64(text);
        if (!number) return Err(std::move(number).error());
        // Also catches "inf" and "nan", which from_chars accepts but JSON cannot express.
        if (!std::isfinite(*number)) return Err(std::string(sync_key) + " has invalid float config");
        return json::value(*number);
    }
    return json::value(json::string(text));
}

}  // namespace

// Gives back the text check_value produced, which callers should use in place of their input.
Result<std::string, std::string> normalize_daemon_value(std::string_view flat_key, std::string_view text) {
    auto checked = protocol::daemon_config::check_value(flat_key, text);
    if (!checked) return Err(checked.error().display());
    return std::move(checked).value();
}

bool same_json(const json::value& a, const json::value& b) {
    // Boost.JSON compares an integer only with an integer and a double only with a double, and
    // objects by their member sets.
    return a == b;
}

MergeOutcome merge_pulled(state::AgentState& state, const std::string& device_id, std::vector<SyncItem> items,
                          const DaemonValues& daemon) {
    MergeOutcome outcome;
    for (auto& item : items) {
        const SyncCatalogEntry* row = find_entry(item.key);
        if (row == nullptr) {
            // Items rejected here or by the next two checks leave no sync entry behind, so neither
            // their value nor their version is remembered.
            outcome.rejections.emplace_back(item.key, "outside the sync catalog");
            continue;
        }
        if (item.key == settings_keys::kCustomThemesKey) {
            outcome.rejections.emplace_back(item.key, "collection scope key");
            continue;
        }
        if (is_local_only(state.sync.local_only_keys, row->sync_key)) {
            outcome.rejections.emplace_back(item.key, "local-only key");
            continue;
        }
        auto& entries = state.sync_entries;
        // One search serves the check and the store: nothing in between changes the entries.
        const auto place = entries.lower_bound(item.key);
        const auto existing = place != entries.end() && place->first == item.key ? place : entries.end();
        // This device's own write coming back. The local value is not replaced: if the entry now
        // holds "b" at version 5 and the echo is "a" at version 6, the version becomes 6 and the
        // entry stays dirty. With no entry present, the item is applied like one from another
        // device.
        if (item.device_id == device_id && existing != entries.end()) {
            auto& entry = existing->second;
            // An echo can be older than what the entry already has, so the version never moves
            // backwards.
            entry.version = std::max(entry.version, item.version);
            if (same_json(entry.value, item.value) && entry.deleted == item.deleted) entry.dirty = false;
            continue;
        }
        // An unsent local edit wins over the pulled value. The entry keeps its old version too, so
        // the later push still shows which state the edit was based on.
        if (existing != entries.end() && existing->second.dirty) continue;

        Result<void, std::string> applied{};
        if (is_agent_scope(row->scope)) {
            applied = apply_agent(state, *row, item);
            if (applied) outcome.prefs_changed = true;
        } else {
            auto text = daemon_text(*row, item);
            if (!text) {
                applied = Err(std::move(text).error());
            } else {
                const std::string flat(row->local_key);
                const auto mirrored = daemon.find(flat);
                // A value the daemon already has is not patched again, so a repeated pull of the
                // same items produces no needless daemon write.
                if (mirrored == daemon.end() || mirrored->second != text.value()) {
                    outcome.daemon_patch[flat] = std::move(text).value();
                }
            }
        }
        if (!applied) {
            kLog.warn("skipping unusable synced value", {{"key", item.key}, {"reason", applied.error()}});
            // Only the version is recorded. An existing entry keeps its value and flags, and a new
            // one stays empty.
            sync_entry_at(entries, place, item.key).version = item.version;
            outcome.rejections.emplace_back(item.key, "invalid value");
            continue;
        }
        auto& entry = sync_entry_at(entries, place, item.key);
        // Keeps the value as the server sent it. For custom categories this differs from the
        // preferences, which hold the local save folders, so later comparisons are made against
        // the server's form. The move has to follow apply_agent, which reads the value.
        entry.value = std::move(item.value);
        entry.deleted = item.deleted;
        entry.version = item.version;
        // The edit time arrives unsigned, so it is capped at the largest signed value; a plain
        // cast could turn a huge one negative.
        entry.edited_at_ms = item.edited_at ? std::optional<std::int64_t>(static_cast<std::int64_t>(
                                                  std::min<std::uint64_t>(*item.edited_at, std::numeric_limits<std::int64_t>::max())))
                                            : std::nullopt;
        entry.dirty = false;
    }
    return outcome;
}

std::vector<std::string> seed_candidates(const state::AgentState& state) {
    std::vector<std::string> out;
    for (const auto& row : kSyncCatalog) {
        if (row.sync_key != settings_keys::kCustomThemesKey) out.emplace_back(row.sync_key);
    }
    // Theme keys are not rows of the catalog, so they are gathered from the preferences and the
    // entries. The set removes duplicates and gives them a fixed order after the catalog rows.
    const auto themes = theme_keys(state.preferences.values, state.sync_entries);
    const std::set<std::string> ordered(themes.begin(), themes.end());
    out.insert(out.end(), ordered.begin(), ordered.end());
    return out;
}

void seed_from_local(state::AgentState& state, const std::set<std::string>& pulled_keys, const DaemonValues& daemon,
                     bool resync) {
    // The candidates are copies of the keys, so adding entries inside the loop does not disturb
    // the iteration.
    for (const auto& key : seed_candidates(state)) {
        const SyncCatalogEntry* row = find_entry(key);
        if (row == nullptr) continue;
        // The server just sent this key, so its value has been dealt with by the merge and a local
        // seed must not compete with it.
        if (pulled_keys.count(key) != 0) continue;
        if (is_local_only(state.sync.local_only_keys, row->sync_key)) continue;
        if (auto existing = state.sync_entries.find(key); existing != state.sync_entries.end()) {
            // On a resync the server did not send this key although an entry exists, so it is
            // marked for another push. Deleted entries are left alone, and without a resync the
            // entry stays as it is.
            if (resync && !existing->second.deleted) existing->second.dirty = true;
            continue;
        }
        json::value value;
        if (is_agent_scope(row->scope)) {
            const auto local = state.preferences.values.find(key);
            if (local == state.preferences.values.end()) continue;
            if (key == settings_keys::kCustomCategoriesKey) {
                // The entry gets the portable form made from the local list, while the preferences
                // keep the original. An unusable list skips this key alone.
                auto portable = portable_custom_categories(local->second);
                if (!portable) {
                    kLog.warn("not seeding unusable custom categories", {{"reason", portable.error()}});
                    continue;
                }
                value = std::move(portable).value();
            } else {
                value = local->second;
            }
        } else {
            const auto mirrored = daemon.find(std::string(row->local_key));
            // A field missing from the mirror is skipped, not seeded with a default, because the
            // user's actual setting is unknown.
            if (mirrored == daemon.end()) continue;
            auto read = seed_value_of(row->sync_key, mirrored->second);
            if (!read) {
                kLog.warn("not seeding unusable daemon config value", {{"key", key}, {"reason", read.error()}});
                continue;
            }
            value = std::move(read).value();
        }
        // Categories have already been through portable_custom_categories; all other values must
        // pass the same validation as pulled agent values, so an invalid local setting is not
        // sent.
        if (key != settings_keys::kCustomCategoriesKey) {
            if (auto valid = settings_keys::validate_value(row->sync_key, value); !valid) {
                kLog.warn("not seeding invalid local setting", {{"key", key}, {"reason", valid.error()}});
                continue;
            }
        }
        state::PersistedSyncEntry entry;
        entry.value = std::move(value);
        // The dirty flag marks the value as not yet on the server and also shields it from being
        // overwritten by a later pull until settle_pushed clears it.
        entry.dirty = true;
        state.sync_entries.emplace(key, std::move(entry));
    }
}

}  // namespace quorvale::agent::sync
