// The resource frame: its input steps, and the order of refusals through the real router.
#include <gtest/gtest.h>

#include "resource_test_support.hpp"
#include "server/resource_frame.hpp"

namespace quorvale::api {
namespace {

using namespace testing;

// Each row's pairs are compared as an ordered list, so the decoder must keep the order and any
// repeats. Later steps depend on that to notice a field given twice.
TEST(ResourceFrameTest, FormPairsDecodeLikeAFormBody) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Empty segments between ampersands vanish, while a name without an equals sign gives an empty
    // value. The split is at the first equals sign, so `k=a=b` keeps `a=b` as its value. Broken
    // escapes stay as written, and the byte FF, which is not UTF-8, becomes U+FFFD, whose UTF-8
    // form is EF BF BD. Names are decoded like values, so `delete%46iles` is the same field as
    // `deleteFiles`.
    const std::vector<std::pair<std::string, Pairs>> rows = {
        {"", {}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c%20d+e", {{"a b", "c d e"}}},
        {"flag", {{"flag", ""}}},
        {"=v&k=a=b", {{"", "v"}, {"k", "a=b"}}},
        {"k=%zz%4", {{"k", "%zz%4"}}},
        {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
        {"delete%46iles=true", {{"deleteFiles", "true"}}},
    };
    for (const auto& [query, pairs] : rows) EXPECT_EQ(api_server::form_pairs(query), pairs) << query;
}

// The reasons are compared as exact text because they end up word for word in the reply for a bad
// query string.
TEST(ResourceFrameTest, QueryNumbersAndFlagsGiveTheirReasons) {
    const std::string bad_digit = "invalid digit found in string";
    const std::string too_large = "number too large to fit in target type";
    const std::string too_small = "number too small to fit in target type";
    // The two limits of a signed 32-bit number are accepted and one step past each is refused with
    // its own reason. In `99999999999x` the value overflows before the reader gets to the letter,
    // so the size is reported and not the bad digit.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "cannot parse integer from empty string"},
        {"3", "3"},
        {"+5", "5"},
        {"-1", "-1"},
        {"+", bad_digit},
        {"-", bad_digit},
        {" 1", bad_digit},
        {"1x", bad_digit},
        {"0x10", bad_digit},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"2147483648", too_large},
        {"-2147483649", too_small},
        {"99999999999x", too_large},
    };
    for (const auto& [text, expected] : rows) {
        const auto read = api_server::query_i32(text);
        // Value and reason are folded into one string, so a row can expect either without a
        // separate flag.
        EXPECT_EQ(read.ok() ? std::to_string(read.value()) : read.error(), expected) << text;
    }
    EXPECT_TRUE(api_server::query_bool("true").value());
    EXPECT_FALSE(api_server::query_bool("false").value());
    // Flags match exactly: no other case, no digits, no surrounding blanks, and empty text is not
    // taken as false.
    for (std::string text : {"1", "TRUE", "True", "", " true"}) {
        EXPECT_EQ(api_server::query_bool(text).error(), "provided string was not `true` or `false`") << text;
    }
}

// Path decoding differs from form decoding: a plus sign stays a plus sign. An escaped slash turns
// into a real one inside the parameter, and broken escapes are kept as they stand.
TEST(ResourceFrameTest, PathParametersArePercentDecodedAndMustBeUtf8) {
    EXPECT_EQ(api_server::path_param("abc%20def", "id").value(), "abc def");
    EXPECT_EQ(api_server::path_param("a%2Fb+c", "id").value(), "a/b+c");
    EXPECT_EQ(api_server::path_param("%zz%4", "id").value(), "%zz%4");
    EXPECT_EQ(api_server::path_param("%E4%BD%A0", "site").value(), "\xE4\xBD\xA0");
    // Bytes that are not UTF-8 are refused here, where a form value would get a replacement
    // character. The second argument only names the parameter in the message.
    const auto refused = api_server::path_param("x%FFy", "site");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_EQ(refused.error().body, "Invalid URL: Invalid UTF-8 in `site`");
}

// Who answers first: the input rejections before the token, the body after it.
TEST(ResourceFrameTest, RefusalOrderThroughTheRouter) {
    // The headers belong to the row because the credentials are what varies; the reply and its
    // content type show which step answered.
    struct Row {
        std::string name;
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string reply;
        std::string content_type;
    };
    const std::string text = "text/plain; charset=utf-8";
    const std::string json = "application/json";
    const std::string no_token = R"({"success":false,"message":"invalid or missing token"})";
    // The Host header is present in every set, so the token is the only difference between these
    // three.
    const std::vector<std::pair<std::string, std::string>> none = {{"Host", "127.0.0.1"}};
    const std::vector<std::pair<std::string, std::string>> wrong = {{"Host", "127.0.0.1"}, {"x-quorvale-token", "nope"}};
    const std::vector<std::pair<std::string, std::string>> good = {{"Host", "127.0.0.1"}, {"x-quorvale-token", "resource-token"}};
    // The steps run as path, query, token, body. Bad paths and queries answer 400 in plain text
    // even with no token or a wrong one, and a bad path is reported ahead of a bad query. A
    // malformed body without a valid token gives 401, and only with the token does its JSON error
    // appear. The Bearer scheme is matched with its case, and a wrong bearer does not spoil a
    // right `x-quorvale-token`.
    const std::vector<Row> rows = {
        {"bad path, no token", "GET", "/api/v1/tasks/%C3%28", "", none, 400, "Invalid URL: Invalid UTF-8 in `id`", text},
        {"bad site path, wrong token", "DELETE", "/api/v1/site-auth/%FF", "", wrong, 400,
         "Invalid URL: Invalid UTF-8 in `site`", text},
        {"bad identity path", "DELETE", "/api/v1/plugins/%80", "", wrong, 400, "Invalid URL: Invalid UTF-8 in `identity`", text},
        {"bad status, no token", "GET", "/api/v1/tasks?status=x", "", none, 400,
         "Failed to deserialize query string: invalid digit found in string", text},
        {"empty status", "GET", "/api/v1/tasks?status=", "", good, 400,
         "Failed to deserialize query string: cannot parse integer from empty string", text},
        {"two statuses", "GET", "/api/v1/tasks?status=1&status=2", "", wrong, 400,
         "Failed to deserialize query string: duplicate field `status`", text},
        {"bad deleteFiles, wrong token", "DELETE", "/api/v1/tasks/t1?deleteFiles=1", "", wrong, 400,
         "Failed to deserialize query string: provided string was not `true` or `false`", text},
        {"bad path before bad query", "DELETE", "/api/v1/groups/%FF?deleteFiles=x", "", none, 400,
         "Invalid URL: Invalid UTF-8 in `id`", text},
        {"two deleteFiles on a group", "DELETE", "/api/v1/groups/g?deleteFiles=true&deleteFiles=true", "", none, 400,
         "Failed to deserialize query string: duplicate field `deleteFiles`", text},
        {"malformed body, no token", "POST", "/api/v1/tasks", "{", none, 401, no_token, json},
        {"malformed body, wrong token", "PUT", "/api/v1/site-auth", "[[[", wrong, 401, no_token, json},
        {"lower-case bearer", "GET", "/api/v1/queues", "", {{"Host", "127.0.0.1"}, {"authorization", "bearer resource-token"}},
         401, no_token, json},
        {"wrong bearer, right header token", "GET", "/api/v1/queues", "",
         {{"Host", "127.0.0.1"}, {"authorization", "Bearer nope"}, {"x-quorvale-token", "resource-token"}}, 200, "[]", json},
        {"bearer", "GET", "/api/v1/queues", "", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer resource-token"}}, 200, "[]",
         json},
        {"malformed body with the token", "POST", "/api/v1/tasks", "{", good, 400,
         R"({"success":false,"message":"invalid create payload: EOF while parsing an object at line 1 column 1"})", json},
        {"text/plain body is JSON all the same", "POST", "/api/v1/tasks", R"({"url":"http://a/"})",
         {{"Host", "127.0.0.1"}, {"x-quorvale-token", "resource-token"}, {"content-type", "text/plain"}}, 200,
         R"({"taskId":"task-new"})", json},
    };
    // One rig serves all rows, so the host's record of calls builds up over the loop and can be
    // checked once at the end.
    ResourceRig rig;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Passing the headers replaces the rig's default set, which would otherwise add a valid
        // token to every row.
        const auto response = rig.send(row.method, row.target, row.body, row.headers);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.reply);
        EXPECT_EQ(header_value(response, "content-type"), row.content_type);
        // The JSON refusals carry no-store; the plain text ones and the successful data replies
        // have no cache-control at all.
        EXPECT_EQ(header_value(response, "cache-control"), row.content_type == json && row.status != 200 ? "no-store" : "<none>");
    }
    // Only the rows that passed every step reached the host.
    std::vector<std::string> ops;
    for (const auto& call : rig.host->calls()) ops.push_back(call.op);
    // The two queue listings come from the rows with the right header token and the right bearer,
    // the creation from the text/plain row. The malformed body sent with a valid token got past
    // the token step but made no call.
    EXPECT_EQ(ops, (std::vector<std::string>{"list_queues", "list_queues", "create_task"}));
}

