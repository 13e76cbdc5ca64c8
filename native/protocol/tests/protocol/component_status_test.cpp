/*
 * Checks how a list of ComponentStatusDto entries is read from JSON and written back. The first
 * test sends each text through two readers, one over a parsed value and one over buffered Content,
 * and compares their error texts, because the two do not agree on every input. The later tests
 * compare the entries themselves: the order of component and status must not matter, written lists
 * must read back equal, and unknown members must not return in the output.
 */
#include "protocol/component_status.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Used as the status under either tag, because both status structs read the same six members. A
// member required by only one of them would make the rows of that tag fail with a missing field.
constexpr const char* kFfmpeg =
    R"({"source":"managed","path":"/opt/ffmpeg","version":"6.1","managedVersion":"6.1","systemPath":"","managedSupported":true})";

// Keeps error texts only, so a match says nothing about the entries that came out; the later tests
// compare those.
struct Read {
    std::string value;    // "" when the read succeeded
    std::string content;  // likewise, through buffered content
};

// Each reader gets its own parse of the text. Both parses are dereferenced unchecked, so the text
// must be well-formed JSON, and the errors returned come from reading the entries, not from
// parsing.
Read read_both(const std::string& text) {
    auto value = ComponentStatusDto::vec_from_value(*json_text::parse_value(text));
    auto content = ComponentStatusDto::vec_from_content(*Content::parse(text));
    return {value.ok() ? "" : value.error().display(), content.ok() ? "" : content.error().display()};
}

