/*
 * Reads JSON text into three diagnostics records and compares the outcome with the exact error
 * wording, then checks the text written for a fourth. The reading tests go through read_error,
 * which parses the text, calls the record's from_value and reduces the result to a string, empty
 * on success. The tables therefore fix both what is accepted and how a refusal is phrased.
 * Separate assertions look at the decoded members, because an empty error string alone does not
 * show that values landed in the right place.
 */
#include "protocol/diagnostics.hpp"

#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Returns an empty string when the read succeeds and the error's display text otherwise. The text
// must itself be valid JSON, since the parse result is dereferenced without a check; only the
// mapping onto T is being tested.
template <typename T>
std::string read_error(const char* json, T* out = nullptr) {
    // Parsing and reading are separate steps, so the reader sees a value tree and not the source
    // text.
    auto read = T::from_value(*json_text::parse_value(json));
    // The target is written only after a successful read, and as a whole record. After a failure
    // it still holds what an earlier call left there, so callers assert on the empty string before
    // they look at it.
    if (read.ok() && out != nullptr) *out = *read;
    return read.ok() ? "" : read.error().display();
}

// Covers the object and array forms of the record. Unknown members such as `zzz` are skipped,
// while null is refused for role and label but accepted for failure. In the array form an absent
// label takes its default, so `["queue"]` passes position 1 and fails at position 2, the path,
// which gives "invalid length 2". With three elements `exists` is missing and the length is 3;
// four elements are enough and the last six take defaults.
TEST(StorageProbe, ReadingTable) {
    // The numeric rows sit on the edges of their types. 18446744073709551615 is the largest u64
    // and passes, -1 does not. For the signed 32-bit member -2147483648 is the lowest value and
    // passes, while 2147483648 is one above the highest. A fraction is refused even when it is
    // whole, as with 1.0.
    const struct {
        const char* json;
        // Compared in full, so the order of the listed variant names matters too. An empty string
        // marks a row that must be read successfully.
        const char* error;
    } cases[] = {
        {R"({"role":"queue","path":"/q","exists":true})", ""},
        {R"({"role":"queue","path":"/q","exists":true,"failure":null})", ""},
        {R"({"role":"queue","path":"/q","exists":true,"failure":{"noSpace":null}})", ""},
        {R"({"role":"queue","path":"/q","exists":true,"failure":"full"})",
         "unknown variant `full`, expected one of `permissionDenied`, `readOnly`, `noSpace`, `missing`, `notDirectory`, "
         "`timeout`, `other`"},
        {R"({"role":"queue","path":"/q","exists":true,"failure":{}})", "invalid value: map, expected map with a single key"},
        {R"({"role":"queue","path":"/q","exists":true,"failure":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"role":null,"path":"/q","exists":true})", "invalid type: null, expected string or map"},
        {R"({"role":{"rss":null},"path":"/q","exists":true})", ""},
        {R"({"role":"Queue","path":"/q","exists":true})",
         "unknown variant `Queue`, expected one of `defaultSaveDir`, `queue`, `rss`, `category`, `dataDir`"},
        {R"({"role":"queue","label":null,"path":"/q","exists":true})", "invalid type: null, expected a string"},
        {R"({"role":"queue","path":"/q","exists":true,"availableBytes":0})", ""},
        {R"({"role":"queue","path":"/q","exists":true,"availableBytes":18446744073709551615})", ""},
        {R"({"role":"queue","path":"/q","exists":true,"availableBytes":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"role":"queue","path":"/q","exists":true,"availableBytes":1.0})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"role":"queue","path":"/q","exists":true,"osError":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"role":"queue","path":"/q","exists":true,"osError":-2147483648})", ""},
        {R"({"role":"queue","path":"/q","exists":true,"osError":2.5})", "invalid type: floating point `2.5`, expected i32"},
        {R"({"role":"queue","exists":true})", "missing field `path`"},
        {R"({"path":"/q"})", "missing field `role`"},
        {R"(["queue"])", "invalid length 2, expected struct StorageProbeDto with 10 elements"},
        {R"(["queue","l","/q"])", "invalid length 3, expected struct StorageProbeDto with 10 elements"},
        {R"(["queue","l","/q",false])", ""},
        {R"(["queue","l","/q",false,"","","missing","",0,0,null])", "invalid length 11, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct StorageProbeDto"},
        {R"({"role":"dataDir","path":"/d","exists":false,"zzz":{"deep":[null]}})", ""},
    };
    for (const auto& c : cases) {
        // Adds the JSON text to a failure message, as the rows share one assertion and could not
        // be told apart otherwise.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<StorageProbeDto>(c.json), c.error);
    }
}

