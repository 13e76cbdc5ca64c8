// The router's layers and method dispatch, driven without a socket.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "api_test_support.hpp"
#include "server/auth.hpp"
#include "server/link_peer_routes.hpp"
#include "server/request_records.hpp"

namespace quorvale::api {
namespace {

using namespace testing;

// Returns a marker for a missing header, so that a test can tell it from a header with an empty
// value. With a repeated header it shows the first value.
std::string header_or_none(const http::HttpResponse& response, std::string_view name) {
    const std::string* value = response.headers.first(name);
    return value != nullptr ? *value : std::string("<none>");
}

// Holds a router with its fake host and keeps handles to the switch set and the token cell that
// the router also uses. A test can change either between two requests and see the effect on the
// same router, without building a new one.
struct RouterFixture {
    explicit RouterFixture(LocalApiConfig config = open_config()) : toggles(config.toggles), token(config.token) {
        // The config is moved here, after the initialisers have copied its toggles and token. The
        // group is built in the body because it needs host, which gets its value from the default
        // initialiser below.
        group = api_server::router(host, std::move(config));
    }
    // Takes the request by value, so a test can pass a named request, change a switch and send the
    // same one again.
    http::HttpResponse send(http::HttpRequest request) { return serve(*runtime, *group, std::move(request)); }

    // Declared first and so destroyed last: the fixture lets go of the group and the host while
    // the runtime still exists.
    std::unique_ptr<async::Runtime> runtime = api_runtime();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    SharedApiEndpointToggles toggles;
    SharedTokenCell token;
    std::shared_ptr<http::RouteGroup> group;
};

// Fixes which switch governs a path. The prefix /api/v1 is matched as plain text, so /api/v10/x
// belongs to the API as well. The peer paths are taken out by exact comparison: /api/v1/link/info
// is in no group, but one more segment or a trailing slash puts it back under the API switch. The
// takeover paths are exact too, hence none for /download/.
TEST(ApiRouterTest, GroupsFollowTheExactPaths) {
    using G = EndpointGroup;
    const std::vector<std::pair<std::string_view, G>> rows = {
        {"/mcp", G::mcp},
        {"/jsonrpc", G::jsonrpc},
        {"/download", G::takeover},
        {"/download/batch", G::takeover},
        {"/api/v1", G::api},
        {"/api/v10/x", G::api},
        {"/api/v1/link/info", G::none},
        {"/api/v1/link/pair/hello", G::none},
        {"/api/v1/link/info/extra", G::api},
        {"/api/v1/link/tasks/", G::api},
        {"/api/v1/link/unpair/x", G::api},
        {"/api/v1/link/pair/confirm/", G::api},
        {"/api/v1/link/pair", G::api},
        {"/api/v1/link/pair/approve", G::api},
        {"/api/v1/link/pair/begin", G::api},
        {"/api/v1/link/pair/finish", G::api},
        {"/ping", G::none},
        {"/download/", G::none},
    };
    for (const auto& [path, group] : rows) EXPECT_EQ(api_server::group_of(path), group) << path;
}

TEST(ApiRouterTest, RegisteredRowsFollowTheSwitchSetOrTheStaticFlags) {
    const auto& table = route_table();
    // Adding or removing a route means changing this count, and the numbers must stay gapless from
    // 1 in table order. ASSERT ends the test at once when the size is off, as the loop's results
    // would then say little.
    ASSERT_EQ(table.size(), 54u);
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);

    // This config has no switch set, so the static flags decide at construction which groups get
    // registered. A group left out here is unknown to routes() for the life of the router.
    LocalApiConfig statics;
    statics.mcp_enabled = false;
    statics.takeover_enabled = true;
    RouterFixture fixture(statics);
    EXPECT_TRUE(fixture.group->routes("/ping"));
    EXPECT_TRUE(fixture.group->routes("/download"));
    EXPECT_FALSE(fixture.group->routes("/jsonrpc"));  // jsonrpc_enabled false, no switch set
    EXPECT_FALSE(fixture.group->routes("/mcp"));

