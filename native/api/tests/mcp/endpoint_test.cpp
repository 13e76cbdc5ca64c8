// POST /mcp through the API router: the token guard, reading one request object, the four
// methods, the tool result wrapping, and the tools/list reply against its golden file.
#include "mcp/endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "../api_test_support.hpp"
#include "mcp_test_host.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::api::mcp_testing {
namespace {

namespace json = boost::json;
using testing::api_runtime;
using testing::open_config;
using testing::request_of;
using testing::serve;

// The default value of with_token repeats this text after "Bearer ", so the two must be changed
// together.
constexpr std::string_view kMcpToken = "mcp-token-123";

// `prefix` is for replies whose end is not fixed by the test, such as the parser's own wording
// after "parse error: ".
struct McpExchangeCase {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string reply;  // the exact body; with `prefix` only its start
    bool prefix = false;
};

// The authorization header needs the "Bearer " prefix in its value, while x-quorvale-token takes
// the bare token. A caller that changes the name therefore has to pass a fitting value too.
std::vector<std::pair<std::string, std::string>> with_token(std::string_view name = "authorization",
                                                            std::string value = "Bearer mcp-token-123") {
    return {{"Host", "127.0.0.1:17800"}, {std::string(name), std::move(value)}};
}

// The test framework makes a new fixture for each test, so the calls recorded by the host and a
// rebuilt router do not carry over.
class McpEndpoint : public ::testing::Test {
protected:
    http::HttpResponse post(std::string body, std::vector<std::pair<std::string, std::string>> headers = with_token(),
                            std::string method = "POST") {
        // Requests go through the router rather than straight to the endpoint, so the token guard,
        // the method check and the switches are tested with it.
        auto request = request_of(std::move(method), "/mcp", std::move(body), std::move(headers));
        return serve(*runtime_, *router_, std::move(request));
    }

    // The host stays the same, so calls recorded before a rebuild are still there. The
    // configuration is moved into the router; a test that wants to flip its switches later must
    // take their pointer first.
    void rebuild(LocalApiConfig config) { router_ = api_server::router(host_, std::move(config)); }

