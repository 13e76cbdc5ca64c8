// settings_keys.hpp: which JSON value each dotted settings key accepts, and the text form of an accepted value.
// Pure functions; a refusal is one error text naming the key as the caller gave it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace quorvale::protocol::settings_keys {

namespace json = boost::json;

// The collection key of the user's themes; each theme is stored under it plus "." and a key id.
inline constexpr std::string_view kCustomThemesKey = "appearance.custom_themes";
inline constexpr std::string_view kCustomCategoriesKey = "custom_categories";
inline constexpr std::string_view kFileIconPackKey = "appearance.file_icon_pack";
// Themes are bounded in their JSON-written size, quotes and escapes included.
inline constexpr std::size_t kCustomThemeLimit = 65536;

// "appearance.custom_themes" for a valid per-theme key, the key itself for any other key.
std::string_view catalog_key(std::string_view key);
// The theme id of a valid per-theme key (its key id with dots turned to hyphens), else nothing.
std::optional<std::string> custom_theme_id(std::string_view key);

bool is_bool_key(std::string_view key);
// One of the integer keys (the ratio keys are not among them).
bool is_number_key(std::string_view key);
// "builtin:<id>" or "custom:<id>", the id being hyphen-joined segments of [a-z0-9_], 1 to 64 bytes.
bool is_icon_pack_ref(std::string_view text);

// Success, or the text of the first rule the value breaks. `key` is the catalog key.
[[nodiscard]] Result<void, std::string> validate_value(std::string_view key, const json::value& value);
// The validated value as the text a daemon-held setting is stored as, or the error text.
[[nodiscard]] Result<std::string, std::string> value_to_text(std::string_view key, const json::value& value);

}  // namespace quorvale::protocol::settings_keys
