// settings_keys.cpp: which JSON value each dotted settings key accepts, and the text form of an accepted value.
// The key tables are constant arrays compared by length and bytes; nothing is built at run time.
#include "protocol/settings_keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "protocol/json_writer.hpp"
#include "protocol/json_check.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol::settings_keys {

namespace {

// Decides whether a JSON value may be kept under a dotted settings key and turns accepted values
// into text. validate_value takes the theme and category keys first, then the bool, integer and
// ratio keys, and treats whatever is left as a string key, so a key found in no table passes with
// any string. value_to_text runs validate_value before it converts, so both give the same
// refusals. Keys are compared whole, which is why a per-theme key has to go through catalog_key
// first: passed as it is, it would be checked as a plain string. The only shared state is the
// constant tables.
constexpr std::array<std::string_view, 31> kBoolKeys = {
    "general.auto_check_update",     "general.clipboard_watch",       "general.floating_ball_enabled",
    "general.floating_ball_active_only", "ui.show_sidebar_status",    "ui.show_sidebar_queues",
    "ui.show_sidebar_category",      "ui.show_sidebar_rss",           "ui.show_activity_rss",
    "ui.show_activity_webhooks",     "ui.show_activity_theme",        "ui.show_activity_account",
    "ui.show_titlebar_pause_all",    "ui.show_titlebar_resume_all",   "ui.show_titlebar_settings",
    "ui.show_titlebar_theme",        "download.cdn_multi_enabled",    "download.auto_resume_on_start",
    "download.remember_last_save_dir", "download.use_server_time",    "download.notify_on_complete",
    "download.silent_download",      "download.keep_awake",           "bt.enabled",
    "bt.enable_dht",                 "bt.enable_upnp",                "bt.enable_utp",
    "bt.tracker_sub_enabled",        "ed2k.enable_kad",               "ed2k.enable_upnp",
    "ed2k.server_sub_enabled",
};

// One row of the integer table; both bounds are themselves accepted values. find_key reads the
// member named `key`, so a row type used with it has to keep that name.
struct IntegerKey {
    std::string_view key;
    std::int64_t lowest;
    std::int64_t highest;
};

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The array size has to equal the number of rows. A larger size would compile and add rows with an
// empty key, which find_key would then match for an empty key.
constexpr std::array<IntegerKey, 11> kIntegerKeys = {{
    {"download.max_concurrent_tasks", 1, 1024},
    {"download.default_segments", 0, 512},
    {"download.auto_max_connections", 0, 128},
    {"download.cdn_max_nodes", 0, 8},
    {"download.speed_limit_bytes", 0, kI64Max},
    {"download.max_auto_retries", -1, 20},
    {"download.auto_retry_delay_secs", 0, 86400},
    {"appearance.custom_color", 0, 4294967295},
    {"bt.seed_max_active", 0, kI64Max},
    {"bt.seed_time_limit_minutes", 0, kI64Max},
    {"bt.seed_inactive_time_limit_minutes", 0, kI64Max},
}};

// Kept apart from the integer rows because these two also take fractions.
constexpr std::array<std::string_view, 2> kRatioKeys = {"bt.seed_ratio_limit", "bt.seed_post_ratio_limit"};

struct ChoiceKey {
    std::string_view key;
    std::array<std::string_view, 3> values;  // unused places are empty
};

// A row with two choices leaves its third place empty; validate_value skips empty places, so an
// empty string is not accepted as a choice.
constexpr std::array<ChoiceKey, 4> kChoiceKeys = {{
    {"appearance.theme_mode", {"dark", "light", "system"}},
    {"general.update_channel", {"stable", "frontier"}},
    {"bt.seed_limit_operator", {"or", "and"}},
    {"bt.seed_then_action", {"stop", "delete", "delete_files"}},
}};

// Works for both row types; the pointer it gives points into the constant table and so stays
// valid, and null means the key has no row.
template <typename Table>
auto find_key(const Table& table, std::string_view key) -> decltype(&table[0]) {
    for (const auto& row : table) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

bool contains(std::span<const std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// 1 to 64 bytes of non-empty segments of a-z, 0-9 and "_" joined by single `separator`s.
bool is_segmented_id(std::string_view id, char separator) {
    if (id.empty() || id.size() > 64) return false;
    // True at the start and after each separator, so a leading or doubled separator is refused.
    // With '.', "a..b" clears the flag at "a", sets it at the first dot and fails at the second.
    bool segment_empty = true;
    for (char c : id) {
        if (c == separator) {
            if (segment_empty) return false;
            segment_empty = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            segment_empty = false;
        } else {
            return false;
        }
    }
    // A trailing separator leaves the flag set, so "a." is refused here.
    return !segment_empty;
}

// The key id of a valid per-theme key.
std::optional<std::string_view> theme_key_id(std::string_view key) {
    constexpr std::size_t kPrefix = kCustomThemesKey.size() + 1;
    // The length test has to come first: it guarantees that the byte read after the 24-byte
    // collection key exists, and that at least one byte of id follows the dot.
    if (key.size() <= kPrefix || !key.starts_with(kCustomThemesKey) || key[kCustomThemesKey.size()] != '.') {
        return std::nullopt;
    }
    const std::string_view id = key.substr(kPrefix);
    if (!is_segmented_id(id, '.')) return std::nullopt;
    // The id is a view into the caller's key and is valid only as long as that text is.
    return id;
}

Result<void, std::string> fail(std::string text) { return Err(std::move(text)); }

Result<void, std::string> validate_custom_theme(const json::value& value) {
    if (!value.is_string()) return fail("custom theme must be the theme file text");
    const auto& text = value.get_string();
    const std::string_view theme(text.data(), text.size());
    // Measured before the JSON check, so an oversized theme is refused without being parsed.
    // Exactly kCustomThemeLimit still passes.
    if (json_writer::string_size(theme) > kCustomThemeLimit) {
        return fail(fmt::format("custom theme exceeds {} bytes", kCustomThemeLimit));
    }
    // Only the shape matters here; the theme text is stored as it came.
    const auto kind = json_text::check_value(theme);
    if (!kind) return fail("custom theme is not valid JSON: " + kind.error().display());
    if (*kind != json::kind::object) return fail("custom theme must be a JSON object");
    return {};
}

// Takes either a real array or a string holding the JSON text of one. An empty array passes, and
// the members of each entry are not examined.
Result<void, std::string> validate_custom_categories(const json::value& value) {
    // Declared outside the branch because `array` may point into it until the loop below has
    // finished.
    json::value parsed_holder;
    const json::array* array = nullptr;
    if (value.is_string()) {
        const auto& text = value.get_string();
        auto parsed = json_text::parse_value(std::string_view(text.data(), text.size()));
        if (!parsed) return fail("custom_categories is not valid JSON: " + parsed.error().display());
        parsed_holder = std::move(parsed).value();
        if (!parsed_holder.is_array()) return fail("custom_categories must be a JSON array");
        // Taken only after the move, so that it points into the holder and not into the temporary
        // parse result.
        array = &parsed_holder.get_array();
    } else if (value.is_array()) {
        array = &value.get_array();
    } else {
        return fail("custom_categories must be an array");
    }
    for (const auto& element : *array) {
        if (!element.is_object()) return fail("custom_categories entries must be objects");
    }
    return {};
}

// The value as a signed 64-bit integer, if it is a JSON integer in that range.
std::optional<std::int64_t> as_i64(const json::value& value) {
    // The number may be held as signed or unsigned, so both are tried. An unsigned 5 is accepted,
    // 9223372036854775808 is one too large, and 1.0 is a double and gives nothing.
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(kI64Max)) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

}  // namespace

// For other keys the result is the caller's own view, so it must not outlive the key passed in.
std::string_view catalog_key(std::string_view key) { return theme_key_id(key) ? kCustomThemesKey : key; }

std::optional<std::string> custom_theme_id(std::string_view key) {
    const auto id = theme_key_id(key);
    if (!id) return std::nullopt;
    std::string theme(*id);
    // A key id cannot contain a hyphen, so different key ids cannot end up as the same theme id:
    // "solar.dark" becomes "solar-dark".
    std::replace(theme.begin(), theme.end(), '.', '-');
    return theme;
}

bool is_bool_key(std::string_view key) { return contains(kBoolKeys, key); }

bool is_number_key(std::string_view key) { return find_key(kIntegerKeys, key) != nullptr; }

bool is_icon_pack_ref(std::string_view text) {
    // Split at the first colon; a second one would fall into the id and be refused there.
    // "custom:my-pack_2" passes, "custom:" fails on its empty id.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view prefix = text.substr(0, colon);
    if (prefix != "builtin" && prefix != "custom") return false;
    return is_segmented_id(text.substr(colon + 1), '-');
}

Result<void, std::string> validate_value(std::string_view key, const json::value& value) {
    if (key == kCustomThemesKey) return validate_custom_theme(value);
    if (key == kCustomCategoriesKey) return validate_custom_categories(value);
    if (is_bool_key(key)) {
        if (!value.is_bool()) return fail(fmt::format("{} must be boolean", key));
        return {};
    }
    if (const IntegerKey* row = find_key(kIntegerKeys, key)) {
        // The type is checked before the range, so for "download.max_concurrent_tasks" the value
        // 4.0 is refused as not an integer and 0 as out of range.
        const auto number = as_i64(value);
        if (!number) return fail(fmt::format("{} must be integer", key));
        if (*number < row->lowest || *number > row->highest) {
            return fail(fmt::format("{} must be between {} and {}", key, row->lowest, row->highest));
        }
        return {};
    }
    if (contains(kRatioKeys, key)) {
        // A JSON number is never NaN, so "not below zero" is the whole test; -0.0 passes.
        if (!value.is_number() || value.to_number<double>() < 0) {
            return fail(fmt::format("{} must be a non-negative number", key));
        }
        return {};
    }
    // From here on only strings pass, whether or not the key is known; null, arrays and objects
    // stop here.
    if (!value.is_string()) return fail(fmt::format("{} must be string", key));
    const auto& string = value.get_string();
    const std::string_view text(string.data(), string.size());
    if (const ChoiceKey* row = find_key(kChoiceKeys, key)) {
        const bool known = std::any_of(row->values.begin(), row->values.end(),
                                       [&](std::string_view choice) { return !choice.empty() && choice == text; });
        if (!known) return fail(fmt::format("{} has unknown value", key));
        return {};
    }
    if (key == kFileIconPackKey && !is_icon_pack_ref(text)) {
        return fail(fmt::format("{} must be builtin:<id> or custom:<id>", key));
    }
    return {};
}

Result<std::string, std::string> value_to_text(std::string_view key, const json::value& value) {
    if (auto valid = validate_value(key, value); !valid) return Err(std::move(valid).error());
    // Converts by the kind the value has, not by the key: a ratio of 2 takes an integer branch and
    // 2.5 the double one.
    switch (value.kind()) {
        case json::kind::bool_: return std::string(value.get_bool() ? "true" : "false");
        case json::kind::int64: return std::to_string(value.get_int64());
        case json::kind::uint64: return std::to_string(value.get_uint64());
        case json::kind::double_: return json_writer::format_f64(value.get_double());
        case json::kind::string: return std::string(value.get_string().data(), value.get_string().size());
        // Reached by "custom_categories" given as a real array, which passes validation but has no
        // text form here. The same list given as a JSON string is returned unchanged above.
        default: break;
    }
    return Err(fmt::format("{} has unsupported config value", key));
}

}  // namespace quorvale::protocol::settings_keys
