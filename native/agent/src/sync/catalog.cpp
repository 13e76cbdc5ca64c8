// catalog.cpp: the 60 synced settings, stated row by row, and the routines around them.
// Lookups are linear scans of constant data: the catalog and the local-only list are small.
#include "sync/catalog.hpp"

#include "protocol/tape.hpp"
#include "protocol/settings_keys.hpp"

namespace quorvale::agent::sync {

namespace settings_keys = protocol::settings_keys;

namespace {
constexpr SyncScope kSyncD = SyncScope::daemon_config;
constexpr SyncScope kSyncA = SyncScope::agent_download;
constexpr SyncScope kSyncU = SyncScope::agent_ui;
}  // namespace

// Sync key, local key, scope. Agent rows use the same name twice. Daemon rows drop the "download."
// prefix or turn the dot into an underscore: "download.cdn_max_nodes" is "cdn_max_nodes" locally,
// "bt.enabled" is "bt_enabled". The prefix does not decide the scope:
// "download.remember_last_save_dir" is an agent setting among daemon ones. Change kCatalogSize
// together with the rows: one row too many fails to compile, but one too few compiles and leaves a
// row of empty keys with scope daemon_config.
const std::array<SyncCatalogEntry, kCatalogSize> kSyncCatalog = {{
    {"appearance.theme_mode", "appearance.theme_mode", kSyncU},
    {"appearance.dark_theme", "appearance.dark_theme", kSyncU},
    {"appearance.light_theme", "appearance.light_theme", kSyncU},
    {"appearance.color_scheme", "appearance.color_scheme", kSyncU},
    {"appearance.custom_color", "appearance.custom_color", kSyncU},
    {"appearance.custom_themes", "appearance.custom_themes", kSyncU},
    {"appearance.file_icon_pack", "appearance.file_icon_pack", kSyncU},
    {"general.locale", "general.locale", kSyncU},
    {"general.update_channel", "general.update_channel", kSyncU},
    {"general.auto_check_update", "general.auto_check_update", kSyncU},
    {"general.clipboard_watch", "general.clipboard_watch", kSyncU},
    {"general.floating_ball_enabled", "general.floating_ball_enabled", kSyncU},
    {"general.floating_ball_active_only", "general.floating_ball_active_only", kSyncU},
    {"ui.show_sidebar_status", "ui.show_sidebar_status", kSyncU},
    {"ui.show_sidebar_queues", "ui.show_sidebar_queues", kSyncU},
    {"ui.show_sidebar_category", "ui.show_sidebar_category", kSyncU},
    {"ui.show_sidebar_rss", "ui.show_sidebar_rss", kSyncU},
    {"ui.show_activity_rss", "ui.show_activity_rss", kSyncU},
    {"ui.show_activity_webhooks", "ui.show_activity_webhooks", kSyncU},
    {"ui.show_activity_theme", "ui.show_activity_theme", kSyncU},
    {"ui.show_activity_account", "ui.show_activity_account", kSyncU},
    {"ui.show_titlebar_pause_all", "ui.show_titlebar_pause_all", kSyncU},
    {"ui.show_titlebar_resume_all", "ui.show_titlebar_resume_all", kSyncU},
    {"ui.show_titlebar_settings", "ui.show_titlebar_settings", kSyncU},
    {"ui.show_titlebar_theme", "ui.show_titlebar_theme", kSyncU},
    {"download.max_concurrent_tasks", "max_concurrent_tasks", kSyncD},
    {"download.default_segments", "default_segments", kSyncD},
    {"download.auto_max_connections", "auto_max_connections", kSyncD},
    {"download.cdn_multi_enabled", "cdn_multi_enabled", kSyncD},
    {"download.cdn_max_nodes", "cdn_max_nodes", kSyncD},
    {"download.speed_limit_bytes", "speed_limit_bytes", kSyncD},
    {"download.max_auto_retries", "max_auto_retries", kSyncD},
    {"download.auto_retry_delay_secs", "auto_retry_delay_secs", kSyncD},
    {"download.auto_resume_on_start", "auto_resume_on_start", kSyncD},
    {"download.remember_last_save_dir", "download.remember_last_save_dir", kSyncU},
    {"download.use_server_time", "use_server_time", kSyncD},
    {"download.global_user_agent", "global_user_agent", kSyncD},
    {"download.notify_on_complete", "download.notify_on_complete", kSyncA},
    {"download.silent_download", "download.silent_download", kSyncA},
    {"download.keep_awake", "download.keep_awake", kSyncA},
    {"bt.enabled", "bt_enabled", kSyncD},
    {"bt.enable_dht", "bt_enable_dht", kSyncD},
    {"bt.enable_upnp", "bt_enable_upnp", kSyncD},
    {"bt.enable_utp", "bt_enable_utp", kSyncD},
    {"bt.custom_trackers", "bt_custom_trackers", kSyncD},
    {"bt.tracker_sub_enabled", "bt_tracker_sub_enabled", kSyncD},
    {"bt.tracker_sub_urls", "bt_tracker_sub_urls", kSyncD},
    {"bt.seed_ratio_limit", "bt_seed_ratio_limit", kSyncD},
    {"bt.seed_post_ratio_limit", "bt_seed_post_ratio_limit", kSyncD},
    {"bt.seed_time_limit_minutes", "bt_seed_time_limit_minutes", kSyncD},
    {"bt.seed_inactive_time_limit_minutes", "bt_seed_inactive_time_limit_minutes", kSyncD},
    {"bt.seed_limit_operator", "bt_seed_limit_operator", kSyncD},
    {"bt.seed_then_action", "bt_seed_then_action", kSyncD},
    {"bt.seed_max_active", "bt_seed_max_active", kSyncD},
    {"ed2k.enable_kad", "ed2k_enable_kad", kSyncD},
    {"ed2k.enable_upnp", "ed2k_enable_upnp", kSyncD},
    {"ed2k.server_list", "ed2k_server_list", kSyncD},
    {"ed2k.server_sub_enabled", "ed2k_server_sub_enabled", kSyncD},
    {"ed2k.server_sub_urls", "ed2k_server_sub_urls", kSyncD},
    {"custom_categories", "custom_categories", kSyncU},
}};

// The pointer goes into the constant table, so it stays valid for the whole run and must not be
// freed. Sync keys have to be unique, since the scan stops at the first match.
const SyncCatalogEntry* find_entry(std::string_view key) {
    // Folding comes first because the table has one row for the whole theme collection; a
    // per-theme key compared as it stands would match no row and count as not synced.
    const std::string_view catalog_key = settings_keys::catalog_key(key);
    for (const auto& row : kSyncCatalog) {
        if (row.sync_key == catalog_key) return &row;
    }
    return nullptr;
}

// No folding happens here: the caller passes the key through settings_keys::catalog_key first, as
// catalog_entries does. An empty list keeps nothing local.
bool is_local_only(const std::vector<std::string>& local_only_keys, std::string_view catalog_key) {
    for (const auto& key : local_only_keys) {
        if (key == catalog_key) return true;
    }
    return false;
}

// Works on copies and leaves the dirty flags as they are, so calling it again on an unchanged
// state gives the same set.
std::map<std::string, state::PersistedSyncEntry> catalog_entries(const state::AgentState& state) {
    std::map<std::string, state::PersistedSyncEntry> out;
    for (const auto& [key, entry] : state.sync_entries) {
        if (!entry.dirty) continue;
        if (find_entry(key) == nullptr) continue;
        // The test uses the folded key, so listing the theme collection as local-only holds back
        // every single theme with it.
        if (is_local_only(state.sync.local_only_keys, settings_keys::catalog_key(key))) continue;
        // The entry keeps its own key, not the folded one, so two changed themes stay two entries.
        // The source is walked in key order, which makes the end the right hint for each insert.
        out.emplace_hint(out.end(), key, entry);
    }
    return out;
}

// Duplicates are left in: preferences with themes A and B and entries with B and C give A, B, B,
// C. A caller that must handle each theme once has to drop the repeats itself.
std::vector<std::string> theme_keys(const std::map<std::string, json::value>& preferences,
                                    const state::SyncEntries& entries) {
    std::vector<std::string> out;
    for (const auto& [key, value] : preferences) {
        if (settings_keys::custom_theme_id(key)) out.push_back(key);
    }
    // This second pass finds themes that have a sync entry but no preference value on this device.
    for (const auto& [key, entry] : entries) {
        if (settings_keys::custom_theme_id(key)) out.push_back(key);
    }
    return out;
}

Result<json::array, std::string> validate_custom_categories(const json::value& value) {
    if (value.is_string()) {
        const auto& text = value.get_string();
        // Only one level of text is unwrapped: a string whose JSON is itself a string fails the
        // array check below.
        auto parsed = protocol::json_text::parse_value(std::string_view(text.data(), text.size()));
        if (!parsed) return Err("custom_categories is not valid JSON: " + parsed.error().display());
        if (!parsed->is_array()) return Err(std::string("custom_categories must be a JSON array"));
        return std::move(parsed->get_array());
    }
    // The input is const, so this branch returns a copy that the caller may change freely. Null,
    // objects, numbers and booleans fall through to the error.
    if (value.is_array()) return value.get_array();
    return Err(std::string("custom_categories must be an array"));
}

// With members id, saveDir, name, icon, removing saveDir gives id, icon, name; stable_erase would
// give id, name, icon and so a different serialized text. An absent name leaves the object
// untouched.
void remove_member_swapping_last(json::object& object, std::string_view name) {
    // Boost.JSON's erase moves the last member into the freed place, which is the synced form's order.
    if (auto it = object.find(name); it != object.end()) object.erase(it);
}

// Text and array input both come out as an array, so the two stored forms of the same categories
// give the same result. The value passed in is not changed.
Result<json::value, std::string> portable_custom_categories(const json::value& value) {
    auto elements = validate_custom_categories(value);
    if (!elements) return Err(std::move(elements).error());
    json::array out = std::move(elements).value();
    for (auto& element : out) {
        // Elements that are not objects pass through as they are, and only a saveDir directly in
        // the element is removed, not one nested deeper.
        if (element.is_object()) remove_member_swapping_last(element.get_object(), "saveDir");
    }
    // Keep the parentheses: with braces the initializer-list constructor could be chosen and wrap
    // the array in a second one.
    return json::value(std::move(out));
}

}  // namespace quorvale::agent::sync