    // open_config brings a switch set, and then the rows are registered and judged per request: a
    // later test turns the API off and routes() still claims its paths.
    RouterFixture with_switches;
    EXPECT_TRUE(with_switches.group->routes("/jsonrpc"));
    EXPECT_TRUE(with_switches.group->routes("/download/batch"));
    EXPECT_TRUE(with_switches.group->routes("/api/v1/tasks"));
    // The device link's management rows are registered like the other API rows.
    EXPECT_TRUE(with_switches.group->routes("/api/v1/link/devices"));
    // "abc" fills the device parameter, so a path with a parameter in its middle is recognised as
    // well.
    EXPECT_TRUE(with_switches.group->routes("/api/v1/link/devices/abc/tasks"));
    EXPECT_FALSE(with_switches.group->routes("/unknown"));
}

// The limit is looked up by method and path before a body is read. 4'194'304 is 4 * 1024 * 1024,
// or 4 MiB. The query plays no part: /ping?x=1 is looked up as /ping.
TEST(ApiRouterTest, BodyLimitsAndTheirRefusal) {
    RouterFixture fixture;
    EXPECT_EQ(fixture.group->body_limit(request_of("POST", "/download")), 4'194'304u);
    // A method that takes no body reads none, whatever its path's other methods take.
    EXPECT_EQ(fixture.group->body_limit(request_of("GET", "/ping?x=1")), 0u);
    EXPECT_EQ(fixture.group->body_limit(request_of("POST", "/api/v1/tasks")), 4'194'304u);
    EXPECT_EQ(fixture.group->body_limit(request_of("GET", "/api/v1/tasks")), 0u);
    EXPECT_EQ(fixture.group->body_limit(request_of("PUT", "/api/v1/tasks/pause")), 0u);
    EXPECT_EQ(fixture.group->body_limit(request_of("POST", "/api/v1/tasks/7/rename")), 4'194'304u);
    EXPECT_EQ(fixture.group->body_limit(request_of("PATCH", "/api/v1/tasks")), 0u) << "a method the path does not have";
    // The sealed peer paths have their own, lower limit of 64 * 1024 = 65'536 bytes, one
    // sixty-fourth of that for the other routes.
    for (std::string_view path : {"/api/v1/link/tasks", "/api/v1/link/info", "/api/v1/link/unpair"}) {
        EXPECT_EQ(fixture.group->body_limit(request_of("POST", std::string(path))), 65'536u) << path;
    }
    // Both refusals are plain text, unlike the JSON errors of the routes, and share a prefix; the
    // cause follows the colon. They are asked for directly here, so no oversized body has to be
    // sent.
    const auto refused = fixture.group->body_too_large(request_of("POST", "/download"));
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(header_or_none(refused, "content-type"), "text/plain; charset=utf-8");
    const auto unreadable = fixture.group->body_unreadable(request_of("POST", "/download"), "bad chunk");
    EXPECT_EQ(unreadable.status, 400u);
    EXPECT_EQ(unreadable.body, "Failed to buffer the request body: bad chunk");
    EXPECT_EQ(header_or_none(unreadable, "content-type"), "text/plain; charset=utf-8");
}

// CORS is on here to prove the order of the layers. Were CORS outermost, OPTIONS would get its 204
// and the refusal would carry an allow-origin header; neither may happen for a switched-off group.
TEST(ApiRouterTest, EndpointGateRefusesSwitchedOffGroupsBeforeCors) {
    RouterFixture fixture;
    // store replaces the whole set, so a switch that is not named goes to its default instead of
    // keeping its earlier value.
    fixture.toggles->store({.takeover = false, .jsonrpc = true, .cors = true});
    for (std::string method : {"POST", "OPTIONS"}) {
        const auto refused = fixture.send(request_of(method, "/download", "{}", {{"Host", "127.0.0.1"}, {"x-quorvale-client", "t"}}));
        EXPECT_EQ(refused.status, 404u) << method;
        EXPECT_EQ(refused.body, R"({"success":false,"message":"unknown endpoint"})");
        EXPECT_EQ(header_or_none(refused, "access-control-allow-origin"), "<none>");
    }
    // The switched-off endpoint must not hand a download to the host.
    EXPECT_TRUE(fixture.host->submitted().empty());
}

// With the API off only the six exact peer paths pass: a path that merely resembles one is an
// unknown endpoint, with or without a body.
TEST(ApiRouterTest, OnlyTheExactPeerPathsPassAClosedApi) {
    RouterFixture fixture;
    // The other two switches stay on, so a 404 below can be put down to the API switch.
    fixture.toggles->store({.takeover = true, .jsonrpc = true, .api = false});
    for (std::string path : {"/api/v1/link/pair/hello/", "/api/v1/link/tasksx", "/api/v1/link/pair/hello/extra",
                             "/api/v1/link/devices"}) {
        // The router claims these paths although it will refuse them, which makes the 404 its own
        // answer and not that of a listener that found no route.
        EXPECT_TRUE(fixture.group->routes(path)) << path;
        const auto refused = fixture.send(request_of("POST", path, "", {{"Host", "127.0.0.1"}}));
        EXPECT_EQ(refused.status, 404u) << path;
        EXPECT_EQ(refused.body, R"({"success":false,"message":"unknown endpoint"})") << path;
        // The refusal of an oversized body passes the endpoint gate too. For the lookalike paths a
        // closed API must answer 404 as before, not 413, which would show that something is there.
        const auto with_body = fixture.group->body_too_large(request_of("POST", path, "{}", {{"Host", "127.0.0.1"}}));
        if (path != "/api/v1/link/devices") {
            EXPECT_EQ(with_body.status, 404u) << path;
            EXPECT_EQ(with_body.body, R"({"success":false,"message":"unknown endpoint"})") << path;
        }
    }
    // Without the slash after "link" the path is outside what is registered, so even routes()
    // turns it down.
    EXPECT_FALSE(fixture.group->routes("/api/v1/linkx"));
    // An exact peer path reaches the host, which reads its body.
    const auto hello = fixture.send(request_of("POST", "/api/v1/link/pair/hello", "{}", {{"Host", "127.0.0.1"}}));
    // 400 instead of 404 is the point: the gate let the exact path through, and what failed was
    // the content of "{}".
    EXPECT_EQ(hello.status, 400u) << hello.body;
    // With the API on, such a path is simply not found.
    fixture.toggles->store({.takeover = true, .jsonrpc = true, .api = true});
    EXPECT_EQ(fixture.send(request_of("POST", "/api/v1/link/tasksx", "", {{"Host", "127.0.0.1"}})).status, 404u);
}

// Walks one router through its setup: no token, then takeover switched off, then a token set. The
// status changes from 403 to 404 to 200 along the way.
TEST(ApiRouterTest, SetupGateHoldsTakeoverAndJsonRpcUntilATokenExists) {
    LocalApiConfig config = open_config();
    config.setup_gate = true;
    // The takeover requests below carry no Host header, which a loopback-only router refuses with
    // a 403 of its own. With that guard off, the 403 can come from the setup gate.
    config.loopback_only = false;
    RouterFixture fixture(config);
    const auto refused = fixture.send(request_of("POST", "/download", "{}", {{"x-quorvale-client", "t"}}));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"setup required: set the access key first"})");
    // /ping stays reachable before setup, so a client can find the app while no token exists.
    EXPECT_EQ(fixture.send(request_of("GET", "/ping")).status, 200u);
    // The group test comes first.
    fixture.toggles->store({.takeover = false, .jsonrpc = true});
    // Takeover is switched off and the token is still missing, so both layers would refuse. 404
    // shows that the endpoint gate answers before the setup gate gets to say 403.
    EXPECT_EQ(fixture.send(request_of("POST", "/download", "{}", {{"x-quorvale-client", "t"}})).status, 404u);
    // The new token takes effect in the running router. The switches are stored again because the
    // step above turned takeover off.
    fixture.token->replace("key");
    fixture.toggles->store({.takeover = true, .jsonrpc = true});
    EXPECT_EQ(fixture.send(request_of("POST", "/jsonrpc", "{}")).status, 200u);
}

