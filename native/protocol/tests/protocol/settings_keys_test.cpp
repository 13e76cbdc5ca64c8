/*
 * Pins the rules for settings keys and their values: which keys name a single theme, which kind of
 * value a key takes, what validate_value refuses and how value_to_text turns a value into text.
 * Values are given as JSON text and pass through the parse helper, so a row can tell 2 from 2.0 or
 * a string from an array. Failures are compared by their full message, so rewording one in the
 * library breaks these tables. The tests share no state and can run in any order.
 */
#include "protocol/settings_keys.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol::settings_keys {
namespace {

// Dereferences without a check, so rows must hold well-formed JSON. Broken theme or category text
// is therefore wrapped in a JSON string, which parses here and fails only inside validate_value.
json::value parse(std::string_view text) { return *json_text::parse_value(text); }

// A theme key is the fixed prefix, a dot and one or more non-empty segments; the id joins the
// segments with hyphens, so "ocean.blue" becomes "ocean-blue". Capitals, spaces and hyphens in a
// segment make it an ordinary key.
TEST(SettingsKeys, PerThemeKeys) {
    const struct {
        const char* key;
        const char* theme;  // nullptr: an ordinary key
    } cases[] = {
        {"appearance.custom_themes.ocean", "ocean"},
        {"appearance.custom_themes.ocean.blue", "ocean-blue"},
        {"appearance.custom_themes.a_1.b2", "a_1-b2"},
        {"appearance.custom_themes.Ocean", nullptr},
        {"appearance.custom_themes.ocean-blue", nullptr},
        {"appearance.custom_themes.ocean.", nullptr},
        {"appearance.custom_themes..ocean", nullptr},
        {"appearance.custom_themes.ocean..blue", nullptr},
        {"appearance.custom_themes.", nullptr},
        {"appearance.custom_themes", nullptr},
        {"appearance.custom_themesX", nullptr},
        {"appearance.custom_themesXocean", nullptr},
        {"appearance.custom_themes.oce an", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto theme = custom_theme_id(c.key);
        if (c.theme == nullptr) {
            EXPECT_FALSE(theme.has_value());
            // An ordinary key is its own catalog key, even when it resembles a theme key.
            EXPECT_EQ(catalog_key(c.key), c.key);
        } else {
            EXPECT_EQ(theme, std::optional<std::string>(c.theme));
            // All theme keys share one catalog entry, whatever their id.
            EXPECT_EQ(catalog_key(c.key), "appearance.custom_themes");
        }
    }
    // The longest id allowed. One more character and the key is no longer a theme key, so
    // catalog_key returns it whole.
    const std::string id64(64, 'a');
    EXPECT_EQ(custom_theme_id("appearance.custom_themes." + id64), id64);
    EXPECT_FALSE(custom_theme_id("appearance.custom_themes." + id64 + "a").has_value());
    EXPECT_EQ(catalog_key("appearance.custom_themes." + id64 + "a"), "appearance.custom_themes." + id64 + "a");
}

// The form is "builtin:" or "custom:" in lower case, then an id of lower-case letters, digits,
// underscores and hyphens. A hyphen may not start or end the id, nor stand next to another.
TEST(SettingsKeys, IconPackReferences) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"builtin:classic", true}, {"custom:my-pack", true},   {"custom:my-pack_2", true}, {"builtin:", false},
        {"Builtin:x", false},      {"custom:a--b", false},     {"other:x", false},         {"custom:-a", false},
        {"custom:a-", false},      {"custom:A", false},        {"custom", false},          {"custom:a:b", false},
        {"custom:a.b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_icon_pack_ref(c.text), c.valid);
    }
    // The limit of 64 counts the id alone: with its prefix this accepted reference has 72
    // characters.
    EXPECT_TRUE(is_icon_pack_ref("builtin:" + std::string(64, 'x')));
    EXPECT_FALSE(is_icon_pack_ref("builtin:" + std::string(65, 'x')));
}