// With no token configured the answer is 403, not the 401 for a wrong token, so a client can tell
// a missing setting from a bad credential.
TEST(ResourceFrameTest, WithoutAConfiguredTokenEveryRouteIsRefusedBeforeItsBody) {
    std::unique_ptr<async::Runtime> runtime = api_runtime();
    auto host = std::make_shared<FakeHost>();
    // The router is built by hand because ResourceRig always configures a token.
    auto group = api_server::router(host, open_config());
    const std::string refused =
        R"({"success":false,"message":"management API requires a token; set one in Settings > API Service"})";
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/info"}, {"POST", "/api/v1/tasks"}, {"POST", "/api/v1/plugins/install"}, {"GET", "/api/v1/market"}}) {
        // The body is not JSON, so a route that read it before the token check would answer 400
        // instead.
        const auto response = serve(*runtime, *group, request_of(method, target, "not json", {{"Host", "localhost"}}));
        EXPECT_EQ(response.status, 403u) << target;
        EXPECT_EQ(response.body, refused) << target;
    }
    EXPECT_TRUE(host->calls().empty());
}

// The limit is 4 * 1024 * 1024 = 4,194,304 bytes. The route group is asked for the limit and the
// refusal directly, so no large body has to be sent.
TEST(ResourceFrameTest, ResourceRoutesTakeBodiesUpToTheRouterLimit) {
    ResourceRig rig;
    for (std::string target : {"/api/v1/tasks", "/api/v1/plugins/install", "/api/v1/rss/r1/items/action"}) {
        EXPECT_EQ(rig.group->body_limit(request_of("POST", target)), 4'194'304u) << target;
        const auto refused = rig.group->body_too_large(request_of("POST", target));
        EXPECT_EQ(refused.status, 413u);
        // This refusal is plain text, not the JSON message object that the routes themselves
        // write.
        EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    }
}

