/*
 * Checks two config records that share a shape, a revision and a map of values, but differ in what
 * a value may be: DaemonConfigSnapshot takes strings only, while AgentPreferencesDto also takes
 * numbers, null, booleans and nested objects. One table runs each text through both types. The
 * later tests cover text input, the order of written keys, the values map on its own and the texts
 * of DaemonConfigError.
 */
#include "protocol/config.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// T needs a from_value whose result has ok() and error(). The parse is dereferenced unchecked, so
// text must be well-formed JSON.
template <typename T>
std::string config_read_error(const std::string& text) {
    auto read = T::from_value(*json_text::parse_value(text));
    return read.ok() ? "" : read.error().display();
}

// With both members absent the error names revision; values is named once revision is present.
// 18446744073709551615 is 2^64 - 1, the largest u64, which a signed 64-bit integer could not hold.
TEST(ConfigRecords, ReadingRules) {
    const struct {
        const char* name;
        const char* json;
        const char* daemon_error;
        // Differs from daemon_error where a value is 5 or null, and where the message names the
        // struct.
        const char* preferences_error;
    } cases[] = {
        {"values before revision", R"({"values":{"max_concurrent_tasks":"5"},"revision":7})", "", ""},
        {"a number value", R"({"revision":7,"values":{"max_concurrent_tasks":5}})",
         "invalid type: integer `5`, expected a string", ""},
        {"a null value", R"({"revision":7,"values":{"a":null}})", "invalid type: null, expected a string", ""},
        {"only revision", R"({"revision":1})", "missing field `values`", "missing field `values`"},
        {"empty object", R"({})", "missing field `revision`", "missing field `revision`"},
        {"values not an object", R"({"revision":1,"values":[]})", "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map"},
        {"array form", R"([3,{}])", "", ""},
        {"array of one", R"([3])", "invalid length 1, expected struct DaemonConfigSnapshot with 2 elements",
         "invalid length 1, expected struct AgentPreferencesDto with 2 elements"},
        {"array of three", R"([3,{},0])", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected fewer elements in array"},
        {"largest revision", R"({"revision":18446744073709551615,"values":{}})", "", ""},
        {"negative revision", R"({"revision":-1,"values":{}})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {"fractional revision", R"({"revision":1.5,"values":{}})", "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64"},
        {"other members skipped", R"({"x":{"y":1},"revision":0,"values":{},"z":null})", "", ""},
        {"a string", R"("cfg")", R"(invalid type: string "cfg", expected struct DaemonConfigSnapshot)",
         R"(invalid type: string "cfg", expected struct AgentPreferencesDto)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config_read_error<DaemonConfigSnapshot>(c.json), c.daemon_error);
        EXPECT_EQ(config_read_error<AgentPreferencesDto>(c.json), c.preferences_error);
    }
}

TEST(ConfigRecords, RepeatedMemberIsRefusedFromText) {
    // revision appears as 1 and again as 2, and the text reader refuses the record instead of
    // choosing one.
    auto config = DaemonConfigSnapshot::from_json(R"({"revision":1,"values":{},"revision":2})");
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "duplicate field `revision`");
}

// Keys sort by byte, so capitals lead: B is 0x42, a is 0x61 and b is 0x62. Input order has no
// effect, and revision is written first although it was read last.
TEST(ConfigRecords, WritesRevisionFirstAndKeysInByteOrder) {
    auto config = DaemonConfigSnapshot::from_value(
        *json_text::parse_value(R"({"values":{"b":"2","a":"1","B":"0"},"revision":7})"));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->revision, 7u);
    std::string out = R"({"type":"configChanged")";
    // Appends a comma, the key and the record, and leaves the closing brace to the caller.
    config->write_json_field(out, "data");
    out += "}";
    EXPECT_EQ(out, R"({"type":"configChanged","data":{"revision":7,"values":{"B":"0","a":"1","b":"2"}}})");
    std::string via_value;
    json_writer::value(via_value, config->to_value());
    EXPECT_EQ(via_value, R"({"revision":7,"values":{"B":"0","a":"1","b":"2"}})");

    auto prefs = AgentPreferencesDto::from_value(
        *json_text::parse_value(R"({"revision":2,"values":{"z":{"k":[1,"x"]},"download.keep_awake":true,"n":5}})"));
    ASSERT_TRUE(prefs.ok());
    // The 5 stays a JSON number here, where the daemon record would refuse it.
    EXPECT_EQ(prefs->values.at("n"), json::value(5));
    // The string still holds the configChanged text and is reused.
    out.clear();
    prefs->write_json(out);
    EXPECT_EQ(out, R"({"revision":2,"values":{"download.keep_awake":true,"n":5,"z":{"k":[1,"x"]}}})");
    auto back = AgentPreferencesDto::from_json(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *prefs);
}

// values_from_value reads the inner map with no revision around it, under the same rule that
// values are strings. The expected map is sorted, so it does not matter that x-h comes before a in
// the input.
TEST(ConfigRecords, ValuesOnTheirOwn) {
    auto values = DaemonConfigSnapshot::values_from_value(*json_text::parse_value(R"({"x-h":"1","a":"2"})"));
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(*values, (std::map<std::string, std::string>{{"a", "2"}, {"x-h", "1"}}));
    auto bad = DaemonConfigSnapshot::values_from_value(*json_text::parse_value(R"({"a":true})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "invalid type: boolean `true`, expected a string");
}

// Arguments fill the text by position: the field name first, then, for invalid_value, the reason.
// The quotes around yes come out unescaped, because this is plain text and not JSON.
TEST(DaemonConfigError, DisplayTexts) {
    EXPECT_EQ(DaemonConfigError(DaemonConfigErrc::unknown_field, {"max_tasks"}).display(),
              "unknown daemon config field: max_tasks");
    EXPECT_EQ(DaemonConfigError(DaemonConfigErrc::read_only, {"domain_conn_caps"}).display(),
              "daemon config field is read-only: domain_conn_caps");
    EXPECT_EQ(DaemonConfigError(DaemonConfigErrc::invalid_value, {"bt_enabled", "expected boolean, got \"yes\""}).display(),
              "invalid daemon config value for bt_enabled: expected boolean, got \"yes\"");
}

}  // namespace
}  // namespace quorvale::protocol
