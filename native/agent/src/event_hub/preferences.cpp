// preferences.cpp: the agent preference readers.
// Several services read the same settings; one reader per setting keeps their answers identical.
#include "event_hub/preferences.hpp"

#include "base/text.hpp"

namespace quorvale::agent::event_hub::preferences {

namespace {

const boost::json::value* find(const PreferenceValues& values, std::string_view key) {
    // The map's default ordering compares std::string keys, so the view is copied into one for the
    // lookup. The pointer returned points into the map, so use it before the lock that guards the
    // map is released.
    const auto found = values.find(std::string(key));
    return found == values.end() ? nullptr : &found->second;
}

bool boolean_or(const PreferenceValues& values, std::string_view key, bool fallback) {
    const boost::json::value* value = find(values, key);
    // No conversion takes place: the number 1 or the text "true" gives the fallback, just like a
    // missing key.
    return value != nullptr && value->is_bool() ? value->get_bool() : fallback;
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

}  // namespace

std::optional<std::string> locale_setting(const PreferenceValues& values) {
    const boost::json::value* value = find(values, kLocaleKey);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view text = value->get_string();
    // The match is exact, so "System" or " system" comes back as a locale text.
    if (text == kSystemLocale) return std::nullopt;
    return std::string(text);
}

bool notify_on_complete(const event_hub::EventHub& hub) {
    // The guard must outlive the read of the tables. A caller that already has the hub's lock must
    // use the other overload, or it blocks on itself.
    auto guard = hub.lock();
    return notify_on_complete(guard.tables().view().preferences.values);
}

bool notify_on_complete(const PreferenceValues& values) { return boolean_or(values, kNotifyOnCompleteKey, true); }

bool keep_awake(const PreferenceValues& values) { return boolean_or(values, kKeepAwakeKey, false); }

CapturePromptDefaults capture_prompt_defaults(const PreferenceValues& values) {
    CapturePromptDefaults defaults;
    // A stored folder is ignored while remembering is off. When it is on, "  /data " becomes
    // "/data", and a text of blanks leaves the field unset.
    if (boolean_or(values, kRememberLastSaveDirKey, false)) {
        const boost::json::value* folder = find(values, kLastSaveDirKey);
        if (folder != nullptr && folder->is_string()) {
            std::string dir = trimmed(folder->get_string());
            if (!dir.empty()) defaults.last_save_dir = std::move(dir);
        }
    }
    defaults.silent_download = boolean_or(values, kSilentDownloadKey, false);
    defaults.silent_skip_selection = boolean_or(values, kSilentSkipSelectionKey, false);
    return defaults;
}

std::string default_save_dir(const event_hub::AgentStateTables& tables, const CapturePromptDefaults& defaults) {
    if (defaults.last_save_dir) return *defaults.last_save_dir;
    const protocol::DaemonSnapshot& daemon = tables.daemon();
    const auto& config = daemon.config.values;
    if (const auto found = config.find(std::string(kDaemonDefaultSaveDirKey)); found != config.end()) {
        std::string dir = trimmed(found->second);
        // A blank setting counts as missing and falls through to the save folder in the runtime
        // stats.
        if (!dir.empty()) return dir;
    }
    return trimmed(daemon.runtime_stats.save_dir);
}

}  // namespace quorvale::agent::event_hub::preferences