TEST(ApiRouterTest, LanListenerWithoutTokenRefusesTakeoverFromOtherMachinesOnly) {
    LocalApiConfig config = open_config();
    config.loopback_only = false;
    RouterFixture fixture(config);
    auto from_lan = request_of("POST", "/download", R"({"url":"http://a/"})", {{"x-quorvale-client", "t"}});
    // Sets the address of the connection itself. No header is involved in this decision.
    from_lan.peer.ip = http::IpAddress::v4(192, 168, 1, 20);
    auto refused = fixture.send(from_lan);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"setup required: set the access key first"})");
    auto rpc_from_lan = request_of("POST", "/jsonrpc", "{}");
    rpc_from_lan.peer.ip = http::IpAddress::v4(192, 168, 1, 20);
    EXPECT_EQ(fixture.send(rpc_from_lan).status, 403u);
    EXPECT_TRUE(fixture.host->submitted().empty());

    const auto local = fixture.send(request_of("POST", "/download", R"({"url":"http://a/"})", {{"x-quorvale-client", "t"}}));
    EXPECT_EQ(local.status, 200u);
    // With a token in place, the LAN peer is accepted once it sends the matching x-quorvale-token.
    fixture.token->replace("secret");
    auto with_token = request_of("POST", "/download", R"({"url":"http://b/"})",
                                 {{"x-quorvale-client", "t"}, {"x-quorvale-token", "secret"}});
    with_token.peer.ip = http::IpAddress::v4(192, 168, 1, 20);
    EXPECT_EQ(fixture.send(with_token).status, 200u);
    // Two submissions: the local one and the one with the token. The refused requests added
    // nothing.
    EXPECT_EQ(fixture.host->submitted().size(), 2u);
}

// Preflights end in the CORS layer, before the host guard and the route lookup. That is why a
// foreign Host gets 204 here, where a GET with it would get 403.
TEST(ApiRouterTest, PreflightIsAnsweredByCorsWhateverThePath) {
    RouterFixture fixture;
    // With CORS off the answer is still 204 but holds no access-control headers, so a browser will
    // not let the cross-origin request follow.
    auto bare = fixture.send(request_of("OPTIONS", "/download", "", {{"Host", "evil.example"}}));
    EXPECT_EQ(bare.status, 204u);
    EXPECT_EQ(header_or_none(bare, "allow"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(header_or_none(bare, "access-control-allow-origin"), "<none>");
    EXPECT_TRUE(bare.body.empty());

    fixture.toggles->store({.takeover = true, .jsonrpc = true, .cors = true});
    auto full = fixture.send(request_of("OPTIONS", "/ping", "", {{"access-control-request-headers", "X-A, x-b"}}));
    ASSERT_EQ(full.status, 204u);
    // The headers are copied into plain pairs so that the whole list can be compared at once: an
    // extra header, a missing one or a changed order fails the test.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& entry : full.headers.entries()) headers.emplace_back(entry.name, entry.value);
    // The requested header names come back exactly as sent, with their case and spacing: "X-A,
    // x-b" stays as it is.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"allow", "GET, POST, PUT, DELETE, OPTIONS"},
        {"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"access-control-allow-headers", "X-A, x-b"},
        {"access-control-max-age", "600"},
        {"access-control-allow-private-network", "true"},
    };
    EXPECT_EQ(headers, expected);
    // A preflight that asks for no particular headers gets the wildcard instead of an echo.
    auto star = fixture.send(request_of("OPTIONS", "/ping"));
    EXPECT_EQ(header_or_none(star, "access-control-allow-headers"), "*");
}

// Tests the name comparison by itself first, then the guard as a layer of a loopback-only router.
TEST(ApiRouterTest, HostGuardNamesOnlyLoopbackHosts) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"127.0.0.1", true},         {"127.0.0.1:17800", true}, {"LOCALHOST:9999", true}, {"localhost", true},
        {"[::1]:17800", true},       {"[::1]", true},           {"::1", false},           {"evil.example", false},
        {"127.0.0.1.evil:80", false}, {"[::1", false},          {"127.0.0.2", false},
    };
    for (const auto& [host, allowed] : rows) EXPECT_EQ(api_server::loopback_host(host), allowed) << host;

    RouterFixture fixture;
    // CORS is on so that the refusal below can show its allow-origin header.
    fixture.toggles->store({.takeover = true, .cors = true});
    auto refused = fixture.send(request_of("GET", "/ping", "", {{"Host", "evil.example"}}));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"Forbidden host"})");
    // A refusal of the guard passes back through CORS.
    EXPECT_EQ(header_or_none(refused, "access-control-allow-origin"), "*");
    // An explicitly empty header list leaves the request without a Host, and a missing Host is
    // refused like a wrong one. The next line does the same for a value with a control character
    // in it.
    EXPECT_EQ(fixture.send(request_of("GET", "/ping", "", {})).status, 403u);
    EXPECT_EQ(fixture.send(request_of("GET", "/ping", "", {{"Host", "local\x01host"}})).status, 403u);
}