// Key names are matched with case. The number kind covers whole-number settings:
// bt.seed_ratio_limit belongs to neither kind, although validate_value does require a number for
// it.
TEST(SettingsKeys, KeyKinds) {
    EXPECT_TRUE(is_bool_key("bt.enabled"));
    EXPECT_TRUE(is_bool_key("ed2k.server_sub_enabled"));
    EXPECT_TRUE(is_bool_key("general.floating_ball_active_only"));
    EXPECT_FALSE(is_bool_key("bt.Enabled"));
    EXPECT_FALSE(is_bool_key("bt.seed_ratio_limit"));
    EXPECT_TRUE(is_number_key("appearance.custom_color"));
    EXPECT_TRUE(is_number_key("bt.seed_inactive_time_limit_minutes"));
    EXPECT_FALSE(is_number_key("bt.seed_ratio_limit"));
    EXPECT_FALSE(is_number_key("download.keep_awake"));
}

// Bounds are tested on both sides where the type allows it. 9223372036854775807 is the largest
// signed 64-bit value, so the next number is refused as not an integer instead of out of range.
// Integer keys refuse 1.0, while ratio keys take whole and fractional numbers and also -0.0. A key
// the catalog doesn't know must still hold a string.
TEST(SettingsKeys, ValidateValue) {
    // A JSON string whose content is an array: it passes the check for theme text and fails the
    // one for an object.
    const std::string theme_array = R"("[1,2]")";
    const struct {
        const char* key;
        std::string value;
        // Parser positions count within the inner text: {"a": has five bytes, hence column 5.
        const char* error;
    } cases[] = {
        {"download.max_concurrent_tasks", "0", "download.max_concurrent_tasks must be between 1 and 1024"},
        {"download.max_concurrent_tasks", "1024", ""},
        {"download.max_concurrent_tasks", "1025", "download.max_concurrent_tasks must be between 1 and 1024"},
        {"download.max_auto_retries", "-1", ""},
        {"download.max_auto_retries", "20", ""},
        {"download.max_auto_retries", "-2", "download.max_auto_retries must be between -1 and 20"},
        {"download.max_auto_retries", "21", "download.max_auto_retries must be between -1 and 20"},
        {"download.speed_limit_bytes", "1.0", "download.speed_limit_bytes must be integer"},
        {"download.speed_limit_bytes", "-5", "download.speed_limit_bytes must be between 0 and 9223372036854775807"},
        {"download.speed_limit_bytes", "9223372036854775807", ""},
        {"download.speed_limit_bytes", "9223372036854775808", "download.speed_limit_bytes must be integer"},
        {"download.speed_limit_bytes", R"("5")", "download.speed_limit_bytes must be integer"},
        {"appearance.custom_color", "4294967295", ""},
        {"appearance.custom_color", "4294967296", "appearance.custom_color must be between 0 and 4294967295"},
        {"bt.seed_ratio_limit", "0", ""},
        {"bt.seed_ratio_limit", "1", ""},
        {"bt.seed_ratio_limit", "2.5", ""},
        {"bt.seed_ratio_limit", "-0.0", ""},
        {"bt.seed_ratio_limit", "-0.5", "bt.seed_ratio_limit must be a non-negative number"},
        {"bt.seed_post_ratio_limit", R"("1")", "bt.seed_post_ratio_limit must be a non-negative number"},
        {"bt.enabled", R"("true")", "bt.enabled must be boolean"},
        {"bt.enabled", "false", ""},
        {"general.locale", "1", "general.locale must be string"},
        {"general.locale", R"("zh-TW")", ""},
        {"some.unknown_key", R"("anything")", ""},
        {"some.unknown_key", "null", "some.unknown_key must be string"},
        {"appearance.theme_mode", R"("system")", ""},
        {"appearance.theme_mode", R"("System")", "appearance.theme_mode has unknown value"},
        {"appearance.theme_mode", R"("")", "appearance.theme_mode has unknown value"},
        {"bt.seed_then_action", R"("delete_files")", ""},
        {"general.update_channel", R"("beta")", "general.update_channel has unknown value"},
        {"appearance.file_icon_pack", R"("builtin:classic")", ""},
        {"appearance.file_icon_pack", R"("custom:a--b")", "appearance.file_icon_pack must be builtin:<id> or custom:<id>"},
        {"appearance.file_icon_pack", R"("other:x")", "appearance.file_icon_pack must be builtin:<id> or custom:<id>"},
        {"appearance.custom_themes", R"("{\"a\":1}")", ""},
        {"appearance.custom_themes", R"(" {} ")", ""},
        {"appearance.custom_themes", R"({"a":1})", "custom theme must be the theme file text"},
        {"appearance.custom_themes", theme_array, "custom theme must be a JSON object"},
        {"appearance.custom_themes", R"("{\"a\":")", "custom theme is not valid JSON: EOF while parsing a value at line 1 column 5"},
        {"custom_categories", R"("[]")", ""},
        {"custom_categories", R"([{"id":"x"}])", ""},
        {"custom_categories", R"([1])", "custom_categories entries must be objects"},
        {"custom_categories", R"("[{},2]")", "custom_categories entries must be objects"},
        {"custom_categories", R"("{}")", "custom_categories must be a JSON array"},
        {"custom_categories", R"("[")", "custom_categories is not valid JSON: EOF while parsing a list at line 1 column 1"},
        {"custom_categories", "5", "custom_categories must be an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        auto valid = validate_value(c.key, parse(c.value));
        EXPECT_EQ(valid.ok() ? "" : valid.error(), c.error);
    }
}

// The limit is on the theme as JSON writes it: the string's own quotes and escapes count.
TEST(SettingsKeys, CustomThemeSizeLimit) {
    // {"k":"x...x"}: 4 inner quotes written as 2 bytes each, 4 other bytes, 2 outer quotes.
    auto theme_of_written_size = [](std::size_t size) {
        // Fourteen bytes are fixed: 8 for the escaped inner quotes, 4 for the brace, k, colon and
        // brace, 2 for the outer quotes. A size below 14 would wrap around, as the subtraction is
        // unsigned.
        std::string text = R"({"k":")" + std::string(size - 14, 'x') + R"("})";
        std::string written;
        json_writer::string(written, text);
        // Confirms that sum against the real writer, so a change in escaping shows up here and not
        // as a puzzling limit failure.
        EXPECT_EQ(written.size(), size);
        return json::value(json::string(text));
    };
    EXPECT_TRUE(validate_value("appearance.custom_themes", theme_of_written_size(65536)).ok());
    // The unescaped text is only 65531 bytes here, under the limit, so this refusal proves that
    // the written form is what counts.
    auto over = validate_value("appearance.custom_themes", theme_of_written_size(65537));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "custom theme exceeds 65536 bytes");
}

// Numbers keep the form they arrived in, so 2.0 and 2 give different texts, and strings lose their
// quotes and escapes. A custom_categories array has no text form although validate_value accepts
// it; the same list inside a string passes through.
TEST(SettingsKeys, ValueToText) {
    const struct {
        const char* key;
        const char* value;
        const char* text;
        const char* error;
    } cases[] = {
        {"download.max_concurrent_tasks", "5", "5", ""},
        {"download.max_auto_retries", "-1", "-1", ""},
        {"bt.enabled", "true", "true", ""},
        {"bt.enabled", "false", "false", ""},
        {"bt.seed_ratio_limit", "1.5", "1.5", ""},
        {"bt.seed_ratio_limit", "2.0", "2.0", ""},
        {"bt.seed_ratio_limit", "2", "2", ""},
        {"bt.seed_ratio_limit", "1e21", "1e21", ""},
        {"general.locale", R"("zh \"TW\"")", "zh \"TW\"", ""},
        {"custom_categories", R"([{"id":"x"}])", "", "custom_categories has unsupported config value"},
        {"custom_categories", R"("[]")", "[]", ""},
        {"bt.enabled", "1", "", "bt.enabled must be boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        auto text = value_to_text(c.key, parse(c.value));
        EXPECT_EQ(text.ok() ? "" : text.error(), c.error);
        // Failing rows leave the text column empty, and there is no result to dereference.
        if (text.ok()) {
            EXPECT_EQ(*text, c.text);
        }
    }
}

}  // namespace
}  // namespace quorvale::protocol::settings_keys