    std::unique_ptr<async::Runtime> runtime_ = api_runtime();
    // Must stay above router_, whose initialiser passes this pointer on: members are initialised
    // in the order they are declared.
    std::shared_ptr<McpToolHost> host_ = std::make_shared<McpToolHost>();
    std::shared_ptr<http::RouteGroup> router_ = api_server::router(host_, open_config(std::string(kMcpToken)));
};

TEST_F(McpEndpoint, EdgeCasesOfReadingOneRequest) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // What makes a notification is the absence of the id key, not its value: a null id is answered
    // with 200, a missing one gets 202 and no body. Other ids come back as they were sent, up to
    // 18446744073709551615, the largest unsigned 64-bit number, which a conversion to double would
    // change. A tool's failure is a result with isError set, not a JSON-RPC error. The token is
    // checked before the body is read, so the broken "{" without a token gives 401 and no parse
    // error.
    const std::vector<McpExchangeCase> cases = {
        {"a batch is refused whole", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: expected a single object"}})"},
        {"a text document", R"("ping")", with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: expected a single object"}})"},
        {"null", "null", with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: expected a single object"}})"},
        {"an empty body", "", with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )", true},
        {"text after the object", R"({"id":1,"method":"ping"} x)", with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )", true},
        {"nesting beyond the limit", deep, with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )", true},
        {"a notification of any method", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", with_token(),
         202, ""},
        {"an unknown method with an id", R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
         with_token(), 200,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: notifications/initialized"}})"},
        {"a method given as a number", R"({"id":8,"method":5})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: "}})"},
        {"names are case-sensitive", R"({"id":9,"method":"Ping"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
        {"ping without jsonrpc and a text id", R"({"id":"a","method":"ping"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":"a","result":{}})"},
        {"a null id is answered", R"({"id":null,"method":"ping"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {"an object id is echoed", R"({"id":{"b":[1,2.5,-3]},"method":"ping"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":{"b":[1,2.5,-3]},"result":{}})"},
        {"an array id is echoed", R"({"id":[true,"x"],"method":"ping"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":[true,"x"],"result":{}})"},
        {"the largest id is echoed", R"({"id":18446744073709551615,"method":"ping"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
        {"the token in x-quorvale-token", R"({"id":1,"method":"ping"})",
         with_token("x-quorvale-token", std::string(kMcpToken)), 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"initialize echoes the client's version", R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         with_token(), 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1999-01-01","capabilities":{"tools":{"listChanged":false}},)"
         R"("serverInfo":{"name":"Quorvale","version":"1.2.3"}}})"},
        {"initialize without params", R"({"id":2,"method":"initialize"})", with_token(), 200,
         R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},)"
         R"("serverInfo":{"name":"Quorvale","version":"1.2.3"}}})"},
        {"initialize with a numeric version", R"({"id":3,"method":"initialize","params":{"protocolVersion":20250618}})",
         with_token(), 200, R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18",)", true},
        {"tools/call with params that are no object", R"({"id":4,"method":"tools/call","params":[1]})", with_token(),
         200, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"\"unknown tool: \""}],"isError":true}})"},
        {"a failed tool is a result", R"({"id":5,"method":"tools/call","params":{"name":"download_get","arguments":{}}})",
         with_token(), 200,
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"\"taskId is required\""}],"isError":true}})"},
        {"a tool value is pretty-printed",
         R"({"id":6,"method":"tools/call","params":{"name":"download_pause","arguments":{"taskId":"t\"1"}}})",
         with_token(), 200,
         R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\n  \"paused\": \"t\\\"1\"\n}"}],"isError":false}})"},
        {"a missing token, even with a broken body", "{", {{"Host", "127.0.0.1:17800"}}, 401,
         R"({"success":false,"message":"invalid or missing token"})"},
        {"a wrong token", R"({"id":1,"method":"ping"})", with_token("authorization", "Bearer mcp-token-124"), 401,
         R"({"success":false,"message":"invalid or missing token"})"},
        {"a lower-case bearer", R"({"id":1,"method":"ping"})", with_token("authorization", "bearer mcp-token-123"), 401,
         R"({"success":false,"message":"invalid or missing token"})"},
    };
    for (const auto& row : cases) {
        // Puts the row's name into the failure messages, as the rows share the same assertions.
        SCOPED_TRACE(row.name);
        const http::HttpResponse reply = post(row.body, row.headers);
        EXPECT_EQ(reply.status, row.status);
        if (row.prefix) {
            // starts_with reports only true or false, so the body is added for the failure
            // message.
            EXPECT_TRUE(reply.body.starts_with(row.reply)) << reply.body;
        } else {
            EXPECT_EQ(reply.body, row.reply);
        }
        // `first` gives a null pointer when the header is missing. The bare 202 relies on that,
        // and the other branch asserts against it before reading the value.
        const std::string* cache = reply.headers.first("cache-control");
        if (row.status == 202) {
            // A notification's answer is bare: no body, no content type, no cache-control.
            EXPECT_EQ(cache, nullptr);
            EXPECT_EQ(reply.headers.first("content-type"), nullptr);
        } else {
            ASSERT_NE(cache, nullptr);
            // The rule holds for refusals as well: the rows with status 401 go through this
            // branch.
            EXPECT_EQ(*cache, "no-store");
        }
        // The content type is checked only for status 200; the refusals are compared by status,
        // body and cache header.
        if (row.status == 200) {
            const std::string* type = reply.headers.first("content-type");
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(*type, "application/json");
        }
    }
    // Neither a notification nor a refused request ran anything.
    EXPECT_EQ(host_->calls(), (std::vector<std::string>{"pause_task t\"1"}));
}

TEST_F(McpEndpoint, ANotificationNeverRunsATool) {
    // The same tools/call with an id would run the tool. Without one the status is 202 whatever
    // the method, so the host's list of calls is what proves that nothing ran.
    const auto reply = post(R"({"method":"tools/call","params":{"name":"download_pause_all","arguments":{}}})");
    EXPECT_EQ(reply.status, 202u);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(host_->calls().empty());
}

TEST_F(McpEndpoint, WithoutAConfiguredTokenEveryRequestIsRefused) {
    // open_config without an argument leaves the token unset. The answer is then 403 with a hint
    // at the settings, not the 401 of a wrong token, since no token the client could send would
    // help.
    rebuild(open_config());
    const auto reply = post(R"({"id":1,"method":"ping"})", {{"Host", "127.0.0.1:17800"}});
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, R"({"success":false,"message":"management API requires a token; set one in Settings > API Service"})");
}