TEST(ApiRouterTest, OriginRulesApplyToTakeoverAndJsonRpcWithCorsOff) {
    // A web origin must be http or https, in either case, followed by exactly the Host value. So a
    // trailing slash fails, and localhost does not stand for 127.0.0.1. Extension schemes pass
    // without looking at the host, but their case counts: "Chrome-extension" fails. Without a Host
    // no web origin can match.
    const std::optional<std::string> host = "127.0.0.1:17800";
    EXPECT_TRUE(api_server::origin_allowed("http://127.0.0.1:17800", host));
    EXPECT_TRUE(api_server::origin_allowed("HTTPS://127.0.0.1:17800", host));
    EXPECT_FALSE(api_server::origin_allowed("http://127.0.0.1:17800/", host));
    EXPECT_FALSE(api_server::origin_allowed("http://localhost:17800", host));
    EXPECT_TRUE(api_server::origin_allowed("chrome-extension://abc", std::nullopt));
    EXPECT_TRUE(api_server::origin_allowed("moz-extension://abc", host));
    EXPECT_TRUE(api_server::origin_allowed("safari-web-extension://abc", host));
    EXPECT_FALSE(api_server::origin_allowed("Chrome-extension://abc", host));
    EXPECT_FALSE(api_server::origin_allowed("http://127.0.0.1:17800", std::nullopt));
    EXPECT_FALSE(api_server::origin_allowed("null", host));

    // The request below has no Host header, so the host guard must be off for the origin rule to
    // be reached. The token then keeps the missing-setup refusal out of the way.
    LocalApiConfig config = open_config();
    config.loopback_only = false;
    RouterFixture fixture(config);
    fixture.token->replace("t");
    auto rpc = request_of("POST", "/jsonrpc", "{}", {{"Origin", "http://web.example"}, {"x-quorvale-token", "t"}});
    const auto refused = fixture.send(rpc);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"Forbidden origin"})");
    // CORS on: the origin is not judged.
    fixture.toggles->store({.takeover = true, .jsonrpc = true, .cors = true});
    // The very same request passes once CORS is on, so the origin was the one thing that held it
    // back.
    EXPECT_EQ(fixture.send(rpc).status, 200u);
}

