/*
 * Pins the JSON form of the plugin, setting field, contributions and market entry records, and of
 * the numbers inside them. Complete texts are read and written back unchanged, and shorter inputs
 * are then compared with the record they should equal, which shows the defaults. Tables of bad
 * inputs give the exact message for the two reading paths: both where they agree, two messages
 * where they differ, and an empty message for success. The paths differ in two ways: a parsed
 * value has already merged repeated members, and arrays that are too long are worded differently.
 */
#include "protocol/plugin.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_list_reads;
using record_test::expect_reads;
using record_test::expect_round_trip;
using record_test::ReadRow;
using record_test::written;
using record_test::written_via_value;

// The eight required members of a plugin, then whatever a case adds.
std::string plugin_with(const std::string& extra) {
    // extra goes in front of the closing brace, so it has to be empty or start with a comma.
    // Naming one of the eight members again produces a repeated member.
    return R"({"identity":"p","name":"P","version":"1","enabled":true,"devMode":false,"disabledReason":"",)"
           R"("settings":[],"settingsValues":{})" +
           extra + "}";
}

// What is written for a plugin that was read with its required members alone. The defaults are
// mostly empty, but loadStatus becomes "Loaded" and risk "standard". packageDir is missing because
// it is the one member of the 23 that is left out when unset.
constexpr const char* kPluginMinimalWritten =
    R"({"identity":"p","name":"P","version":"1","description":"","homepage":"","enabled":true,"devMode":false,)"
    R"("disabledReason":"","settings":[],"settingsValues":{},"permissions":[],"authSupported":false,)"
    R"("subscriptionProviderIds":[],"resolverUrls":[],"loadStatus":"Loaded","loadError":"",)"
    R"("contributions":{"views":[],"commands":[],"sniffRules":false,"pageScripts":[]},"risk":"standard",)"
    R"("consentPending":[],"consentPendingHosts":[],"networkHosts":[],"packageRevision":0})";

// Every member present and unlike its default, nested records included.
constexpr const char* kPluginFull =
    R"({"identity":"dev.example.grab","name":"Grab \"it\"","version":"2.1.0","description":"d\n","homepage":"https://h",)"
    R"("enabled":false,"devMode":true,"disabledReason":"revoked",)"
    R"("settings":[{"key":"quality","title":"Quality","description":"","type":"string","widget":"select",)"
    R"("options":[{"value":"hd","label":"HD"},{"value":"sd","label":"SD"}],"default":"hd","required":true,)"
    R"("min":1.0,"max":2.5,"pattern":"^[a-z]+$","helperScript":"","helperLabel":"Pick"}],)"
    R"("settingsValues":{"a":"1","quality":"sd"},"permissions":["net"],"authSupported":true,)"
    R"("subscriptionProviderIds":["rss"],"resolverUrls":["https://*.example/*"],"loadStatus":"Failed",)"
    R"("loadError":"boom","contributions":{"views":[{"id":"v","title":"V","location":"sidebar","portable":true,)"
    R"("desktop":{"entry":"index.html","width":800.0,"height":-5.0,"networkHosts":["a.example"]},"iconSvg":"<svg/>"},)"
    R"({"id":"w","title":"W","location":"tab","portable":false}],)"
    R"("commands":[{"id":"c","title":"C","palette":true,"taskMenu":true}],"sniffRules":true,)"
    R"("pageScripts":[{"id":"s","title":"S","matches":["https://*/*"],"world":"main"}]},)"
    R"("risk":"elevated","consentPending":["tasks"],"consentPendingHosts":["b.example"],"networkHosts":["c.example"],)"
    R"("packageDir":"","packageRevision":18446744073709551615})";