TEST(ComponentStatus, ListReadingRules) {
    const std::string ok_entry = std::string(R"({"component":"ffmpeg","status":)") + kFfmpeg + "}";
    // The two expectations differ in five rows: a repeated component, an array entry of three, an
    // array status of seven after its tag, and the tag numbers 1 and 2.
    const struct {
        const char* name;
        std::string json;
        // From the parsed value, where a repeated component passes and a number is refused as a
        // tag. An array status of seven after its tag is told "expected fewer elements in array";
        // with status first, its type is unknown until component is reached, and the wording
        // becomes the content reader's "expected 6 elements in sequence".
        const char* value_error;
        // From buffered content, where both copies of a repeated component are seen and refused. A
        // number counts as a zero-based variant index: 1 is accepted, while 2 lies outside 0 <= i
        // < 2 and is refused for its value, not its type.
        const char* content_error;
    } cases[] = {
        {"empty list", "[]", "", ""},
        {"one entry", "[" + ok_entry + "]", "", ""},
        {"status before component", std::string(R"([{"status":)") + kFfmpeg + R"(,"component":"ytdlp"}])", "", ""},
        {"extra members skipped", std::string(R"([{"x":1,"component":"ffmpeg","status":{"source":"s","path":"p","version":"v","managedVersion":"m","systemPath":"y","managedSupported":false,"extra":[1]}}])"),
         "", ""},
        {"not a list", R"({"component":"ffmpeg"})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {"entry not a record", R"([true])", "invalid type: boolean `true`, expected adjacently tagged enum ComponentStatusDto",
         "invalid type: boolean `true`, expected adjacently tagged enum ComponentStatusDto"},
        {"no component", std::string(R"([{"status":)") + kFfmpeg + "}]", "missing field `component`",
         "missing field `component`"},
        {"no status", R"([{"component":"ffmpeg"}])", "missing field `status`", "missing field `status`"},
        {"component twice", "[" + std::string(R"({"component":"ffmpeg","component":"ffmpeg","status":)") + kFfmpeg + "}]",
         "", "duplicate field `component`"},
        {"unknown tool", std::string(R"([{"component":"aria2","status":)") + kFfmpeg + "}]",
         "unknown variant `aria2`, expected `ffmpeg` or `ytdlp`", "unknown variant `aria2`, expected `ffmpeg` or `ytdlp`"},
        {"array entry", std::string(R"([["ytdlp",)") + kFfmpeg + "]]", "", ""},
        {"array entry of one", R"([["ytdlp"]])", "invalid length 1, expected adjacently tagged enum ComponentStatusDto",
         "invalid length 1, expected adjacently tagged enum ComponentStatusDto"},
        {"array entry of three", std::string(R"([["ytdlp",)") + kFfmpeg + ",0]]",
         "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
        {"tag by position", std::string("[[1,") + kFfmpeg + "]]", "invalid type: integer `1`, expected variant identifier",
         ""},
        {"tag position out of range", std::string("[[2,") + kFfmpeg + "]]",
         "invalid type: integer `2`, expected variant identifier",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"tag in the map form", std::string(R"([{"component":{"ffmpeg":null},"status":)") + kFfmpeg + "}]", "", ""},
        {"tag in the map form of an array entry", std::string(R"([[{"ytdlp":null},)") + kFfmpeg + "]]", "", ""},
        {"map tag holding a value", std::string(R"([{"component":{"ffmpeg":1},"status":)") + kFfmpeg + "}]",
         "invalid type: integer `1`, expected unit variant", "invalid type: integer `1`, expected unit variant"},
        {"map tag of two names", std::string(R"([{"component":{"ffmpeg":null,"ytdlp":null},"status":)") + kFfmpeg + "}]",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {"map tag naming no tool", std::string(R"([{"component":{"aria2":null},"status":)") + kFfmpeg + "}]",
         "unknown variant `aria2`, expected `ffmpeg` or `ytdlp`", "unknown variant `aria2`, expected `ffmpeg` or `ytdlp`"},
        {"status not a record", R"([{"component":"ytdlp","status":"ok"}])",
         R"(invalid type: string "ok", expected struct ComponentYtdlpStatus)",
         R"(invalid type: string "ok", expected struct ComponentYtdlpStatus)"},
        {"status without managedSupported",
         R"([{"component":"ffmpeg","status":{"source":"","path":"","version":"","managedVersion":"","systemPath":""}}])",
         "missing field `managedSupported`", "missing field `managedSupported`"},
        {"status as array of five", R"([{"component":"ffmpeg","status":["","","","",""]}])",
         "invalid length 5, expected struct ComponentFfmpegStatus with 6 elements",
         "invalid length 5, expected struct ComponentFfmpegStatus with 6 elements"},
        {"status as array of seven", R"([{"component":"ffmpeg","status":["","","","","",true,1]}])",
         "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
        {"status array of seven before its tag", R"([{"status":["","","","","",true,1],"component":"ffmpeg"}])",
         "invalid length 7, expected 6 elements in sequence", "invalid length 7, expected 6 elements in sequence"},
        {"path not a string", R"([{"component":"ffmpeg","status":["",1,"","","",true]}])",
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
        {"managedSupported not a boolean", R"([{"component":"ffmpeg","status":["","","","","","true"]}])",
         R"(invalid type: string "true", expected a boolean)", R"(invalid type: string "true", expected a boolean)"},
        {"a bad entry after a good one", "[" + ok_entry + R"(,{"component":"x","status":null}])",
         "unknown variant `x`, expected `ffmpeg` or `ytdlp`", "unknown variant `x`, expected `ffmpeg` or `ytdlp`"},
    };
    // The last row shows that one bad entry fails the entire list: its first entry is good, yet
    // the result is the error for `x`, which is reported ahead of the null status beside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_both(c.json);
        EXPECT_EQ(read.value, c.value_error);
        EXPECT_EQ(read.content, c.content_error);
    }
}

// The tag decides which struct status is read into, so a status that comes first has to wait for
// it. Equal lists show that nothing is lost in the wait, in either reader.
TEST(ComponentStatus, EitherMemberOrderReadsTheSameEntry) {
    const std::string tag_first = std::string(R"([{"component":"ytdlp","status":)") + kFfmpeg + "}]";
    const std::string tag_last = std::string(R"([{"status":)") + kFfmpeg + R"(,"component":"ytdlp"}])";
    auto a = ComponentStatusDto::vec_from_value(*json_text::parse_value(tag_first));
    auto b = ComponentStatusDto::vec_from_value(*json_text::parse_value(tag_last));
    auto c = ComponentStatusDto::vec_from_content(*Content::parse(tag_last));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
    ASSERT_EQ(a->size(), 1u);
    // get_if gives null when the variant holds the other struct, so the null check must precede
    // the member reads. The tag alone picks the type; the ffmpeg path inside the body has no say.
    const auto* status = std::get_if<ComponentYtdlpStatus>(&(*a)[0].status);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->path, "/opt/ffmpeg");
    EXPECT_EQ(status->system_path, "");
    EXPECT_TRUE(status->managed_supported);
}

// The caller opens and closes the object, and write_json appends one member in between. It adds
// the comma itself: none after a bare {, one after the type member. An empty list is still
// written, as [].
TEST(ComponentStatus, ListWriterAppendsOneMemberAndRoundTrips) {
    std::string out = "{";
    ComponentStatusDto::write_json(out, "components", {});
    out += "}";
    EXPECT_EQ(out, R"({"components":[]})");

    // The path is /a"b, so the writer has to escape the quote or the output could not be parsed
    // again below.
    ComponentStatusDto ffmpeg{ComponentFfmpegStatus{"managed", "/a\"b", "6.1", "6.1", "", true}};
    ComponentStatusDto ytdlp{ComponentYtdlpStatus{"system", "", "", "", "/usr/bin/yt-dlp", false}};
    out = R"({"type":"componentsChanged")";
    ComponentStatusDto::write_json(out, "data", {ffmpeg, ytdlp});
    out += "}";
    const std::string expected =
        R"({"type":"componentsChanged","data":[{"component":"ffmpeg","status":{"source":"managed","path":"/a\"b","version":"6.1","managedVersion":"6.1","systemPath":"","managedSupported":true}},)"
        R"({"component":"ytdlp","status":{"source":"system","path":"","version":"","managedVersion":"","systemPath":"/usr/bin/yt-dlp","managedSupported":false}}]})";
    EXPECT_EQ(out, expected);

    // Read back and written again: the same bytes, also through the value form.
    const auto object = json_text::parse_value(out)->as_object();
    auto list = ComponentStatusDto::vec_from_value(object.at("data"));
    ASSERT_TRUE(list.ok()) << list.error().display();
    // Entries are compared here and bytes further down, since equal entries alone would not show
    // that member order and escaping stay the same.
    EXPECT_EQ(*list, (std::vector<ComponentStatusDto>{ffmpeg, ytdlp}));
    std::string again = R"({"type":"componentsChanged")";
    ComponentStatusDto::write_json(again, "data", *list);
    again += "}";
    EXPECT_EQ(again, out);
    std::string via_value;
    json_writer::value(via_value, ffmpeg.to_value());
    EXPECT_EQ(via_value, R"({"component":"ffmpeg","status":{"source":"managed","path":"/a\"b","version":"6.1","managedVersion":"6.1","systemPath":"","managedSupported":true}})");
}

// The unknown member comes first inside status, so the reader must step over the whole of
// {"deep":[1]} to reach source. Neither extra nor note is kept in the record, which is why the
// output lacks them.
TEST(ComponentStatus, SkippedMembersAreNotWrittenBack) {
    const std::string text =
        R"([{"status":{"extra":{"deep":[1]},"source":"s","path":"p","version":"v","managedVersion":"m","systemPath":"y","managedSupported":true},"component":"ffmpeg","note":"x"}])";
    auto list = ComponentStatusDto::vec_from_content(*Content::parse(text));
    ASSERT_TRUE(list.ok()) << list.error().display();
    std::string out = "{";
    ComponentStatusDto::write_json(out, "components", *list);
    out += "}";
    EXPECT_EQ(out,
              R"({"components":[{"component":"ffmpeg","status":{"source":"s","path":"p","version":"v","managedVersion":"m","systemPath":"y","managedSupported":true}}]})");
}

}  // namespace
}  // namespace quorvale::protocol
