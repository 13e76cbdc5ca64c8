/*
 * Checks how CreateTaskRequest, with a RequestBody nested in it, is read from JSON and written
 * back. Texts go through parsed values, buffered content and from_json, whose DeepValues argument
 * decides whether the body may take its array form. Refused reads are compared by error text,
 * accepted ones by the record they give, and written output byte for byte. Only url is required,
 * so much of the work is pinning down what the other nineteen members become when absent or null.
 */
#include "protocol/create_task.hpp"

#include <gtest/gtest.h>

#include "protocol/download_request.hpp"
#include "protocol/tape.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_reads;
using record_test::written_via_value;

// The request around the body is valid, so an error can come only from the body. The body is
// inserted as JSON, so a string has to bring its own quotes.
std::string with_body(std::string_view body) { return R"({"url":"u","body":)" + std::string(body) + "}"; }

// Being absent and being null are separate rules: fileName may be absent but not null, while
// headers, torrentB64, method, body and audioUrl may be either. segments is an i32, so 2147483648,
// which is 2^31 and one above the maximum, is refused for its value; 4.0 is refused for its type,
// although it is whole.
TEST(CreateTaskRequest, ReadingRules) {
    // Ends the messages for multipart and for FormData alike, since tags are matched by exact
    // case.
    const std::string body_tags = "one of `formData`, `urlencoded`, `raw`";
    const std::string body_sequence = "invalid type: sequence, expected internally tagged enum RequestBody";
    // Each row holds a name, the text, the parsed-value error and the buffered-content error.
    // Array members go by position and may stop early: ["u"] is enough, [] is not. Lengths
    // reported for a body array leave out the tag, so ["raw","QQ==",null,1] has four elements but
    // is reported as length 3, and ["formData"] as length 0. A raw array may end after its bytes
    // because contentType is optional.
    expect_reads<CreateTaskRequest>({
        {"empty object", "{}", "missing field `url`", "missing field `url`"},
        {"url null", R"({"url":null})", "invalid type: null, expected a string", "invalid type: null, expected a string"},
        {"empty url", R"({"url":""})", "", ""},
        {"fileName null", R"({"url":"u","fileName":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"optional members null", R"({"url":"u","headers":null,"torrentB64":null,"method":null,"body":null,"audioUrl":null})",
         "", ""},
        {"segments -1", R"({"url":"u","segments":-1})", "", ""},
        {"segments beyond i32", R"({"url":"u","segments":2147483648})", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32"},
        {"segments 4.0", R"({"url":"u","segments":4.0})", "invalid type: floating point `4.0`, expected i32",
         "invalid type: floating point `4.0`, expected i32"},
        {"startPaused a string", R"({"url":"u","startPaused":"true"})", R"(invalid type: string "true", expected a boolean)",
         R"(invalid type: string "true", expected a boolean)"},
        {"header value a number", R"({"url":"u","headers":{"a":1}})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string"},
        {"headers as pairs", R"({"url":"u","headers":[["a","b"]]})", "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map"},
        {"an unknown member", R"({"url":"u","priority":5})", "", ""},
        {"a repeated member", R"({"url":"a","url":"b"})", "", "duplicate field `url`"},
        {"one element", R"(["u"])", "", ""},
        {"empty array", "[]", "invalid length 0, expected struct CreateTaskRequest with 20 elements",
         "invalid length 0, expected struct CreateTaskRequest with 20 elements"},
        {"null for a defaulted element", R"(["u",null])", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"null for an optional element", R"(["u","f","d",0,"","","","","","",false,null,null])", "", ""},
        {"twenty-one elements",
         R"(["u","","",0,"","","","","","",false,null,null,null,null,null,false,"","",false,0])",
         "invalid length 21, expected fewer elements in array", "invalid length 21, expected 20 elements in sequence"},
        {"a number", "7", "invalid type: integer `7`, expected struct CreateTaskRequest",
         "invalid type: integer `7`, expected struct CreateTaskRequest"},
        {"raw body, tag last", with_body(R"({"bytesB64":"QQ==","kind":"raw"})"), "", ""},
        {"urlencoded body with fields", with_body(R"({"kind":"urlencoded","fields":{}})"), "missing field `raw`",
         "missing field `raw`"},
        {"unknown body kind", with_body(R"({"kind":"multipart"})"), "unknown variant `multipart`, expected " + body_tags,
         "unknown variant `multipart`, expected " + body_tags},
        {"body kind with a capital letter", with_body(R"({"kind":"FormData","fields":{}})"),
         "unknown variant `FormData`, expected " + body_tags, "unknown variant `FormData`, expected " + body_tags},
        // Only buffered content takes a variant's number for its tag.
        {"body kind 0", with_body(R"({"kind":0,"fields":{}})"), "invalid type: integer `0`, expected variant identifier", ""},
        {"body without kind", with_body(R"({"fields":{}})"), "missing field `kind`", "missing field `kind`"},
        {"body a string", with_body(R"("a=b")"), R"(invalid type: string "a=b", expected internally tagged enum RequestBody)",
         R"(invalid type: string "a=b", expected internally tagged enum RequestBody)"},
        // The array form: the tag, then the variant's members by position.
        {"body array", with_body(R"(["urlencoded","a=b"])"), "", ""},
        {"empty body array", with_body("[]"), "missing field `kind`", "missing field `kind`"},
        {"raw body array", with_body(R"(["raw","QQ==",null])"), "", ""},
        {"raw body array ending after its bytes", with_body(R"(["raw","QQ=="])"), "", ""},
        {"form body array without fields", with_body(R"(["formData"])"),
         "invalid length 0, expected struct variant RequestBody::FormData with 1 element",
         "invalid length 0, expected struct variant RequestBody::FormData with 1 element"},
        {"raw body array too long", with_body(R"(["raw","QQ==",null,1])"), "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence"},
        {"raw body without bytes", with_body(R"({"kind":"raw","contentType":"a/b"})"), "missing field `bytesB64`",
         "missing field `bytesB64`"},
        {"form field a string", with_body(R"({"kind":"formData","fields":{"a":"x"}})"),
         R"(invalid type: string "x", expected a sequence)", R"(invalid type: string "x", expected a sequence)"},
        {"form field value a number", with_body(R"({"kind":"formData","fields":{"a":[1]}})"),
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
        {"form fields an array", with_body(R"({"kind":"formData","fields":[]})"), "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map"},
    });
    // The rows above state only errors, so this read checks what an array body turns into. The
    // text a=b&c must arrive whole, not split at the ampersand.
    const auto urlencoded = CreateTaskRequest::from_value(*json_text::parse_value(with_body(R"(["urlencoded","a=b&c"])")));
    ASSERT_TRUE(urlencoded.ok()) << urlencoded.error().display();
    ASSERT_TRUE(urlencoded->body.has_value());
    EXPECT_EQ(urlencoded->body->value, (RequestBody{RequestBody::Urlencoded{"a=b&c"}}.value));
}

// The management API takes a body only as an object (its request bodies are read with
// skip_in_api_request); every other text reader takes the array form too.
TEST(CreateTaskRequest, AManagementApiRequestTakesTheBodyOnlyAsAnObject) {
    using json_text::DeepValues;
    // The same text goes to three from_json calls, so the DeepValues argument alone decides
    // whether it is refused.
    const std::string text = with_body(R"(["urlencoded","a=b"])");
    const auto refused = CreateTaskRequest::from_json(text, DeepValues::skip_in_api_request);
    ASSERT_FALSE(refused.ok());
    // In {"url":"u","body":[ the colon after body is character 18 and the bracket is character 19,
    // so the reported column is the one just before the refused array.
    EXPECT_EQ(refused.error().display(),
              "invalid type: sequence, expected internally tagged enum RequestBody at line 1 column 18");
    EXPECT_TRUE(CreateTaskRequest::from_json(text, DeepValues::skip).ok());
    EXPECT_TRUE(CreateTaskRequest::from_json(text).ok());
    EXPECT_TRUE(CreateTaskRequest::from_json(with_body(R"({"kind":"urlencoded","raw":"a=b"})"), DeepValues::skip_in_api_request).ok());
    const auto download = DownloadRequest::from_json(R"({"url":"u","body":["raw","QQ=="]})", DeepValues::skip_in_api_request);
    ASSERT_FALSE(download.ok());
    // Searching backwards from index 0 can match only at the start, which makes this a prefix test
    // and leaves the position at the end of the text unchecked.
    EXPECT_EQ(download.error().display().rfind("invalid type: sequence, expected internally tagged enum RequestBody", 0), 0u);
}

// Members that were not given are still written: empty strings, 0 and false for the plain ones,
// null for the five optional ones. A new member changes this text and also the lengths in the
// reading rules.
TEST(CreateTaskRequest, AddressOnlyIsWrittenWithAllTwentyMembers) {
    constexpr const char* kDefaults =
        R"({"url":"u","fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"","proxyUrl":"","userAgent":"",)"
        R"("queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,"method":null,"body":null,)"
        R"("audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false})";
    // priority is unknown and must leave no trace, and the array form must fill in the same
    // defaults as the object form.
    for (const char* json : {R"({"url":"u","priority":1})", R"(["u"])"}) {
        SCOPED_TRACE(json);
        auto request = CreateTaskRequest::from_value(*json_text::parse_value(json));
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(written_via_value(*request), kDefaults);
    }
}