// Hostile bodies: deep nesting and a large body of junk are refusals, never a crash or a host call.
TEST(ResourceFrameTest, HostileBodiesAreRefusedByEveryReader) {
    ResourceRig rig;
    // 400,000 bytes of brackets. All three bodies stay under the 4,194,304-byte limit, so it is
    // the readers that must refuse them and not the size check.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // Five bytes per opening and one per closing brace make about 600,000 bytes. As an undeclared
    // member in most records, `a` takes the nesting through the path that skips values.
    const std::string deep_objects = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += "{\"a\":";
        return text + "1" + std::string(100000, '}');
    }();
    // The byte FF never occurs in UTF-8, so this body is wrong from its first byte; 3,145,728 of
    // them also show that size alone changes nothing.
    const std::string junk(3 * 1024 * 1024, '\xff');
    // The package install route is left out because it passes its body to the host as raw bytes
    // and has no JSON to refuse.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/v1/tasks"},           {"PUT", "/api/v1/site-auth"},           {"POST", "/api/v1/resolve/preview"},
        {"POST", "/api/v1/groups"},          {"POST", "/api/v1/rss"},                {"PUT", "/api/v1/rss/s"},
        {"POST", "/api/v1/rss/s/items/action"}, {"POST", "/api/v1/rss/validate"},   {"POST", "/api/v1/plugins/install-dev"},
        {"PUT", "/api/v1/plugins/p/enabled"}, {"PUT", "/api/v1/plugins/p/settings"}, {"POST", "/api/v1/plugins/p/auth"},
        {"POST", "/api/v1/market/install"},  {"POST", "/api/v1/tasks/t/rename"},    {"PUT", "/api/v1/tasks/t/url"},
    };
    for (const auto& [method, target] : routes) {
        // Pointers keep the list itself from copying the large strings; each send still takes its
        // own copy.
        for (const std::string* body : {&deep, &deep_objects, &junk}) {
            const auto response = rig.send(method, target, *body);
            EXPECT_EQ(response.status, 400u) << method << " " << target;
            // A refusal of the reader, or of the route's own check when the junk was skipped whole.
            EXPECT_TRUE(response.body.starts_with(R"({"success":false,"message":")")) << target << " " << response.body.substr(0, 200);
        }
    }
    EXPECT_TRUE(rig.host->calls().empty());
}

TEST(ResourceFrameTest, HostErrorsBecomeMessageReplies) {
    struct Row {
        ApiHostError error;
        unsigned status;
        std::string reply;
    };
    // The message goes out as the host gave it, even when empty; the kind of error decides the
    // status.
    const std::vector<Row> rows = {
        {ApiHostError::not_found(), 404, R"({"success":false,"message":"not found"})"},
        {ApiHostError::bad_request(""), 400, R"({"success":false,"message":""})"},
        {ApiHostError::unavailable(), 503, R"({"success":false,"message":"app shutting down"})"},
        {ApiHostError::conflict("task-active"), 409, R"({"success":false,"message":"task-active"})"},
        {ApiHostError::unauthorized(), 401, R"({"success":false,"message":"unauthorized"})"},
        {ApiHostError::internal("daemon returned no taskId"), 500,
         R"({"success":false,"message":"daemon returned no taskId"})"},
    };
    ResourceRig rig;
    for (const auto& row : rows) {
        // insert_or_assign replaces the error of the row before. With emplace, an entry still in
        // the map would stay and the later rows would get the first row's error.
        rig.host->failures.insert_or_assign("pause_all", row.error);
        const auto response = rig.send("PUT", "/api/v1/tasks/pause");
        EXPECT_EQ(response.status, row.status) << row.reply;
        EXPECT_EQ(response.body, row.reply);
        EXPECT_EQ(header_value(response, "cache-control"), "no-store");
    }
}

}  // namespace
}  // namespace quorvale::api