// Separates three cases that are easy to confuse: a member left out, a member given as null, and a
// member holding a zero or lowest value.
TEST(StorageProbe, AbsentMembersTakeTheirDefaults) {
    StorageProbeDto probe;
    ASSERT_EQ(read_error<StorageProbeDto>(R"({"role":"category","path":"/c","exists":true})", &probe), "");
    // Starts from a default-constructed record and sets only the three required members, so the
    // comparison also covers the members that the text leaves out.
    StorageProbeDto expected;
    expected.role = DirectoryRole::category;
    expected.path = "/c";
    expected.exists = true;
    EXPECT_EQ(probe, expected);

    ASSERT_EQ(read_error<StorageProbeDto>(
                  R"({"role":"queue","path":"/q","exists":true,"failure":{"noSpace":null},"availableBytes":0,"osError":-2147483648})",
                  &probe),
              "");
    // The single-key map `{"noSpace":null}` must give the enumerator itself, the same way as a
    // plain string would name it.
    EXPECT_EQ(probe.failure, StorageProblem::no_space);
    // Zero free bytes is a real reading. It has to arrive as a present 0 and not as an absent
    // value.
    EXPECT_EQ(probe.available_bytes, std::optional<std::uint64_t>(0));
    EXPECT_EQ(probe.os_error, std::optional<std::int32_t>(-2147483648));
    // Reads into the same probe, which still holds the values checked above. They vanish because
    // read_error assigns the whole record, so null here must really produce empty optionals.
    ASSERT_EQ(read_error<StorageProbeDto>(R"({"role":"queue","path":"/q","exists":true,"failure":null,"availableBytes":null})",
                                          &probe),
              "");
    // These test presence, not value: a stored 0 would count as true and fail the expectation.
    EXPECT_FALSE(probe.failure || probe.available_bytes || probe.os_error);
}

// Only name and path are required. The defaults stand in for absent members, not for null, which
// is why `"managed":null` is refused.
TEST(ComponentProbe, ReadingTable) {
    ComponentProbeDto probe;
    ASSERT_EQ(read_error<ComponentProbeDto>(R"({"name":"ffmpeg","path":"/f"})", &probe), "");
    // The last four initialisers are the expected defaults: two empty strings and two false flags.
    EXPECT_EQ(probe, (ComponentProbeDto{"ffmpeg", "/f", "", "", false, false}));
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"name":"ffmpeg","path":"/f","permissionDenied":true,"managed":true,"output":"o","error":"e"})", ""},
        {R"({"name":"ffmpeg"})", "missing field `path`"},
        {R"({"name":"ffmpeg","path":"/f","managed":null})", "invalid type: null, expected a boolean"},
        {R"(["ffmpeg"])", "invalid length 1, expected struct ComponentProbeDto with 6 elements"},
        {R"(["ffmpeg","/f"])", ""},
        {R"(["ffmpeg","/f","","",false,false,1])", "invalid length 7, expected fewer elements in array"},
        {R"("ffmpeg")", R"(invalid type: string "ffmpeg", expected struct ComponentProbeDto)"},
    };
    // `["ffmpeg"]` stops at position 1 for lack of a path, hence length 1. Two elements succeed,
    // and a seventh is refused because the record has six.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<ComponentProbeDto>(c.json), c.error);
    }
}

// Both lists must be present, though either may be empty. An error inside a list element fails the
// whole result and comes through with the element's own message, without an index: the second
// storage entry lacking its path reads simply as a missing `path`.
TEST(DiagnosticsProbeResult, ReadingTable) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"storage":[],"components":[]})", ""},
        {R"({"storage":[]})", "missing field `components`"},
        {R"({"components":[]})", "missing field `storage`"},
        {R"({"storage":[{"role":"queue","path":"/q","exists":true},{"role":"queue"}],"components":[]})",
         "missing field `path`"},
        {R"({"storage":[],"components":[{"name":"n"}]})", "missing field `path`"},
        {R"({"storage":{},"components":[]})", "invalid type: map, expected a sequence"},
        {R"([[]])", "invalid length 1, expected struct DiagnosticsProbeResult with 2 elements"},
        {R"([[],[]])", ""},
        {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
        {R"(null)", "invalid type: null, expected struct DiagnosticsProbeResult"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<DiagnosticsProbeResult>(c.json), c.error);
    }
    // The text gives components before storage to show that object members are matched by name and
    // not by position.
    DiagnosticsProbeResult result;
    ASSERT_EQ(read_error<DiagnosticsProbeResult>(
                  R"({"components":[{"name":"a","path":"1"},{"name":"b","path":"2"}],"storage":[{"role":"rss","path":"/r","exists":false}]})",
                  &result),
              "");
    // Asserted, not just expected, because the next line indexes element 1 and must not run on a
    // shorter list.
    ASSERT_EQ(result.components.size(), 2u);
    EXPECT_EQ(result.components[1].name, "b");
    EXPECT_EQ(result.storage.at(0).role, DirectoryRole::rss);
}

// Fixes the member order as role, label, path, and shows that empty strings are still written and
// not left out.
TEST(ExtraDir, WrittenWithRoleLabelAndPath) {
    std::string out;
    ExtraDirDto{DirectoryRole::category, "Videos", "/Users/me/Movies"}.write_json(out);
    EXPECT_EQ(out, R"({"role":"category","label":"Videos","path":"/Users/me/Movies"})");
    // Emptied so that the second comparison sees only the second record's text.
    out.clear();
    ExtraDirDto{DirectoryRole::default_save_dir, "", ""}.write_json(out);
    EXPECT_EQ(out, R"({"role":"defaultSaveDir","label":"","path":""})");
}

}  // namespace
}  // namespace quorvale::protocol