// Uses the two texts above as fixed points: reading and writing must give them back unchanged, and
// the shorter inputs must equal the minimal record.
TEST(PluginDto, GoldenRoundTripsOnBothPaths) {
    const PluginDto full = expect_round_trip<PluginDto>(kPluginFull);
    EXPECT_EQ(full.settings.at(0).min, 1.0);
    // The window size is held in 32 bits, unlike min above, which is a double.
    EXPECT_EQ(full.contributions.views.at(0).desktop->width, 800.0f);
    // An empty packageDir that is present stays present; it is not the same as an unset one.
    EXPECT_EQ(full.package_dir, std::string());
    // The full text has the status "Failed".
    EXPECT_FALSE(full.loaded());

    const PluginDto minimal = expect_round_trip<PluginDto>(kPluginMinimalWritten);
    EXPECT_TRUE(minimal.loaded());
    // Leaving out the optional members, giving packageDir as null and adding unknown members all
    // lead to the same record. "Identity" with a capital counts as unknown, so it neither replaces
    // identity nor repeats it.
    EXPECT_EQ(*PluginDto::from_json(plugin_with("")), minimal);
    EXPECT_EQ(*PluginDto::from_json(plugin_with(R"(,"packageDir":null)")), minimal);
    EXPECT_EQ(*PluginDto::from_json(plugin_with(R"(,"Identity":"x","other":{"a":[1]},"more":[{}])")), minimal);
    // The positional form of the first ten members.
    EXPECT_EQ(*PluginDto::from_json(R"(["p","P","1","","",true,false,"",[],{}])"), minimal);

    // The list forms share the element writer.
    std::string list = "{";
    // This call writes the member name and the brackets around the elements; the surrounding
    // braces are left to the caller.
    PluginDto::write_json_list_field(list, "plugins", {minimal, full});
    list += "}";
    EXPECT_EQ(list, std::string(R"({"plugins":[)") + kPluginMinimalWritten + "," + kPluginFull + "]}");
    std::string items = "[";
    // write_json_items writes no brackets, and a second call continues the same array: the
    // expected text has a comma between the two plugins although they come from separate calls.
    PluginDto::write_json_items(items, {minimal});
    PluginDto::write_json_items(items, {full});
    items += "]";
    EXPECT_EQ(items, std::string("[") + kPluginMinimalWritten + "," + kPluginFull + "]");
    // Reads the list form from a parsed value; its single element must equal the record that was
    // read on its own.
    EXPECT_EQ(*PluginDto::vec_from_value(*json_text::parse_value(R"([)" + std::string(kPluginFull) + "]")),
              std::vector<PluginDto>{full});
}

TEST(PluginDto, ReadingErrors) {
    // All 23 positions hold acceptable values, with null for packageDir in the 22nd, so the 24th
    // element is the only possible cause of the error.
    const std::string too_long = R"(["p","P","1","","",true,false,"",[],{},[],false,[],[],"Loaded","",{},"standard",)"
                                 R"([],[],[],null,0,1])";
    // Positions that have a default are passed over when an array ends early, and the length in
    // the message counts them. For ["p","P","1"] description and homepage take their defaults, and
    // reading stops at enabled, the first required position that is empty, with 5 before it: hence
    // "invalid length 5" for three elements. In the object form the first missing member is named,
    // so identity is reported before settings. Giving enabled twice fails on one path even though
    // both values are equal.
    expect_reads<PluginDto>({
        both("identity in another case", R"({"Identity":"p","name":"P","version":"1","enabled":true,"devMode":false,)"
                                         R"("disabledReason":"","settings":[],"settingsValues":{}})",
             "missing field `identity`"),
        both("identity and settings missing", R"({"name":"P","version":"1","enabled":true,"devMode":false,)"
                                              R"("disabledReason":"","settingsValues":{}})",
             "missing field `identity`"),
        {"enabled twice, equal", plugin_with(R"(,"enabled":true)"), "", "duplicate field `enabled`"},
        both("largest revision", plugin_with(R"(,"packageRevision":18446744073709551615)"), ""),
        both("negative revision", plugin_with(R"(,"packageRevision":-1)"), "invalid value: integer `-1`, expected u64"),
        both("fractional revision", plugin_with(R"(,"packageRevision":1.5)"),
             "invalid type: floating point `1.5`, expected u64"),
        both("a number among the setting values", R"({"identity":"p","name":"P","version":"1","enabled":true,)"
                                                   R"("devMode":false,"disabledReason":"","settings":[],)"
                                                   R"("settingsValues":{"a":1}})",
             "invalid type: integer `1`, expected a string"),
        both("null description", plugin_with(R"(,"description":null)"), "invalid type: null, expected a string"),
        both("null contributions", plugin_with(R"(,"contributions":null)"),
             "invalid type: null, expected struct PluginContributionsDto"),
        both("array of three", R"(["p","P","1"])", "invalid length 5, expected struct PluginDto with 23 elements"),
        {"array of 24", too_long, "invalid length 24, expected fewer elements in array",
         "invalid length 24, expected 23 elements in sequence"},
        both("a number", "5", "invalid type: integer `5`, expected struct PluginDto"),
        both("a field without its option's label",
             R"({"identity":"p","name":"P","version":"1","enabled":true,"devMode":false,"disabledReason":"",)"
             R"("settings":[{"key":"k","title":"T","type":"s","widget":"w","options":[{"value":"v"}]}],)"
             R"("settingsValues":{}})",
             "missing field `label`"),
    });
    // A list fails as a whole at its first bad element.
    const std::string good = plugin_with("");
    // Cuts out "devMode":false, which is 16 characters with its comma, so that the rest remains
    // valid JSON and only the member is missing.
    std::string bad = good;
    bad.replace(bad.find(R"("devMode":false,)"), 16, "");
    // The bad plugin stands between two good ones, so the error must come from the middle and
    // cannot be hidden by a good last element. A single plugin without brackets is refused and not
    // taken as a list of one.
    expect_list_reads<PluginDto>({
        both("second lacks devMode", "[" + good + "," + bad + "," + good + "]", "missing field `devMode`"),
        both("not an array", good, "invalid type: map, expected a sequence"),
        both("empty", "[]", ""),
    });
}