// A repeated header is ambiguous: two layers could each go by a different value. The router
// therefore refuses the repetition itself, even if both values are equal.
TEST(ApiRouterTest, ARepeatedHostOrOriginIsRefusedWhateverItsValues) {
    LocalApiConfig config = open_config();
    // Turns off the check of the Host value, so a 403 for two hosts comes from the repetition and
    // not from evil.example.
    config.loopback_only = false;
    RouterFixture fixture(config);
    // An empty message means the body is not compared, as in the row that succeeds.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string message;
    } rows[] = {
        {"two hosts", {{"Host", "127.0.0.1:17800"}, {"Host", "evil.example"}}, 403, "Forbidden host"},
        {"the same host twice", {{"Host", "localhost"}, {"host", "localhost"}}, 403, "Forbidden host"},
        {"two origins", {{"Host", "127.0.0.1:17800"}, {"Origin", "http://127.0.0.1:17800"}, {"Origin", "http://evil.example"}},
         403, "Forbidden origin"},
        {"one of each", {{"Host", "127.0.0.1:17800"}, {"Origin", "http://127.0.0.1:17800"}}, 200, ""},
    };
    // "Host" and "host" count as the same name. In the two-origins row the first origin matches
    // the Host, so a check that looked at the first value alone would let it pass.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // /ping is not a path whose origin is judged: a repeated Origin is refused all the same.
        const auto reply = fixture.send(request_of("GET", "/ping", "", row.headers));
        EXPECT_EQ(reply.status, row.status);
        if (!row.message.empty()) {
            EXPECT_EQ(reply.body, R"({"success":false,"message":")" + row.message + R"("})");
        }
    }
}