// plain builds a request without any JSON. Comparing it with a read of the same three members ties
// the two sets of defaults together, so changing a default on one side only fails here.
TEST(CreateTaskRequest, PlainIsWhatItsThreeMembersRead) {
    struct Row {
        const char* name;
        std::string url;
        std::string file_name;
        std::string save_dir;
    };
    const Row rows[] = {
        {"address only", "https://h/a", "", ""},
        {"all three", "https://h/a?b=c", "f \"1\".iso", "/srv/in"},
        {"empty address", "", "", ""},
        {"non-ASCII", "https://h/\u00e9", "\u00e9t\u00e9.bin", "/d/\u00fc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built as an object, not as text, so the quotes in the file name and the non-ASCII
        // letters need no JSON escaping.
        json::object value;
        value.emplace("url", row.url);
        value.emplace("fileName", row.file_name);
        value.emplace("saveDir", row.save_dir);
        const auto read = CreateTaskRequest::from_value(value);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(CreateTaskRequest::plain(row.url, row.file_name, row.save_dir), *read);
    }
    // Here fileName and saveDir are absent from the JSON, where the rows above pass them as empty
    // strings.
    EXPECT_EQ(CreateTaskRequest::plain("u"), *CreateTaskRequest::from_value(*json_text::parse_value(R"({"url":"u"})")));
}

// Serves as input and as expected output, so its members must stand in the writer's order with no
// spaces between them. X-Custom and x-custom both survive, because header names that differ in
// case are separate keys, and form field a keeps its empty list.
constexpr const char* kFullRequest =
    R"({"url":"https://h/a?b=c","fileName":"f\"1","saveDir":"/d","segments":16,"cookies":"a=b; c=d","referrer":"r",)"
    R"("proxyUrl":"socks5://p","userAgent":"ua","queueId":"q","checksum":"sha256=00","ignoreTlsErrors":true,)"
    R"("headers":{"Cookie":"x","X-Custom":"y","x-custom":"z"},"torrentB64":"ZA==","method":"POST",)"
    R"("body":{"kind":"formData","fields":{"a":[],"b":["1","2"]}},"audioUrl":"https://h/audio","startPaused":true,)"
    R"("httpUser":"me","httpPassword":"p:w","saveSiteAuth":true})";

TEST(CreateTaskRequest, WritesBackWhatItRead) {
    const struct {
        const char* read;
        // In the second row the empty headers stay {} and do not turn into null, kind moves ahead
        // of bytesB64, and the absent contentType is written as null. In the third, body is the
        // fifteenth element, after 4 + 6 + 1 + 3 = 14 others, and its %20 is kept undecoded.
        const char* written;
    } cases[] = {
        {kFullRequest, kFullRequest},
        {R"({"url":"u","segments":-1,"headers":{},"body":{"bytesB64":"QQ==","kind":"raw"}})",
         R"({"url":"u","fileName":"","saveDir":"","segments":-1,"cookies":"","referrer":"","proxyUrl":"","userAgent":"",)"
         R"("queueId":"","checksum":"","ignoreTlsErrors":false,"headers":{},"torrentB64":null,"method":null,)"
         R"("body":{"kind":"raw","bytesB64":"QQ==","contentType":null},"audioUrl":null,"startPaused":false,"httpUser":"",)"
         R"("httpPassword":"","saveSiteAuth":false})"},
        {R"(["u","","",0,"","","","","","",false,null,null,null,{"kind":"urlencoded","raw":"a=b&c=%20"}])",
         R"({"url":"u","fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"","proxyUrl":"","userAgent":"",)"
         R"("queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,"method":null,)"
         R"("body":{"kind":"urlencoded","raw":"a=b&c=%20"},"audioUrl":null,"startPaused":false,"httpUser":"",)"
         R"("httpPassword":"","saveSiteAuth":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        auto by_value = CreateTaskRequest::from_value(*json_text::parse_value(c.read));
        auto by_content = CreateTaskRequest::from_content(*Content::parse(c.read));
        ASSERT_TRUE(by_value.ok() && by_content.ok());
        // The two readers must agree on what they accept as well as on what they refuse.
        EXPECT_EQ(*by_value, *by_content);
        EXPECT_EQ(written_via_value(*by_value), c.written);
        // Reading the output again shows that the members added as defaults mean the same as the
        // ones left out of the input.
        auto again = CreateTaskRequest::from_value(*json_text::parse_value(c.written));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *by_value);
    }
}

// from_value accepts this same text in the reading rules, but from_json sees both copies of url
// and refuses.
TEST(CreateTaskRequest, TextBodyReportsARepeatedMemberWithItsPlace) {
    auto read = CreateTaskRequest::from_json(R"({"url":"a","url":"b"})");
    ASSERT_FALSE(read.ok());
    // message() leaves out the line and column that display() adds for an error from text, so the
    // position is checked on its own.
    EXPECT_EQ(read.error().message(), "duplicate field `url`");
    EXPECT_TRUE(read.error().has_position());
}

}  // namespace
}  // namespace quorvale::protocol
