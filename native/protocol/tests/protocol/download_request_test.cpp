/*
 * Reads DownloadRequest from parsed JSON and checks both the exact refusals and the decoded
 * members. The table goes through read_error, where an empty string stands for success. The later
 * tests call from_value and vec_from_value directly, because they need the record itself. Together
 * they fix which members accept null, how the array form is filled, and that a list is read
 * completely or not at all.
 */
#include "protocol/download_request.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::error_of;

// Takes only well-formed JSON: the parse result is dereferenced unchecked, so the error returned
// is the one from reading the record.
std::string read_error(std::string_view json) {
    return error_of(DownloadRequest::from_value(*json_text::parse_value(json)));
}

// Only the url is required. Null is refused for filename and cookies, yet accepted for headers,
// fileSize, mimeType, method, body and audioUrl. As an array, one with two elements leaves the
// rest to defaults, eleven fill the record and a twelfth is refused.
TEST(DownloadRequest, ReadingRules) {
    const std::string body_tags = "one of `formData`, `urlencoded`, `raw`";
    const struct {
        const char* json;
        // An owning string, since one row joins its message from two parts at run time.
        std::string error;
    } cases[] = {
        {"{}", "missing field `url`"},
        {R"({"url":"u"})", ""},
        {R"({"url":"u","filename":null})", "invalid type: null, expected a string"},
        {R"({"url":"u","cookies":null})", "invalid type: null, expected a string"},
        {R"({"url":"u","headers":null,"fileSize":null,"mimeType":null,"method":null,"body":null,"audioUrl":null})", ""},
        {R"({"url":"u","fileSize":0})", ""},
        {R"({"url":"u","fileSize":-1})", ""},
        {R"({"url":"u","fileSize":9223372036854775807})", ""},
        {R"({"url":"u","fileSize":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"url":"u","fileSize":1024.0})", "invalid type: floating point `1024.0`, expected i64"},
        {R"({"url":"u","fileSize":"1024"})", R"(invalid type: string "1024", expected i64)"},
        {R"({"url":"u","headers":{"Referer":"r"}})", ""},
        {R"({"url":"u","headers":{"Referer":null}})", "invalid type: null, expected a string"},
        {R"({"url":"u","body":{"kind":"raw","bytesB64":"QQ=="}})", ""},
        {R"({"url":"u","body":{"kind":"multipart"}})", "unknown variant `multipart`, expected " + body_tags},
        {R"(["u","name"])", ""},
        {"[]", "invalid length 0, expected struct DownloadRequest with 11 elements"},
        {R"(["u","","","","",null,null,null,null,null,null])", ""},
        {R"(["u","","","","",null,null,null,null,null,null,null])", "invalid length 12, expected fewer elements in array"},
        {R"(["u",null])", "invalid type: null, expected a string"},
        {R"("u")", R"(invalid type: string "u", expected struct DownloadRequest)"},
    };
    // fileSize is a signed 64-bit member, so -1 passes, as does 9223372036854775807; one more is
    // out of range. 1024.0 and "1024" are refused and not converted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error(c.json), c.error);
    }
}

// Checks where the values end up, which the error table cannot show.
TEST(DownloadRequest, MembersAndDefaults) {
    // The differently spelled member is skipped like an unknown one, so filename keeps its
    // default.
    auto only_url = DownloadRequest::from_value(*json_text::parse_value(R"({"url":"u","fileName":"Other.bin"})"));
    ASSERT_TRUE(only_url.ok());
    // `fileName` is the task-creation request's member, not this record's.
    EXPECT_EQ(*only_url, DownloadRequest{.url = "u"});

    auto positional = DownloadRequest::from_value(*json_text::parse_value(R"(["u","name"])"));
    ASSERT_TRUE(positional.ok());
    // Position 1 of the array form is filename, and the members beyond it keep their defaults.
    EXPECT_EQ(*positional, (DownloadRequest{.url = "u", .filename = "name"}));

    auto full = DownloadRequest::from_value(*json_text::parse_value(
        R"({"url":"u","filename":"f","saveDir":"/d","referrer":"r","cookies":"c=1","headers":{"User-Agent":"ua"},)"
        R"("fileSize":-1,"mimeType":"application/zip","method":"POST","body":{"kind":"urlencoded","raw":"a=b"},"audioUrl":"a"})"));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->file_size, -1);
    EXPECT_EQ(full->mime_type, "application/zip");
    // Headers and body are optional, so their presence is asserted before they are dereferenced.
    ASSERT_TRUE(full->headers);
    EXPECT_EQ(full->headers->at("User-Agent"), "ua");
    ASSERT_TRUE(full->body);
    // std::get throws if the body holds another alternative, so this also checks that the kind
    // selected the right one.
    EXPECT_EQ(std::get<RequestBody::Urlencoded>(full->body->value).raw, "a=b");
}

// Elements may mix the object and array forms. One bad element fails the entire list: the valid
// first entry in the second text is not returned, only the error of the entry without a url. A
// single object is not taken as a list of one.
TEST(DownloadRequest, AListFailsAsAWhole) {
    auto list = DownloadRequest::vec_from_value(*json_text::parse_value(R"([{"url":"a"},["b"]])"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(error_of(DownloadRequest::vec_from_value(*json_text::parse_value(R"([{"url":"a"},{"filename":"b"}])"))),
              "missing field `url`");
    EXPECT_EQ(error_of(DownloadRequest::vec_from_value(*json_text::parse_value(R"({"url":"a"})"))),
              "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace quorvale::protocol
