// device_identity.hpp: the device identity the earlier desktop application left behind, and the
// host names a device may be called by.
// Every source here fails silently: a missing or odd source is simply not used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/process.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::device_identity {

inline constexpr std::string_view kLegacyIdKey = "cloud_device_id";
inline constexpr std::string_view kLegacyNameKey = "cloud_device_name";
inline constexpr std::string_view kLegacyKeyPrefix = "flutter.";
inline constexpr std::string_view kLegacyDefaultsDomain = "com.quorvale.app";
inline constexpr std::string_view kLegacySettingsFile = "settings.json";
inline constexpr std::chrono::seconds kCommandLimit{3};

// True for a UUID in one of its RFC 9562 text forms: 32 hex digits, hyphenated, braced or URN.
bool is_uuid_text(std::string_view text);

// The identity to adopt: nothing unless the id is a UUID once trimmed and lower-cased; the name
// cleaned (absent when nothing usable remains).
std::optional<state::LegacyIdentity> accept_legacy_identity(std::optional<std::string> id,
                                                            std::optional<std::string> name);

// The id and name members of the legacy settings file (the "flutter." member first, then the bare
// key; strings only), accepted as above. Nothing for a missing, unreadable or non-JSON file.
std::optional<state::LegacyIdentity> read_legacy_settings(const std::filesystem::path& engine_data_dir);

// `defaults read com.quorvale.app flutter.<key>` with `defaults` found on PATH: the trimmed
// standard output of a run that exits with 0 within 3 s and prints valid UTF-8 that is not blank.
// Anything else gives nothing, without a log line; a late child is killed. `runner` and `env`
// must outlive the wait.
boost::asio::awaitable<std::optional<std::string>> read_legacy_default(std::string key,
                                                                      platform::ProcessRunner& runner,
                                                                      const Environment& env);

// The INFO lines that say where an adopted identity came from: the legacy settings file at
// `source`, or the user defaults.
void log_legacy_lookup(const std::filesystem::path& source);
void log_legacy_found();

// The identity of the earlier application, looked up in the order the start uses: the settings
// file in `engine_data_dir` (on the blocking pool), then, when `read_defaults`, the id and the
// name from the user defaults one after the other. Logs where an adopted identity came from.
boost::asio::awaitable<std::optional<state::LegacyIdentity>> find_legacy_identity(
    std::filesystem::path engine_data_dir, bool read_defaults, platform::ProcessRunner& runner, const Environment& env);

// `scutil --get <name>`: the trimmed output of a successful run within 3 s, when not empty.
std::optional<std::string> read_scutil_name(std::string_view name, platform::ProcessRunner& runner,
                                            const Environment& env);

}  // namespace quorvale::agent::device_identity