TEST(ApiRouterTest, WrongMethodIs405AndHeadIsAnsweredLikeGet) {
    RouterFixture fixture;
    const auto wrong = fixture.send(request_of("DELETE", "/ping"));
    EXPECT_EQ(wrong.status, 405u);
    // The path exists, so the answer is 405 with the methods it does have, and HEAD comes along
    // with GET.
    EXPECT_EQ(header_or_none(wrong, "allow"), "GET,HEAD");
    const auto head = fixture.send(request_of("HEAD", "/ping"));
    EXPECT_EQ(head.status, 200u);
    // At this level HEAD keeps the body of GET; the router does not cut it.
    EXPECT_EQ(head.body, fixture.send(request_of("GET", "/ping")).body);
    EXPECT_EQ(fixture.send(request_of("GET", "/download")).status, 405u);
}

// Compares whole bodies as text, so the order of the members is fixed along with their values. The
// optional members are added step by step on one host.
TEST(ApiRouterTest, PingWritesItsMembersInOrder) {
    RouterFixture fixture;
    // A wrong token does not matter to /ping. The fake host has no language or link set yet, so
    // those members are missing altogether.
    auto bare = fixture.send(request_of("GET", "/ping", "", {{"Host", "localhost"}, {"x-quorvale-token", "wrong"}}));
    EXPECT_EQ(bare.body, R"({"success":true,"app":"Quorvale","version":"1.2.3","message":"pong"})");
    EXPECT_EQ(header_or_none(bare, "cache-control"), "no-store");
    EXPECT_EQ(header_or_none(bare, "content-type"), "application/json");

    // An empty language is not the same as none: it is written as "". An empty platform, in
    // contrast, leaves linkPlatform out.
    fixture.host->language = "";
    fixture.host->link = LinkIdentity{.fingerprint = "fp", .name = "Mac \"A\"", .protocol = 2, .control = 1, .platform = ""};
    EXPECT_EQ(fixture.send(request_of("GET", "/ping")).body,
              R"({"success":true,"app":"Quorvale","version":"1.2.3","message":"pong","language":"",)"
              R"("linkFingerprint":"fp","linkName":"Mac \"A\"","linkProtocol":2,"linkControl":1})");
    // The host is changed after the router was built, and the next answer shows it: these values
    // are read for each request, not kept from construction.
    fixture.host->language = "zh-tw";
    fixture.host->link->platform = "macos";
    EXPECT_EQ(fixture.send(request_of("GET", "/ping")).body,
              R"({"success":true,"app":"Quorvale","version":"1.2.3","message":"pong","language":"zh-tw",)"
              R"("linkFingerprint":"fp","linkName":"Mac \"A\"","linkProtocol":2,"linkControl":1,"linkPlatform":"macos"})");
}

}  // namespace
}  // namespace quorvale::api

