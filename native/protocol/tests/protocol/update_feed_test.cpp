/*
 * Checks how the release feed, the changelog and the pending update record are read from JSON,
 * down to the exact error texts. Good input is compared as structs or members; bad input sits in
 * tables whose rows carry the expected message, an empty one meaning a successful read. The
 * pending record is also written, so its text is read back and must give the same record.
 */
#include "protocol/update_feed.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/tape.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_reads;
using record_test::expect_round_trip;

// An accepted text gives the empty string, so a row that expects an error fails on a plain
// comparison. message() leaves out the position that display() adds.
std::string raw_release_error(std::string_view text) {
    auto read = RawRelease::from_json(text);
    return read.ok() ? std::string() : read.error().message();
}

TEST(RawRelease, AppComponentAtTheTopLevel) {
    // Unknown members are skipped whatever they hold, and asset values go unchecked: macos_x64 is
    // a string here and still counts. Three assets are written, but two share a key, so two
    // remain.
    auto feed = RawRelease::from_json(
        R"({"name":"Quorvale","version":"0.7.0","notes":{"x":[1]},"assets":{"macos_arm64":{"name":"q.dmg","size":5},)"
        R"("macos_x64":"odd","macos_arm64":{"name":"later.dmg"}},"server":null,)"
        R"("mobile":{"version":"2.0","tag":"m2","assets":{},"extra":1}})");
    ASSERT_TRUE(feed.ok()) << feed.error().display();
    EXPECT_EQ(feed->app.version, "0.7.0");
    EXPECT_EQ(feed->app.tag, "");
    // A key given twice: the later entry, at the first one's place.
    EXPECT_EQ(feed->app.assets.size(), 2u);
    EXPECT_EQ(feed->app.assets.at("macos_arm64").at("name"), "later.dmg");
    EXPECT_EQ(feed->app.assets.begin()->key(), "macos_arm64");
    EXPECT_FALSE(feed->server.has_value());
    ASSERT_TRUE(feed->mobile.has_value());
    EXPECT_EQ(feed->mobile->tag, "m2");

    // White space around the single value is allowed, and an empty object gives the same release
    // as a default-built one.
    EXPECT_EQ(*RawRelease::from_json("  {}\n\t "), RawRelease{});
}

// A null counts as an occurrence: the first row has a null server, then an object, and is refused,
// so repeats can't be judged by whether the optional is filled. In the positioned error at the
// end, the repeated key with its quotes fills the first nine characters of the third line, hence
// column 9.
TEST(RawRelease, ReadingErrors) {
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } rows[] = {
        {"server twice", R"({"server":null,"server":{}})", "duplicate field `server`"},
        {"mobile twice", R"({"mobile":{},"version":"1","mobile":null})", "duplicate field `mobile`"},
        {"version twice", R"({"version":"1","tag":"t","version":"1"})", "duplicate field `version`"},
        {"version null", R"({"version":null})", "invalid type: null, expected a string"},
        {"assets an array", R"({"assets":[]})", "invalid type: sequence, expected a map"},
        // The components are read as they come, the app's members only at the end.
        {"server wrong before a wrong version", R"({"version":1,"server":"x"})",
         R"(invalid type: string "x", expected struct RawComponent)"},
        {"server of four elements", R"({"server":["1","t",{},1]})", "invalid length 4, expected 3 elements in sequence"},
        {"an array", R"(["1","t",{}])", "invalid type: sequence, expected struct RawRelease"},
        {"a second value", R"({"version":"1"} {})", "trailing characters"},
        {"not JSON", R"({"version":)", "EOF while parsing a value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(raw_release_error(row.text), row.error);
    }
    // Errors of the text reader carry their place.
    EXPECT_EQ(RawRelease::from_json("{\n\"version\":\"1\",\n\"version\":\"2\"}").error().display(),
              "duplicate field `version` at line 3 column 9");
}

TEST(RawComponent, ReadsObjectAndArrayForms) {
    const RawComponent component = expect_round_trip<RawComponent>(R"({"version":"1","tag":"v1","assets":{"k":1}})");
    // The array form is positional: version, tag, assets. Elements missing at the end take their
    // defaults, so one element is enough, while a fourth is refused in the table above.
    EXPECT_EQ(*RawComponent::from_json(R"(["1","v1",{"k":1}])"), component);
    EXPECT_EQ(*RawComponent::from_json(R"(["1"])"), (RawComponent{.version = "1"}));
    expect_reads<RawComponent>({
        both("a string", R"("1")", R"(invalid type: string "1", expected struct RawComponent)"),
        {"tag twice", R"({"tag":"a","tag":"b"})", "", "duplicate field `tag`"},
    });
}

