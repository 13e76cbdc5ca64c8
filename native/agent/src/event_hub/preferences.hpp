// preferences.hpp: the few agent settings services read at the moment they act: the locale, the
// completion switch and the defaults of a capture or new-download prompt.
// Readers never fail: a missing key or a value of another JSON type gives the fixed default.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "event_hub/event_hub.hpp"
#include "event_hub/state_tables.hpp"

namespace quorvale::agent::event_hub::preferences {

inline constexpr std::string_view kLocaleKey = "general.locale";
inline constexpr std::string_view kNotifyOnCompleteKey = "download.notify_on_complete";
inline constexpr std::string_view kKeepAwakeKey = "download.keep_awake";
inline constexpr std::string_view kRememberLastSaveDirKey = "download.remember_last_save_dir";
inline constexpr std::string_view kLastSaveDirKey = "download.last_save_dir";
inline constexpr std::string_view kSilentDownloadKey = "download.silent_download";
inline constexpr std::string_view kSilentSkipSelectionKey = "download.silent_skip_selection";
// The daemon configuration key of its own default folder.
inline constexpr std::string_view kDaemonDefaultSaveDirKey = "default_save_dir";
// The locale value that means "follow the operating system".
inline constexpr std::string_view kSystemLocale = "system";

// The `values` of the agent preferences, keyed by setting.
using PreferenceValues = std::map<std::string, boost::json::value>;

struct CapturePromptDefaults {
    std::optional<std::string> last_save_dir;  // trimmed, never blank
    bool silent_download = false;
    bool silent_skip_selection = false;
    bool operator==(const CapturePromptDefaults&) const = default;
};

// The chosen locale as stored (untrimmed); none for "system", a missing key or a non-text.
// Callers hold the hub's lock.
std::optional<std::string> locale_setting(const PreferenceValues& values);

// Whether to announce completed downloads; true unless the setting is the boolean false.
// Takes and releases the hub's lock itself.
bool notify_on_complete(const event_hub::EventHub& hub);

// The same read from preference values the caller holds under the hub's lock.
bool notify_on_complete(const PreferenceValues& values);

// Whether to keep the machine awake while downloads are active; only the boolean true says so.
// Callers hold the hub's lock.
bool keep_awake(const PreferenceValues& values);

// The prompt defaults; the remembered folder only while remembering is switched on.
// Callers hold the hub's lock.
CapturePromptDefaults capture_prompt_defaults(const PreferenceValues& values);

// The folder a prompt proposes: the remembered one, else the daemon's default folder, else the
// daemon's current save folder (possibly empty). Callers hold the hub's lock.
std::string default_save_dir(const event_hub::AgentStateTables& tables, const CapturePromptDefaults& defaults);

}  // namespace quorvale::agent::event_hub::preferences
