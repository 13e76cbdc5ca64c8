// The API's request records as their routes read them: one pass over the body text, the route's
// prefix and the reader's text with its position on failure.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "protocol/create_task.hpp"
#include "protocol/rss.hpp"
#include "server/request_reader.hpp"
#include "server/request_records.hpp"

namespace quorvale::api {
namespace {

using api_server::read_body;
namespace prefix = api_server::body_prefix;

// The message of a refusal, or "read" when the body read.
template <typename T>
std::string outcome(std::string_view body, std::string_view route_prefix) {
    // Reads the body as T and turns either result into one string, so each expectation below is a
    // single comparison. A body that unexpectedly reads gives "read", which cannot equal a refusal
    // text.
    auto read = read_body<T>(body, route_prefix);
    if (read.ok()) return "read";
    const auto& reply = read.error();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void and
    // this one returns a string.
    EXPECT_EQ(reply.status, 400u);
    // The reply body is parsed back from JSON, so escaped quotes in a message are compared in
    // their plain form.
    return std::string(boost::json::parse(reply.body).at("message").as_string());
}

// Columns count from 1 and point at the last character the reader had taken when it refused. In
// the port case, 70000 fills columns 20 to 24 and the refusal says 24. A missing field is reported
// at the closing brace, a duplicate at the closing quote of the repeated key, and an empty body at
// column 0.
TEST(ApiRequestRecordsTest, RefusalsCarryThePrefixTheReasonAndThePosition) {
    EXPECT_EQ(outcome<SiteAuthSaveRequest>("{}", prefix::kSiteAuth),
              "invalid site auth payload: missing field `site` at line 1 column 2");
    EXPECT_EQ(outcome<RenameTaskRequest>(R"({"fileName":"a","fileName":"b"})", prefix::kPayload),
              "invalid payload: duplicate field `fileName` at line 1 column 26");
    EXPECT_EQ(outcome<LinkProbeRequest>(R"({"host":"h","port":70000})", prefix::kProbe),
              "invalid probe payload: invalid value: integer `70000`, expected u16 at line 1 column 24");
    EXPECT_EQ(outcome<LinkProbeRequest>(R"({"host":"h","port":-1})", prefix::kProbe),
              "invalid probe payload: invalid value: integer `-1`, expected u16 at line 1 column 21");
    EXPECT_EQ(outcome<LinkProbeRequest>(R"({"host":"h","port":8080.0})", prefix::kProbe),
              "invalid probe payload: invalid type: floating point `8080.0`, expected u16 at line 1 column 25");
    // A member that may be absent still may not be null: `site` is left out without complaint in
    // the next test.
    EXPECT_EQ(outcome<PluginAuthRequest>(R"({"action":"a","site":null})", prefix::kPayload),
              "invalid payload: invalid type: null, expected a string at line 1 column 25");
    EXPECT_EQ(outcome<SetPluginEnabledRequest>(R"({"enabled":"true"})", prefix::kPayload),
              "invalid payload: invalid type: string \"true\", expected a boolean at line 1 column 17");
    EXPECT_EQ(outcome<SetPluginEnabledRequest>("[]", prefix::kPayload),
              "invalid payload: invalid length 0, expected struct SetPluginEnabledRequest with 1 element at line 1 column 2");
    // Records also read from arrays, in member order. The length reported is the zero-based place
    // of the first member that is required but not reached, here `action` at 1 after the identity.
    EXPECT_EQ(outcome<PluginAuthRequest>(R"(["i"])", prefix::kPayload),
              "invalid payload: invalid length 1, expected struct PluginAuthRequest with 6 elements at line 1 column 5");
    EXPECT_EQ(outcome<RenameTaskRequest>("", prefix::kPayload), "invalid payload: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(outcome<RenameTaskRequest>(R"({"fileName":"a"} [)", prefix::kPayload),
              "invalid payload: trailing characters at line 1 column 18");
    EXPECT_EQ(outcome<protocol::CreateTaskRequest>(R"({"url":"u","headers":{"a":1}})", prefix::kCreate),
              "invalid create payload: invalid type: integer `1`, expected a string at line 1 column 27");
    EXPECT_EQ(outcome<LinkDiscoveryRequest>(R"({})", prefix::kDiscovery),
              "invalid discovery payload: missing field `action` at line 1 column 2");
}

TEST(ApiRequestRecordsTest, AbsentAndUndeclaredMembers) {
    // The nested value of `extra` has to be skipped as a whole for `fileName` to survive and the
    // body to end properly.
    auto rename = read_body<RenameTaskRequest>(R"({"url":"x","fileName":"f","extra":{"deep":[1,{"a":null}]}})", prefix::kPayload);
    ASSERT_TRUE(rename.ok());
    EXPECT_EQ(rename.value().file_name, "f");
    auto auth = read_body<PluginAuthRequest>(R"({"action":"login"})", prefix::kPayload);
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(auth.value().site, "");
    // An optional member takes null as absent, unlike the plain string member `site` above.
    auto market = read_body<MarketInstallRequest>(R"({"pluginId":"p","version":null})", prefix::kPayload);
    ASSERT_TRUE(market.ok());
    EXPECT_FALSE(market.value().version);
    auto validate = read_body<RssValidateRequest>(R"({"url":"http://feed/"})", prefix::kRssValidate);
    ASSERT_TRUE(validate.ok());
    EXPECT_EQ(validate.value().provider_id, "rss");
    // An array may stop early once the required members are filled: `url` is third, and what
    // follows it takes its defaults.
    auto positional = read_body<RssValidateRequest>(R"(["atom","cfg","http://feed/"])", prefix::kRssValidate);
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional.value().provider_id, "atom");
    EXPECT_EQ(positional.value().url, "http://feed/");
    auto action = read_body<RssItemActionRequest>(R"({"guid":"g","action":"read"})", prefix::kRssItemAction);
    ASSERT_TRUE(action.ok());
    // Comparing the whole record also shows that the order of keys in the text does not matter.
    EXPECT_EQ(action.value(), (RssItemActionRequest{.action = "read", .guid = "g"}));
}

// With `kind` last, the other body members arrive before the reader knows which sort of body they
// belong to, yet the result must be the same.
TEST(ApiRequestRecordsTest, RequestBodyTagMayStandAnywhere) {
    auto first = read_body<protocol::CreateTaskRequest>(
        R"({"url":"u","body":{"kind":"raw","bytesB64":"AA==","contentType":"x/y"}})", prefix::kCreate);
    auto last = read_body<protocol::CreateTaskRequest>(
        R"({"url":"u","body":{"bytesB64":"AA==","contentType":"x/y","kind":"raw"}})", prefix::kCreate);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(first.value(), last.value());
    // Two absent bodies would also compare equal, so the presence check gives the comparison its
    // meaning.
    ASSERT_TRUE(first.value().body);
}

TEST(ApiRequestRecordsTest, NestingPast128LevelsIsRefused) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The record is level 1 and the body object level 2: 127 arrays inside fields make 129.
    const std::string deep = R"({"url":"u","body":{"kind":"formData","fields":{"a":)" + nested(127) + "}}}";
    const auto message = outcome<protocol::CreateTaskRequest>(deep, prefix::kCreate);
    // The exact column is left open; only the reason and the line are fixed here.
    EXPECT_NE(message.find("recursion limit exceeded at line 1 column"), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("invalid create payload: ")) << message;
}

// Unlike a record, which refuses a repeated key, a text map lets the last one win. Its values must
// still be strings.
TEST(ApiRequestRecordsTest, TextMapKeepsTheLaterValue) {
    auto map = api_server::read_text_map(R"({"a":"1","b":"2","a":"3"})", prefix::kPayload);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map.value(), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
    auto refused = api_server::read_text_map(R"({"a":1})", prefix::kPayload);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().body,
              R"({"success":false,"message":"invalid payload: invalid type: integer `1`, expected a string at line 1 column 6"})");
}

}  // namespace
}  // namespace quorvale::api