TEST(ChangelogResponse, ReadingRules) {
    // The entries cover three shapes: an object with an unknown member, an object with version
    // alone, and an empty array, which reads as a release with its members at their defaults.
    auto changelog = ChangelogResponse::from_json(
        R"({"releases":[{"version":"0.7.0","published_at":"2026-01-02","body":"b","x":1},{"version":"0.6.3"},[]],)"
        R"("page":1})");
    ASSERT_TRUE(changelog.ok()) << changelog.error().display();
    ASSERT_EQ(changelog->releases.size(), 3u);
    EXPECT_EQ(changelog->releases[0].published_at, "2026-01-02");
    EXPECT_EQ(changelog->releases[1].published_at, "");
    EXPECT_EQ(changelog->releases[2], ChangelogRelease{});
    // A missing list and an empty one give the same result, but a null list is refused in the
    // table below.
    EXPECT_TRUE(ChangelogResponse::from_json("{}")->releases.empty());
    EXPECT_TRUE(ChangelogResponse::from_json(R"({"releases":[]})")->releases.empty());

    const struct {
        const char* name;
        const char* text;
        const char* error;
    } rows[] = {
        {"releases an object", R"({"releases":{}})", "invalid type: map, expected a sequence"},
        {"releases null", R"({"releases":null})", "invalid type: null, expected a sequence"},
        {"an entry without a text version", R"({"releases":[{"version":7}]})",
         "invalid type: integer `7`, expected a string"},
        {"an entry of four", R"({"releases":[["a","b","c","d"]]})", "invalid length 4, expected 3 elements in sequence"},
        {"an entry as a string", R"({"releases":["a"]})", R"(invalid type: string "a", expected struct ChangelogRelease)"},
        {"releases twice", R"({"releases":[],"releases":[]})", "duplicate field `releases`"},
        {"a number", "1", "invalid type: integer `1`, expected struct ChangelogResponse"},
        {"trailing text", "{} x", "trailing characters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = ChangelogResponse::from_json(row.text);
        // ASSERT ends the whole test at the first accepted row, because the next line reads the
        // error of a failed result.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), row.error);
    }
}

TEST(PendingRecord, FileTextAndReadingRules) {
    const PendingRecord record{.target_version = "0.7.0",
                               .from_version = "0.6.3",
                               .asset_name = "Quorvale-0.7.0-arm64.dmg",
                               .created_at_ms = 1700000000000,
                               .channel = "stable"};
    // The file text is indented by two spaces, has a fixed member order and ends without a
    // newline. The comparison is made on the text itself, so a change in layout fails it too.
    const std::string text = record.to_file_text();
    EXPECT_EQ(text,
              "{\n"
              "  \"targetVersion\": \"0.7.0\",\n"
              "  \"fromVersion\": \"0.6.3\",\n"
              "  \"assetName\": \"Quorvale-0.7.0-arm64.dmg\",\n"
              "  \"createdAtMs\": 1700000000000,\n"
              "  \"channel\": \"stable\"\n"
              "}");
    EXPECT_EQ(*PendingRecord::from_json(text), record);
    // Strings keep the standard escapes; the largest time is written in full.
    const PendingRecord odd{.target_version = "a\"b\n", .created_at_ms = 18446744073709551615ull};
    // Members left unset are written as empty strings rather than dropped. The time is 2^64 - 1,
    // which neither a signed 64-bit integer nor a double can hold, so it has to stay unsigned both
    // ways.
    EXPECT_EQ(odd.to_file_text(),
              "{\n  \"targetVersion\": \"a\\\"b\\n\",\n  \"fromVersion\": \"\",\n  \"assetName\": \"\",\n"
              "  \"createdAtMs\": 18446744073709551615,\n  \"channel\": \"\"\n}");
    EXPECT_EQ(*PendingRecord::from_json(odd.to_file_text()), odd);

    // channel may be absent but not null, while createdAtMs is required. As channel comes last, an
    // array of four is accepted; three elements lack the time and six are too many, each with its
    // own wording.
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } rows[] = {
        {"without channel", R"({"targetVersion":"1","fromVersion":"0","assetName":"a","createdAtMs":1})", ""},
        {"without createdAtMs", R"({"targetVersion":"1","fromVersion":"0","assetName":"a"})",
         "missing field `createdAtMs`"},
        {"negative time", R"({"targetVersion":"1","fromVersion":"0","assetName":"a","createdAtMs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {"fractional time", R"({"targetVersion":"1","fromVersion":"0","assetName":"a","createdAtMs":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"null channel", R"({"targetVersion":"1","fromVersion":"0","assetName":"a","createdAtMs":1,"channel":null})",
         "invalid type: null, expected a string"},
        {"target twice", R"({"targetVersion":"1","targetVersion":"1","fromVersion":"0","assetName":"a","createdAtMs":1})",
         "duplicate field `targetVersion`"},
        {"array of four", R"(["1","0","a",1])", ""},
        {"array of three", R"(["1","0","a"])", "invalid length 3, expected struct PendingRecord with 5 elements"},
        {"array of six", R"(["1","0","a",1,"stable",2])", "invalid length 6, expected 5 elements in sequence"},
        {"a string", R"("1")", R"(invalid type: string "1", expected struct PendingRecord)"},
        {"empty file", "", "EOF while parsing a value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = PendingRecord::from_json(row.text);
        EXPECT_EQ(read.ok() ? std::string() : read.error().message(), row.error);
    }
}

}  // namespace
}  // namespace quorvale::protocol