// The status is free text when it is read: "loaded" and "Loaded " are accepted there, but loaded()
// compares with case and does not trim.
TEST(PluginDto, LoadedOnlyWhenTheStatusIsExactlyLoaded) {
    EXPECT_TRUE(PluginDto::from_json(plugin_with(R"(,"loadStatus":"Loaded")"))->loaded());
    EXPECT_FALSE(PluginDto::from_json(plugin_with(R"(,"loadStatus":"loaded")"))->loaded());
    EXPECT_FALSE(PluginDto::from_json(plugin_with(R"(,"loadStatus":"Loaded ")"))->loaded());
}

TEST(SettingFieldDto, DefaultsAndReadingRules) {
    // Unset optional members are written as null here, whereas the plugin record leaves out an
    // unset packageDir. A text that is compared with this one has to contain all 13 members.
    const SettingFieldDto minimal = expect_round_trip<SettingFieldDto>(
        R"({"key":"k","title":"T","description":"","type":"string","widget":"text","options":[],"default":null,)"
        R"("required":false,"min":null,"max":null,"pattern":null,"helperScript":null,"helperLabel":null})");
    EXPECT_EQ(*SettingFieldDto::from_json(R"({"key":"k","title":"T","type":"string","widget":"text"})"), minimal);
    // In the array form description stands third, between title and type, so it has to be given
    // even when it is empty. Five elements reach widget, the last required member.
    EXPECT_EQ(*SettingFieldDto::from_json(R"(["k","T","","string","text"])"), minimal);
    EXPECT_EQ(*SettingFieldDto::from_json(R"({"key":"k","title":"T","type":"string","widget":"text","min":null})"),
              minimal);

    // Left open on purpose: a row adds its members and the closing brace.
    const std::string base = R"({"key":"k","title":"T","type":"s","widget":"w")";
    // An array of two reports length 3, because description at the third position takes its
    // default and type at the fourth is the first required one missing. An array of four lacks
    // widget and reports 4. Members that are optional accept null, as min did above, while members
    // that merely have a default, such as required and options, refuse it. The rules for options
    // apply inside the list too, and the error names the inner record or member without saying
    // where it stood.
    expect_reads<SettingFieldDto>({
        both("without widget", R"({"key":"k","title":"T","type":"s"})", "missing field `widget`"),
        both("without key and widget", R"({"title":"T","type":"s"})", "missing field `key`"),
        both("title in another case", R"({"key":"k","Title":"T","type":"s","widget":"w"})", "missing field `title`"),
        both("min as a string", base + R"(,"min":"1"})", R"(invalid type: string "1", expected f64)"),
        both("default as a bool", base + R"(,"default":true})", "invalid type: boolean `true`, expected a string"),
        both("default as a number", base + R"(,"default":5})", "invalid type: integer `5`, expected a string"),
        both("required as null", base + R"(,"required":null})", "invalid type: null, expected a boolean"),
        both("required as a string", base + R"(,"required":"yes"})",
             R"(invalid type: string "yes", expected a boolean)"),
        both("options as null", base + R"(,"options":null})", "invalid type: null, expected a sequence"),
        both("type as null", R"({"key":"k","title":"T","type":null,"widget":"w"})",
             "invalid type: null, expected a string"),
        both("option without label", base + R"(,"options":[{"value":"v"}]})", "missing field `label`"),
        both("option of one element", base + R"(,"options":[["v"]]})",
             "invalid length 1, expected struct SettingOptionDto with 2 elements"),
        {"option of three elements", base + R"(,"options":[["v","l","x"]]})",
         "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
        both("option as a string", base + R"(,"options":["v"]})",
             R"(invalid type: string "v", expected struct SettingOptionDto)"),
        {"pattern twice", base + R"(,"pattern":"a","pattern":"b"})", "", "duplicate field `pattern`"},
        both("array of two", R"(["k","T"])", "invalid length 3, expected struct SettingFieldDto with 13 elements"),
        both("array of four", R"(["k","T","","s"])", "invalid length 4, expected struct SettingFieldDto with 13 elements"),
        {"array of fourteen", R"(["k","T","","s","w",[],null,false,null,null,null,null,null,1])",
         "invalid length 14, expected fewer elements in array", "invalid length 14, expected 13 elements in sequence"},
        both("a bool", "true", "invalid type: boolean `true`, expected struct SettingFieldDto"),
    });

    // An option given label first is written value first; a present empty default stays.
    EXPECT_EQ(written(*SettingFieldDto::from_json(base + R"(,"options":[{"label":"L","value":"v"}],"default":""})")),
              R"({"key":"k","title":"T","description":"","type":"s","widget":"w","options":[{"value":"v","label":"L"}],)"
              R"("default":"","required":false,"min":null,"max":null,"pattern":null,"helperScript":null,"helperLabel":null})");
    // A default is held as text whatever the type of the setting: the string "true" is kept, while
    // the boolean true is refused in the table above.
    EXPECT_EQ(SettingFieldDto::from_json(base + R"(,"default":"true"})")->default_value, "true");
}

TEST(PluginContributionsDto, DefaultsAndReadingRules) {
    // None of the four members is required, so an empty object and an empty array both give this
    // record.
    const PluginContributionsDto empty =
        expect_round_trip<PluginContributionsDto>(R"({"views":[],"commands":[],"sniffRules":false,"pageScripts":[]})");
    EXPECT_EQ(*PluginContributionsDto::from_json("{}"), empty);
    EXPECT_EQ(*PluginContributionsDto::from_json("[]"), empty);

    // An unset desktop or iconSvg is left out of a view, while portable is written even when
    // false. The round trip fails if either rule changes.
    const auto view = expect_round_trip<PluginViewDeclDto>(R"({"id":"v","title":"V","location":"l","portable":false})");
    EXPECT_EQ(*PluginViewDeclDto::from_json(R"({"id":"v","title":"V","location":"l","desktop":null,"iconSvg":null})"),
              view);
    // The three strings fill the required members; portable, desktop and iconSvg take their
    // defaults.
    EXPECT_EQ(*PluginViewDeclDto::from_json(R"(["v","V","l"])"), view);
    // The desktop entry follows the other rule: width and height are written as null when they are
    // unset.
    expect_round_trip<PluginDesktopEntryDto>(R"({"entry":"e","width":null,"height":null,"networkHosts":[]})");
    const auto command = expect_round_trip<PluginCommandDeclDto>(R"({"id":"c","title":"C","palette":false,"taskMenu":false})");
    // palette and taskMenu are false when absent but are written in either case.
    EXPECT_EQ(*PluginCommandDeclDto::from_json(R"({"id":"c","title":"C"})"), command);

    // Opens the object, the list and the first view and closes none of them, so a row has to end
    // with the matching brackets: }]} after a plain member, and one brace more after a desktop
    // object.
    const std::string view_base = R"({"views":[{"id":"v","title":"V","location":"l")";
    // The nested records apply the same rules as the outer ones, and an error in any of them fails
    // the whole record. An empty desktop array reports length 0, since entry, its first member, is
    // required. Two strings are not enough for a view, because location stands third. For a page
    // script all four members are required: three elements fail, and of title and matches the
    // message names title, which comes first. A members-like name inside an unknown member, such
    // as views within x, is skipped with it.
    expect_reads<PluginContributionsDto>({
        {"views twice", R"({"views":[],"views":[{"id":"v","title":"V","location":"l"}]})", "",
         "duplicate field `views`"},
        both("other members skipped", R"({"x":{"views":1},"y":[1,2]})", ""),
        both("views as null", R"({"views":null})", "invalid type: null, expected a sequence"),
        both("sniff rules as null", R"({"sniffRules":null})", "invalid type: null, expected a boolean"),
        both("desktop without entry", view_base + R"(,"desktop":{"width":1}}]})", "missing field `entry`"),
        both("desktop hosts as null", view_base + R"(,"desktop":{"entry":"e","networkHosts":null}}]})",
             "invalid type: null, expected a sequence"),
        both("width as a string", view_base + R"(,"desktop":{"entry":"e","width":"800"}}]})",
             R"(invalid type: string "800", expected f32)"),
        both("portable as null", view_base + R"(,"portable":null}]})", "invalid type: null, expected a boolean"),
        both("view of two strings", R"({"views":[["v","V"]]})",
             "invalid length 2, expected struct PluginViewDeclDto with 6 elements"),
        {"view of seven elements", R"({"views":[["v","V","l",false,null,null,1]]})",
         "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
        both("view as a number", R"({"views":[1]})", "invalid type: integer `1`, expected struct PluginViewDeclDto"),
        both("desktop as a string", view_base + R"(,"desktop":"e"}]})",
             R"(invalid type: string "e", expected struct PluginDesktopEntryDto)"),
        both("desktop of no elements", view_base + R"(,"desktop":[]}]})",
             "invalid length 0, expected struct PluginDesktopEntryDto with 4 elements"),
        both("command with null palette", R"({"commands":[{"id":"c","title":"C","palette":null}]})",
             "invalid type: null, expected a boolean"),
        both("command of one element", R"({"commands":[["c"]]})",
             "invalid length 1, expected struct PluginCommandDeclDto with 4 elements"),
        both("page script without world", R"({"pageScripts":[{"id":"s","title":"S","matches":[]}]})",
             "missing field `world`"),
        both("page script without title and matches", R"({"pageScripts":[{"id":"s","world":"w"}]})",
             "missing field `title`"),
        both("page script of three", R"({"pageScripts":[["s","S",[]]]})",
             "invalid length 3, expected struct PluginPageScriptDeclDto with 4 elements"),
        both("page script matches as null", R"({"pageScripts":[{"id":"s","title":"S","matches":null,"world":"w"}]})",
             "invalid type: null, expected a sequence"),
        both("contributions as a string", R"("x")", R"(invalid type: string "x", expected struct PluginContributionsDto)"),
    });
    // A parsed value holds the later of two repeated members.
    auto by_value = PluginContributionsDto::from_value(
        *json_text::parse_value(R"({"views":[],"views":[{"id":"v","title":"V","location":"l"}]})"));
    // Guards the dereference on the next line.
    ASSERT_TRUE(by_value.ok());
    // One view means that the second list was kept; the first was empty.
    EXPECT_EQ(by_value->views.size(), 1u);
}

// Numbers of the settings schema (64-bit) and of the desktop window size (32-bit): the text the
// compact writer gives, and the text of the JSON value that to_value gives.
TEST(PluginNumbers, FloatTable) {
    // The input is rounded to 32 bits, and the two writers then differ. For 0.1 the compact one
    // gives the shortest digits that identify the float, "0.1", while a JSON value holds doubles,
    // so the widened float shows as 0.10000000149011612. At the upper end the midpoint
    // 3.4028235677973366e38 rounds out of the float range and is written as null, while the double
    // just below it rounds down to the largest float. At the lower end 1e-50 becomes zero and not
    // null.
    const struct {
        const char* name;
        const char* input;
        const char* compact;
        const char* via_value;
    } width_rows[] = {
        {"whole", "800", "800.0", "800.0"},
        {"negative whole", "-5", "-5.0", "-5.0"},
        {"a tenth", "0.1", "0.1", "0.10000000149011612"},
        {"a third", "0.3333333333333333", "0.33333334", "0.3333333432674408"},
        {"beyond the 32-bit range", "1e40", "null", "null"},
        {"below the negative range", "-1e40", "null", "null"},
        {"largest float", "3.4028234663852886e38", "3.4028235e38", "3.4028234663852886e38"},
        {"just below the rounding midpoint", "3.4028235677973362e38", "3.4028235e38", "3.4028234663852886e38"},
        {"the rounding midpoint", "3.4028235677973366e38", "null", "null"},
        {"integer beyond u64", "18446744073709551616", "1.8446744e19", "1.8446744073709552e19"},
        {"tiny", "1e-50", "0.0", "0.0"},
        {"zero", "0", "0.0", "0.0"},
    };
    for (const auto& row : width_rows) {
        SCOPED_TRACE(row.name);
        // The number is pasted in unquoted, so the parser sees exactly the spelling in the table.
        const std::string text = std::string(R"({"entry":"e","width":)") + row.input + "}";
        const auto by_value = PluginDesktopEntryDto::from_value(*json_text::parse_value(text));
        const auto by_content = PluginDesktopEntryDto::from_content(*Content::parse(text));
        // Both results are dereferenced below, so both have to be good first.
        ASSERT_TRUE(by_value.ok() && by_content.ok());
        // Comparing the records makes sure that the two paths round alike before the texts are
        // looked at.
        EXPECT_EQ(*by_value, *by_content);
        const std::string tail = R"(,"height":null,"networkHosts":[]})";
        EXPECT_EQ(written(*by_value), std::string(R"({"entry":"e","width":)") + row.compact + tail);
        EXPECT_EQ(written_via_value(*by_value), std::string(R"({"entry":"e","width":)") + row.via_value + tail);
    }

    // These bounds are doubles from end to end, so one column serves both writers. The last input
    // is one below the smallest signed 64-bit integer; it is not refused but read as a double, and
    // loses its last digits.
    const struct {
        const char* name;
        const char* input;
        const char* written;
    } bound_rows[] = {
        {"whole", "1", "1.0"},
        {"negative fraction", "-2.5", "-2.5"},
        {"a tenth", "0.1", "0.1"},
        {"large", "1e300", "1e300"},
        {"negative integer beyond i64", "-9223372036854775809", "-9.223372036854776e18"},
    };
    for (const auto& row : bound_rows) {
        SCOPED_TRACE(row.name);
        const std::string text = std::string(R"({"key":"k","title":"T","type":"s","widget":"w","min":)") + row.input + "}";
        auto field = SettingFieldDto::from_json(text);
        ASSERT_TRUE(field.ok()) << field.error().display();
        const std::string compact = written(*field);
        // The comma at the end of the searched text makes the whole number match: without it "1.0"
        // would also be found at the start of a longer number.
        EXPECT_NE(compact.find(std::string(R"("min":)") + row.written + ","), std::string::npos) << compact;
        EXPECT_EQ(written_via_value(*field), compact);
    }

    // A non-finite number held in memory is written as null by both writers.
    SettingFieldDto field{.key = "k", .min = std::numeric_limits<double>::quiet_NaN(),
                          .max = -std::numeric_limits<double>::infinity()};
    // JSON has no spelling for NaN, so it cannot come from an input row and has to be set in
    // memory. The two nulls also look just like unset bounds, so reading this text back would not
    // restore the numbers.
    EXPECT_NE(written(field).find(R"("min":null,"max":null)"), std::string::npos);
    EXPECT_EQ(written_via_value(field), written(field));
    PluginDesktopEntryDto desktop{.entry = "e", .width = std::numeric_limits<float>::quiet_NaN()};
    // The same rule for the 32-bit width: NaN and the unset height next to it give the same null.
    EXPECT_EQ(written(desktop), R"({"entry":"e","width":null,"height":null,"networkHosts":[]})");
    EXPECT_EQ(written_via_value(desktop), written(desktop));
}

TEST(MarketEntryDto, GoldenAndReadingRules) {
    // Only pluginId, version, sequence and contentHash are required. The other eleven members are
    // written even when they are empty, so the text has the same 15 members for any entry.
    const MarketEntryDto minimal = expect_round_trip<MarketEntryDto>(
        R"({"pluginId":"p","version":"1","sequence":0,"contentHash":"h","minAppVersion":"","name":"","description":"",)"
        R"("author":"","homepage":"","mirrors":[],"publishTime":"","yanked":"","tags":[],"permissions":[],)"
        R"("networkHosts":[]})");
    // title is not a member of this record; it is skipped and does not end up in name.
    EXPECT_EQ(*MarketEntryDto::from_json(R"({"pluginId":"p","version":"1","sequence":0,"contentHash":"h","title":"x"})"),
              minimal);
    // The four required members come first, so an array of four is enough.
    EXPECT_EQ(*MarketEntryDto::from_json(R"(["p","1",0,"h"])"), minimal);
    // The sequence is the largest unsigned 64-bit number, which would not survive a detour through
    // a double.
    const MarketEntryDto full = expect_round_trip<MarketEntryDto>(
        R"({"pluginId":"p","version":"1.2","sequence":18446744073709551615,"contentHash":"sha256:ab",)"
        R"("minAppVersion":"0.6","name":"N","description":"D","author":"A","homepage":"https://h","mirrors":["m1","m2"],)"
        R"("publishTime":"2026-01-01","yanked":"vulnerable","tags":["t"],"permissions":["net"],"networkHosts":["h"]})");
    // yanked holds a text and not a flag; its default is the empty string, and the table below
    // refuses true.
    EXPECT_EQ(full.yanked, "vulnerable");

    // Open like the bases above, so a row supplies the closing brace.
    const std::string base = R"({"pluginId":"p","version":"1","sequence":0,"contentHash":"h")";
    // An array of three stops at contentHash and reports 3, as no defaulted member comes before
    // it. For the sequence, -1 is a wrong value, while 0.5 and "1" are wrong types. Without
    // pluginId and contentHash the message names pluginId, the earlier one. Repeated tags pass on
    // the parsed value and fail on the other path.
    expect_reads<MarketEntryDto>({
        both("sequence as a string", R"({"pluginId":"p","version":"1","sequence":"1","contentHash":"h"})",
             R"(invalid type: string "1", expected u64)"),
        both("negative sequence", R"({"pluginId":"p","version":"1","sequence":-1,"contentHash":"h"})",
             "invalid value: integer `-1`, expected u64"),
        both("fractional sequence", R"({"pluginId":"p","version":"1","sequence":0.5,"contentHash":"h"})",
             "invalid type: floating point `0.5`, expected u64"),
        both("yanked as a flag", base + R"(,"yanked":true})", "invalid type: boolean `true`, expected a string"),
        both("name as null", base + R"(,"name":null})", "invalid type: null, expected a string"),
        both("tags of numbers", base + R"(,"tags":[1]})", "invalid type: integer `1`, expected a string"),
        both("without plugin id and hash", R"({"version":"1","sequence":0})", "missing field `pluginId`"),
        {"tags twice", base + R"(,"tags":[],"tags":["a"]})", "", "duplicate field `tags`"},
        both("array of three", R"(["p","1",0])", "invalid length 3, expected struct MarketEntryDto with 15 elements"),
        {"array of sixteen", R"(["p","1",0,"h","","","","","",[],"","",[],[],[],1])",
         "invalid length 16, expected fewer elements in array", "invalid length 16, expected 15 elements in sequence"},
        both("a string", R"("p")", R"(invalid type: string "p", expected struct MarketEntryDto)"),
    });
    // The first entry is complete and the second lacks its version; the list is refused as a whole
    // and the good entry is not returned.
    expect_list_reads<MarketEntryDto>({
        both("one lacks version", "[" + base + "}," + R"({"pluginId":"q","sequence":1,"contentHash":"h"}])",
             "missing field `version`"),
    });
}

TEST(JsonWriter, Float32TextsAreTheShortestThatReadBack) {
    // The digits are the fewest that identify the float and not those of its exact value: the
    // smallest denormal is close to 1.4e-45 but is written as 1e-45, as no other float is nearer
    // to that. Whole numbers keep ".0" and infinity becomes null, as for doubles.
    const struct {
        float number;
        const char* text;
    } rows[] = {
        {800.0f, "800.0"}, {0.1f, "0.1"}, {-5.0f, "-5.0"}, {1.0e-7f, "1e-7"}, {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::infinity(), "null"}, {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& row : rows) {
        std::string out;
        json_writer::f32(out, row.number);
        EXPECT_EQ(out, row.text);
    }
}

}  // namespace
}  // namespace quorvale::protocol
