/*
 * Checks the table of daemon config fields and the function that validates and normalises a text
 * for one of them. The first test walks the table and feeds each writable default back through
 * check_value, so that table and checker are held to agree. The second runs pairs of field name
 * and text through check_value and compares the outcome as text. The last looks at the error
 * itself, by its code and its arguments. The tests share no state beyond the table, so their order
 * does not matter.
 */
#include "protocol/daemon_config.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quorvale::protocol {
namespace {

TEST(DaemonConfigFields, TableShape) {
    // The count and the two end names pin the table's extent, so adding or removing a field means
    // updating this number, and the names too if it sits at either end.
    EXPECT_EQ(DAEMON_CONFIG_FIELDS.size(), 65u);
    EXPECT_EQ(DAEMON_CONFIG_FIELDS.front().name, "default_save_dir");
    EXPECT_EQ(DAEMON_CONFIG_FIELDS.back().name, "log_max_size_mb");
    std::set<std::string_view> names;
    for (const auto& field : DAEMON_CONFIG_FIELDS) {
        SCOPED_TRACE(field.name);
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate field shows up.
        EXPECT_TRUE(names.insert(field.name).second);
        // Every default but the read-only ones passes the field's own check unchanged.
        if (field.kind != DaemonConfigKind::read_only) {
            // check_value returns normalised text, so a default has to be in normal form already:
            // a ratio written as "2.50" would come back as "2.5" and fail the comparison below.
            auto checked = daemon_config::check_value(field.name, field.default_value);
            // ASSERT leaves the test here on an error, because the next line dereferences the
            // result.
            ASSERT_TRUE(checked.ok()) << checked.error().display();
            EXPECT_EQ(*checked, field.default_value);
        }
    }
    EXPECT_EQ(daemon_config::field_default("auto_max_connections"), "16");
    EXPECT_EQ(daemon_config::field_default("bt_port_end"), "6891");
    EXPECT_EQ(daemon_config::field_default("bt_tracker_sub_updated_at"), "0");
    // An unknown name yields an empty text and no error, so an empty result alone does not prove
    // that the field exists.
    EXPECT_EQ(daemon_config::field_default("max_tasks"), "");
    // Names are matched with their case: a capital first letter is enough to miss.
    EXPECT_EQ(daemon_config::find_field("Max_concurrent_tasks"), nullptr);
    ASSERT_NE(daemon_config::find_field("proxy_port"), nullptr);
    // The port is a text field and not an integer one, which is why " 80x " passes in CheckValue
    // with only its spaces removed.
    EXPECT_EQ(daemon_config::find_field("proxy_port")->kind, DaemonConfigKind::text);
}

// The rows also fix the order of the checks. Unknown and read-only names fail whatever the text
// is. Outer whitespace goes before the text is judged, so "\nMozilla\n" passes while "a\nb" fails,
// and "  " gives the same error as "". Integers are parsed as signed 64-bit before their range is
// checked: -9223372036854775808 parses and fails the range, one less fails the parse. For ratios
// 1e400 is refused as not finite, while 1e-400 becomes 0.
TEST(DaemonConfigFields, CheckValue) {
    const struct {
        const char* name;
        std::string text;
        const char* result;  // the normalised text, or the error's display text
    } cases[] = {
        {"domain_conn_caps", "anything", "daemon config field is read-only: domain_conn_caps"},
        {"ed2k_server_sub_cache", "", "daemon config field is read-only: ed2k_server_sub_cache"},
        {"max_tasks", "5", "unknown daemon config field: max_tasks"},
        {"bt_enabled", " 1 ", "true"},
        {"bt_enabled", "0", "false"},
        {"bt_enabled", "\u3000false\u00a0", "false"},
        {"bt_enabled", "yes", "invalid daemon config value for bt_enabled: expected boolean, got \"yes\""},
        {"bt_enabled", "True", "invalid daemon config value for bt_enabled: expected boolean, got \"True\""},
        {"bt_enabled", "a\"b\\c\x01", "invalid daemon config value for bt_enabled: expected boolean, got \"a\\\"b\\\\c\\u{1}\""},
        {"max_concurrent_tasks", "0", "invalid daemon config value for max_concurrent_tasks: must be between 1 and 1024"},
        {"max_concurrent_tasks", "12x", "invalid daemon config value for max_concurrent_tasks: invalid digit found in string"},
        {"max_concurrent_tasks", "", "invalid daemon config value for max_concurrent_tasks: cannot parse integer from empty string"},
        {"max_concurrent_tasks", "  ", "invalid daemon config value for max_concurrent_tasks: cannot parse integer from empty string"},
        {"max_concurrent_tasks", "-", "invalid daemon config value for max_concurrent_tasks: invalid digit found in string"},
        {"max_concurrent_tasks", "1 2", "invalid daemon config value for max_concurrent_tasks: invalid digit found in string"},
        {"max_concurrent_tasks", "+07", "7"},
        {"max_concurrent_tasks", "1024", "1024"},
        {"speed_limit_bytes", "9223372036854775807", "9223372036854775807"},
        {"speed_limit_bytes", "9223372036854775808",
         "invalid daemon config value for speed_limit_bytes: number too large to fit in target type"},
        {"speed_limit_bytes", "-9223372036854775809",
         "invalid daemon config value for speed_limit_bytes: number too small to fit in target type"},
        {"speed_limit_bytes", "-9223372036854775808",
         "invalid daemon config value for speed_limit_bytes: must be between 0 and 9223372036854775807"},
        {"max_auto_retries", "-1", "-1"},
        {"max_auto_retries", "-2", "invalid daemon config value for max_auto_retries: must be between -1 and 20"},
        {"bt_seed_ratio_limit", "-0.5", "invalid daemon config value for bt_seed_ratio_limit: must be a finite number >= 0"},
        {"bt_seed_ratio_limit", "inf", "invalid daemon config value for bt_seed_ratio_limit: must be a finite number >= 0"},
        {"bt_seed_ratio_limit", "NaN", "invalid daemon config value for bt_seed_ratio_limit: must be a finite number >= 0"},
        {"bt_seed_ratio_limit", "1e400", "invalid daemon config value for bt_seed_ratio_limit: must be a finite number >= 0"},
        {"bt_seed_ratio_limit", "1e-400", "0"},
        {"bt_seed_ratio_limit", "2.50", "2.5"},
        {"bt_seed_ratio_limit", "1.50", "1.5"},
        {"bt_seed_ratio_limit", "2.0", "2"},
        {"bt_seed_ratio_limit", "1e3", "1000"},
        {"bt_seed_ratio_limit", "1e23", "100000000000000000000000"},
        {"bt_seed_ratio_limit", "0.0001", "0.0001"},
        {"bt_seed_ratio_limit", "123456789.125", "123456789.125"},
        {"bt_seed_ratio_limit", "+.5", "0.5"},
        {"bt_seed_ratio_limit", "3.", "3"},
        {"bt_seed_ratio_limit", "0.0000001", "0.0000001"},
        {"bt_seed_ratio_limit", "", "invalid daemon config value for bt_seed_ratio_limit: cannot parse float from empty string"},
        {"bt_seed_ratio_limit", ".", "invalid daemon config value for bt_seed_ratio_limit: invalid float literal"},
        {"bt_seed_ratio_limit", "1e", "invalid daemon config value for bt_seed_ratio_limit: invalid float literal"},
        {"bt_seed_ratio_limit", "0x10", "invalid daemon config value for bt_seed_ratio_limit: invalid float literal"},
        {"bt_seed_ratio_limit", "1,5", "invalid daemon config value for bt_seed_ratio_limit: invalid float literal"},
        {"proxy_mode", "Manual", "invalid daemon config value for proxy_mode: must be one of none, system, manual, auto"},
        {"proxy_mode", " manual ", "manual"},
        {"file_exists_behavior", "move", "invalid daemon config value for file_exists_behavior: must be one of rename, overwrite, skip, ask"},
        {"global_user_agent", " Mozilla\t5.0 ", "Mozilla\t5.0"},
        {"global_user_agent", "a\nb", "invalid daemon config value for global_user_agent: must not contain control characters"},
        {"global_user_agent", "a\x7f", "invalid daemon config value for global_user_agent: must not contain control characters"},
        {"global_user_agent", "\nMozilla\n", "Mozilla"},
        {"proxy_port", " 80x ", "80x"},
        {"default_save_dir", "  /Users/me/Downloads  ", "/Users/me/Downloads"},
        {"component_mirror_base", " HTTPS://mirror.example/dl/ ", "https://mirror.example/dl"},
        {"component_mirror_base", "", ""},
        {"component_mirror_base", "http://mirror.example", "invalid daemon config value for component_mirror_base: must start with https://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.text);
        auto checked = daemon_config::check_value(c.name, c.text);
        // Success and failure are folded into one string, so a row expecting a value fails with
        // the error's text shown, and the reverse.
        EXPECT_EQ(checked.ok() ? *checked : checked.error().display(), c.result);
    }
}

TEST(DaemonConfigFields, ErrorKinds) {
    // The error compares directly with a DaemonConfigErrc, so callers can branch on the kind
    // without matching display text.
    EXPECT_TRUE(daemon_config::check_value("max_tasks", "1").error() == DaemonConfigErrc::unknown_field);
    EXPECT_TRUE(daemon_config::check_value("domain_conn_caps", "1").error() == DaemonConfigErrc::read_only);
    auto invalid = daemon_config::check_value("bt_enabled", "yes");
    EXPECT_TRUE(invalid.error() == DaemonConfigErrc::invalid_value);
    // The first argument is the field name, the same one that the display text places after
    // "invalid daemon config value for".
    EXPECT_EQ(invalid.error().args().at(0), "bt_enabled");
}

}  // namespace
}  // namespace quorvale::protocol