namespace quorvale::api {
namespace {

using namespace testing;

// Puts a loopback Host in front, because an explicit header list replaces the defaults of
// request_of and this router would refuse a request without Host. The extra headers keep their
// order, which matters when one is repeated.
std::vector<std::pair<std::string, std::string>> sealed_route_headers(std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:17800"}};
    for (auto& entry : extra) headers.push_back(std::move(entry));
    return headers;
}

// The route itself needs a device and a tag and answers 401 without them, so the host is not asked
// to open such a request.
TEST(ApiRouterTest, SealedRoutesWithoutDeviceOrTagAreRefusedBeforeTheHost) {
    RouterFixture fixture;
    // The cases are: nothing, no tag, no device, an empty device, a control character in the tag,
    // and bytes outside ASCII in the device. A value that cannot be read as header text is treated
    // like a missing one.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {},
        {{"X-QuorLink-Device", "ab"}},
        {{"X-QuorLink-Tag", "cd"}},
        {{"X-QuorLink-Device", ""}, {"X-QuorLink-Tag", "cd"}},
        {{"X-QuorLink-Device", "ab"}, {"X-QuorLink-Tag", "c\x01d"}},
        {{"X-QuorLink-Device", "a\xc3\xa9"}, {"X-QuorLink-Tag", "cd"}},
    };
    for (const auto& headers : cases) {
        const auto answer = fixture.send(request_of("POST", "/api/v1/link/info", "sealed", sealed_route_headers(headers)));
        EXPECT_EQ(answer.status, 401u);
        // Just the start is compared, since serverTime changes with the clock.
        EXPECT_THAT(answer.body, ::testing::StartsWith(R"({"success":false,"message":"unauthorized","reason":"unauthorized","serverTime":)"));
        EXPECT_EQ(header_or_none(answer, "cache-control"), "no-store");
    }
    EXPECT_TRUE(fixture.host->calls().empty());
}

// Follows accepted sealed requests to the host, then the host's errors back to the client.
TEST(ApiRouterTest, SealedRoutesHandTheFirstReadableHeadersAndTheWholeBodyToTheirOperation) {
    RouterFixture fixture;
    // The device is sent twice and "dev", the first, must win. A tab is allowed inside the tag.
    // The nonce contains 0x7f and is unreadable, but unlike device and tag it does not stop the
    // request: it is simply absent from the expected call.
    const auto headers = sealed_route_headers({{"x-quorlink-device", "dev"},
                                               {"X-QUORLINK-DEVICE", "second"},
                                               {"X-QuorLink-Tag", "tag\tx"},
                                               {"X-QuorLink-Ts", "12"},
                                               {"X-QuorLink-Nonce", "n\x7f"},
                                               {"X-QuorLink-Enc", "v2"}});
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"/api/v1/link/tasks", "link_receive_task"},
        {"/api/v1/link/info", "link_peer_info"},
        {"/api/v1/link/unpair", "link_peer_unpair"},
    };
    for (const auto& [path, op] : routes) {
        const auto answer = fixture.send(request_of("POST", path, std::string(300, 'b'), headers));
        EXPECT_EQ(answer.status, 200u) << path;
        EXPECT_EQ(answer.body, std::string(300, 'b'));
        ASSERT_FALSE(fixture.host->calls().empty());
        // The record proves that the routes share one way of reading headers and differ in the
        // operation alone. bodyBytes is the length of the 300 letters sent, and the fake host
        // returns the same bytes as its answer.
        EXPECT_EQ(fixture.host->calls().back(),
                  (FakeHost::Call{op, R"({"device":"dev","ts":"12","tag":"tag\tx","enc":"v2","bodyBytes":300})"}));
    }
    // Set after the loop, which needs these operations to succeed.
    fixture.host->failures.emplace("link_receive_task", ApiHostError::link_unauthorized(LinkRejectReason::ClockSkew));
    fixture.host->failures.emplace("link_peer_info", ApiHostError::internal("device link not supported by this host"));
    const auto skewed = fixture.send(request_of("POST", "/api/v1/link/tasks", "x", headers));
    EXPECT_EQ(skewed.status, 401u);
    // The reason tells the peer why it was refused; here it names the clock, where a request
    // without device or tag gets "unauthorized".
    EXPECT_THAT(skewed.body, ::testing::HasSubstr(R"("reason":"clockSkew","serverTime":)"));
    const auto no_link = fixture.send(request_of("POST", "/api/v1/link/info", "x", headers));
    EXPECT_EQ(no_link.status, 500u);
    EXPECT_EQ(no_link.body, R"({"success":false,"message":"device link not supported by this host"})");
    // Errors of the sealed routes are marked no-store just like their other answers.
    EXPECT_EQ(header_or_none(no_link, "cache-control"), "no-store");
}