TEST_F(McpEndpoint, OnlyPostWhileTheMcpGroupIsOn) {
    // The token is right, so the 405 is due to the method alone.
    const auto got = post("", with_token(), "GET");
    EXPECT_EQ(got.status, 405u);
    ASSERT_NE(got.headers.first("allow"), nullptr);
    EXPECT_EQ(*got.headers.first("allow"), "POST");

    LocalApiConfig config = open_config(std::string(kMcpToken));
    // Taken before the configuration is moved away. The pointer is shared with the router, so
    // storing to it below changes the running router without a rebuild.
    auto switches = config.toggles;
    rebuild(std::move(config));
    switches->mcp.store(false);
    // The token is valid here too: while the group is off, the path answers as an unknown endpoint
    // and does not reveal that it exists.
    const auto off = post(R"({"id":1,"method":"ping"})");
    EXPECT_EQ(off.status, 404u);
    EXPECT_EQ(off.body, R"({"success":false,"message":"unknown endpoint"})");
    // Switching it back on restores the endpoint on the same router, so turning it off did not
    // remove anything for good.
    switches->mcp.store(true);
    EXPECT_EQ(post(R"({"id":1,"method":"ping"})").status, 200u);

    // Without a switch set, the static flag decides whether the route exists at all.
    LocalApiConfig statics = open_config(std::string(kMcpToken));
    statics.toggles = nullptr;
    statics.mcp_enabled = true;
    // Passed by copy, so the same object can be changed and used again for the second router.
    rebuild(statics);
    EXPECT_EQ(post(R"({"id":1,"method":"ping"})").status, 200u);
    statics.mcp_enabled = false;
    rebuild(statics);
    // The router is asked about the path instead of being sent a request, because with the flag
    // off no route for it is made at all.
    EXPECT_FALSE(router_->routes("/mcp"));
}

TEST_F(McpEndpoint, ToolsListMatchesItsGoldenFile) {
    const auto reply = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    ASSERT_EQ(reply.status, 200u);
    std::string pretty;
    // The reply is parsed and written again with indentation, so that a changed tool shows up as a
    // few differing lines and not as one very long one. Boost.JSON objects keep the order of their
    // keys, so a changed order fails the test too.
    protocol::json_writer::pretty(pretty, json::parse(reply.body));
    // The file ends with a newline, which the writer does not add.
    pretty += '\n';
    // The golden file sits beside this source.
    const auto golden_path = std::filesystem::path(__FILE__).parent_path() / "tools_list.golden.json";
    // Opened in binary so that line ends are compared byte for byte. The path comes from __FILE__,
    // so the source directory has to be present where the test runs.
    std::ifstream golden(golden_path, std::ios::binary);
    // Stops here when the file cannot be opened, instead of comparing the reply with an empty
    // text.
    ASSERT_TRUE(golden.good());
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(pretty, expected.str());
    // The wire form is the same reply written compactly.
    std::string compact;
    // Starts from the golden text and not from the reply, so both forms are held to the same file.
    // It catches stray spaces that the parse above would have hidden.
    protocol::json_writer::value(compact, json::parse(expected.str()));
    EXPECT_EQ(reply.body, compact);
}

TEST(McpReplies, AToolResultRendersItsValueWithTwoSpaceIndent) {
    // Has a filled array and object next to empty ones at different depths, because the two are
    // laid out differently.
    const json::value value = json::parse(R"({"tasks":[{"a":1,"b":[]},{}],"count":2,"e":{}})");
    std::string compact;
    // The second argument becomes isError; the value itself is not inspected for a failure.
    protocol::json_writer::value(compact, mcp::tool_result(value, false));
    // The value travels as a text inside JSON, so its line breaks appear as \n and its quotes as
    // \". Each level adds two spaces: "tasks" has two, its elements four and their keys six. Empty
    // arrays and objects stay on one line as [] and {}.
    EXPECT_EQ(compact,
              R"({"content":[{"type":"text","text":"{\n  \"tasks\": [\n    {\n      \"a\": 1,\n      \"b\": []\n    },\n)"
              R"(    {}\n  ],\n  \"count\": 2,\n  \"e\": {}\n}"}],"isError":false})");
}

}  // namespace
}  // namespace quorvale::api::mcp_testing