TEST(ApiRouterTest, PairingClientAddressTrustsForwardingOnlyFromTrustedProxies) {
    FakeHost host;  // trusts loopback only
    // peer is the address of the connection, expected the address that pairing should go by.
    struct Row {
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"10.0.0.9", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "198.51.100.4"}}, "10.0.0.9"},
        {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}, "203.0.113.9"},
        {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1 ,203.0.113.9 , ::1"}}, "203.0.113.9"},
        {"127.0.0.1", {{"X-Forwarded-For", "not-an-address, 127.0.0.2"}, {"X-Real-IP", " 198.51.100.4 "}}, "198.51.100.4"},
        {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1:80"}}, "127.0.0.1"},
        {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.\xc3\xa9"}, {"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
        {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "203.0.113.10"}}, "203.0.113.9"},
        {"::1", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
        {"::1", {{"X-Real-IP", "[2001:db8::1]"}}, "::1"},
    };
    for (const auto& row : rows) {
        http::HttpRequest request = request_of("POST", "/api/v1/link/pair/hello", "", row.headers);
        // The parsed result is dereferenced unchecked, so peer and expected must be valid
        // addresses in every row.
        request.peer.ip = *http::IpAddress::parse(row.peer);
        EXPECT_EQ(api_server::pairing_client_address(host, request), *http::IpAddress::parse(row.expected))
            << row.peer << " -> " << row.expected;
    }
}

TEST(ApiRouterTest, PairingRecordsReadTheInitiatorsOrderAndRefuseDuplicates) {
    // An array is read by position, so this order is part of the wire format: moving a field in
    // the record would shift the values that follow. The name, for instance, is the sixth element,
    // "Desk".
    const auto positional = LinkPairHelloRequest::from_json(R"([2,"123456","aWQ=","Y29t","c2ln","Desk","linux","1.0",["10.0.0.2:1"],true])");
    ASSERT_TRUE(positional.ok()) << positional.error().display();
    EXPECT_EQ(positional.value().protocol_version, 2u);
    EXPECT_EQ(positional.value().code, "123456");
    EXPECT_EQ(positional.value().initiator_id_pub, "aWQ=");
    EXPECT_EQ(positional.value().initiator_commit, "Y29t");
    EXPECT_EQ(positional.value().initiator_sig, "c2ln");
    EXPECT_EQ(positional.value().name, "Desk");
    EXPECT_EQ(positional.value().initiator_addrs, std::vector<std::string>{"10.0.0.2:1"});
    EXPECT_TRUE(positional.value().request_control);

    // Members that may be absent get a plain default: protocol version 0 and an empty commit,
    // which the caller can tell from a peer that sent them.
    const auto defaults = LinkPairHelloRequest::from_json(R"({"code":"1","initiatorIdPub":"a","initiatorSig":"s","name":"n"})");
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults.value().protocol_version, 0u);
    EXPECT_EQ(defaults.value().initiator_commit, "");

    // A second "code" fails the whole record; neither "1" nor "2" is picked.
    const auto twice = LinkPairHelloRequest::from_json(R"({"code":"1","code":"2","initiatorIdPub":"a","initiatorSig":"s","name":"n"})");
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().display().find("duplicate field"), std::string::npos) << twice.error().display();
    // null does not count as absent or as empty text where a string is expected.
    const auto null_name = LinkPairHelloRequest::from_json(R"({"code":"1","initiatorIdPub":"a","initiatorSig":"s","name":null})");
    EXPECT_FALSE(null_name.ok());

    // The confirm record takes the array form too: first the session id, then the decision.
    const auto confirm = LinkPairConfirmRequest::from_json(R"(["0123", true])");
    ASSERT_TRUE(confirm.ok()) << confirm.error().display();
    EXPECT_EQ(confirm.value().session_id, "0123");
    EXPECT_TRUE(confirm.value().confirm);
}

TEST(ApiRouterTest, SealedReplyCarriesTheMarkersThePeerChecks) {
    // The length is given because the text starts with a zero byte; without it the string would
    // end there and be empty. The 8 bytes are the zero, 0x01 and the six letters of "sealed", and
    // they must come through unchanged.
    const auto reply = api_server::sealed_reply(std::string("\0\x01sealed", 8));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, std::string("\0\x01sealed", 8));
    // The body is binary, so it is not labelled as text or JSON, and x-quorlink-enc uses the same
    // "v2" that the peers send in their requests.
    EXPECT_EQ(header_or_none(reply, "content-type"), "application/octet-stream");
    EXPECT_EQ(header_or_none(reply, "cache-control"), "no-store");
    EXPECT_EQ(header_or_none(reply, "x-quorlink-enc"), "v2");
}

}  // namespace
}  // namespace quorvale::api
