// The management API on the real listener: the gateway's transport on 127.0.0.1 with the API
// router merged beside /rpc, over the fake host.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "server/auth.hpp"
#include "server/reply.hpp"
#include "server/router.hpp"
#include "server/testing/fake_host.hpp"
#include "transport_gateway.hpp"

namespace quorvale::agent::gateway {
namespace {

using namespace testing;

std::string header_or_none(const HttpReply& reply, std::string_view name) {
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string("<none>") : std::string(found->value());
}

// Starts a gateway with the API router on it and keeps the test's own ends of what the router
// uses: the host, the token cell and the endpoint switches. A test sends raw requests over the
// socket, changes the cell or the switches between them without a restart, and then asks the host
// which downloads came through. By default there is no token, each group is on and CORS is off.
struct ApiListener {
    explicit ApiListener(std::string token = {}, bool cors = false) {
        api::LocalApiConfig config;
        config.version = "9.8.7";
        // One cell goes to both the config and the fixture. The config is moved into the router
        // below, so this second pointer is what lets a test replace the token while the gateway
        // runs.
        config.token = live_token = std::make_shared<api::CurrentTokenCell>(std::move(token));
        // Shared in the same way: a later store() on switches reaches the router that is already
        // serving.
        config.toggles = switches = std::make_shared<api::ApiEndpointToggles>(
            api::EndpointToggles{.takeover = true, .jsonrpc = true, .api = true, .mcp = true, .cors = cors});
        GatewayOptions options;
        options.api = api::api_server::router(host, std::move(config));
        gateway = std::make_unique<TestGateway>(std::move(options));
    }
    HttpReply send(std::string method, std::string target, const Headers& headers = {}, const std::string& body = {},
                   std::optional<std::string> host_value = std::nullopt) {
        const std::string host_text = host_value.value_or("127.0.0.1:" + std::to_string(gateway->port()));
        return http_exchange(gateway->port(), raw_request_text(method, target, host_text, headers, body), method == "HEAD");
    }

    // Initialised before the constructor body runs, which hands it to the router. The gateway is
    // declared last and so is destroyed first, while the fixture still holds the host and the
    // cells.
    std::shared_ptr<api::test_hosts::FakeHost> host = std::make_shared<api::test_hosts::FakeHost>();
    api::SharedTokenCell live_token;
    api::SharedApiEndpointToggles switches;
    std::unique_ptr<TestGateway> gateway;
};

TEST(ApiListenerTest, PingAndHeadPing) {
    ApiListener listener;
    // Set after the router was built, so the "en" in the reply shows that the language is read
    // from the host per request and not copied at start.
    listener.host->language = "en";
    const HttpReply got = listener.send("GET", "/ping");
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, R"({"success":true,"app":"Quorvale","version":"9.8.7","message":"pong","language":"en"})");
    EXPECT_EQ(header_or_none(got, "cache-control"), "no-store");
    EXPECT_EQ(header_or_none(got, "content-type"), "application/json");
    const HttpReply head = listener.send("HEAD", "/ping");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    // HEAD must announce the length that GET would have sent, although its own body is empty.
    EXPECT_EQ(header_or_none(head, "content-length"), std::to_string(got.body.size()));
    // /rpc stays the gateway's, and a path nobody routes gets the listener's 404.
    EXPECT_EQ(listener.send("GET", "/api/v1/nothing-here").status, 404u);
    // A known path with a method it does not take is 405, unlike the unknown path above, which is
    // 404.
    EXPECT_EQ(listener.send("PATCH", "/ping").status, 405u);
}

// Two tables run against one listener, with the switches changed in between: first Host checks and
// CORS headers with the takeover group off, then Origin checks with the group on and CORS off.
TEST(ApiListenerTest, GuardsOnTheWire) {
    struct Row {
        std::string name;
        std::string method;
        std::string target;
        Headers headers;
        std::optional<std::string> host;
        unsigned status;
        std::string body;  // "" when not checked
        std::string allow_origin;
    };
    ApiListener listener;
    const std::string port = std::to_string(listener.gateway->port());
    // The call passes a whole set of switches: a group not named here takes the struct's default
    // and does not keep the value it had before.
    listener.switches->store({.takeover = false, .jsonrpc = true, .cors = true});
    // The switched-off group answers 404 without a CORS header, for a preflight too, although CORS
    // is on. The refused Host, by contrast, still carries "*". Loopback names match in any case,
    // and the IPv6 address passes in brackets with its port, while a bare ::1 is refused.
    const std::vector<Row> switched_off_rows = {
        {"off group", "POST", "/download", {{"x-quorvale-client", "e"}}, std::nullopt, 404,
         R"({"success":false,"message":"unknown endpoint"})", "<none>"},
        {"off group preflight", "OPTIONS", "/download", {}, std::nullopt, 404, "", "<none>"},
        {"preflight", "OPTIONS", "/jsonrpc", {{"Access-Control-Request-Headers", "x-quorvale-token"}}, std::nullopt, 204, "", "*"},
        {"evil host", "GET", "/ping", {}, std::string("evil.example"), 403, R"({"success":false,"message":"Forbidden host"})", "*"},
        {"v6 loopback host", "GET", "/ping", {}, "[::1]:" + port, 200, "", "*"},
        {"upper-case localhost", "GET", "/ping", {}, "LOCALHOST:" + port, 200, "", "*"},
        {"bare ::1", "GET", "/ping", {}, std::string("::1"), 403, "", "*"},
    };
    for (const auto& row : switched_off_rows) {
        // The one POST here goes to a switched-off group, so "{}" is never judged as a download.
        // With the group on, it would fail for its missing url.
        const HttpReply reply = listener.send(row.method, row.target, row.headers, row.method == "POST" ? "{}" : "", row.host);
        ASSERT_FALSE(reply.error) << row.name << ": " << reply.error.message();
        EXPECT_EQ(reply.status, row.status) << row.name;
        if (!row.body.empty()) {
            EXPECT_EQ(reply.body, row.body) << row.name;
        }
        EXPECT_EQ(header_or_none(reply, "access-control-allow-origin"), row.allow_origin) << row.name;
    }
    // The preflight answer repeats the header names the browser asked for, so "x-a" comes back as
    // it was sent.
    const HttpReply preflight = listener.send("OPTIONS", "/ping", {{"Access-Control-Request-Headers", "x-a"}});
    EXPECT_EQ(header_or_none(preflight, "access-control-allow-headers"), "x-a");
    EXPECT_EQ(header_or_none(preflight, "access-control-max-age"), "600");
    EXPECT_EQ(header_or_none(preflight, "access-control-allow-private-network"), "true");
    EXPECT_EQ(header_or_none(preflight, "allow"), "GET, POST, PUT, DELETE, OPTIONS");

    // Origin rules with CORS off.
    listener.switches->store({.takeover = true, .jsonrpc = true, .cors = false});
    const std::vector<Row> origin_rows = {
        {"same origin", "POST", "/download", {{"x-quorvale-client", "e"}, {"Origin", "http://127.0.0.1:" + port}},
         std::nullopt, 200, R"({"success":true,"message":"download accepted"})", "<none>"},
        {"other host spelling", "POST", "/download", {{"x-quorvale-client", "e"}, {"Origin", "http://127.0.0.1:" + port}},
         "localhost:" + port, 403, R"({"success":false,"message":"Forbidden origin"})", "<none>"},
        {"extension", "POST", "/download", {{"x-quorvale-client", "e"}, {"Origin", "chrome-extension://abc"}},
         std::nullopt, 200, "", "<none>"},
        {"web page", "POST", "/jsonrpc", {{"Origin", "https://web.example"}}, std::nullopt, 403,
         R"({"success":false,"message":"Forbidden origin"})", "<none>"},
        {"no origin", "POST", "/download", {{"x-quorvale-client", "e"}}, std::nullopt, 200, "", "<none>"},
        {"ping ignores origin", "GET", "/ping", {{"Origin", "https://web.example"}}, std::nullopt, 200, "", "<none>"},
    };
    for (const auto& row : origin_rows) {
        const std::string body = row.method == "POST" ? R"({"url":"http://files.example/a"})" : "";
        const HttpReply reply = listener.send(row.method, row.target, row.headers, body, row.host);
        ASSERT_FALSE(reply.error) << row.name << ": " << reply.error.message();
        EXPECT_EQ(reply.status, row.status) << row.name;
        if (!row.body.empty()) {
            EXPECT_EQ(reply.body, row.body) << row.name;
        }
        EXPECT_EQ(header_or_none(reply, "access-control-allow-origin"), row.allow_origin) << row.name;
    }
    // The three accepted downloads are "same origin", "extension" and "no origin". The refused
    // rows and the whole first table must have left nothing at the host.
    EXPECT_EQ(listener.host->submitted().size(), 3u);
}

// Follows the takeover endpoints through their two regimes on one listener: without a token the
// client header decides, and once a token is set it is demanded as well. The submission count runs
// on through the test, so each expected size includes the earlier steps.
TEST(ApiListenerTest, TakeoverAndTokenTextsOnTheWire) {
    ApiListener listener;
    // No token: the client header alone admits a download; without it the answer is 403.
    HttpReply reply = listener.send("POST", "/download", {}, R"({"url":"http://a/"})");
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, R"({"success":false,"message":"missing X-Quorvale-Client header"})");
    reply = listener.send("POST", "/download", {{"X-Quorvale-Client", "ext"}}, R"({"url":"http://a/","filename":"a.bin"})");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"success":true,"message":"download accepted"})");
    auto submitted = listener.host->submitted();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].url, "http://a/");
    EXPECT_EQ(submitted[0].filename, "a.bin");

    // A batch reaches the host as one submission with its addresses joined by newlines. One single
    // download and two batches therefore make three entries, not five.
    reply = listener.send("POST", "/download/batch", {{"x-quorvale-client", "ext"}}, R"({"urls":["http://b/","http://c/"]})");
    EXPECT_EQ(reply.status, 200u);
    reply = listener.send("POST", "/download/batch", {{"x-quorvale-client", "ext"}},
                          R"({"items":[{"url":"http://d/","cookies":"k=v"},{"url":"http://e/"}]})");
    EXPECT_EQ(reply.status, 200u);
    submitted = listener.host->submitted();
    ASSERT_EQ(submitted.size(), 3u);
    EXPECT_EQ(submitted[1].url, "http://b/\nhttp://c/");
    EXPECT_EQ(submitted[2].url, "http://d/\nhttp://e/");
    // Only the first item carries cookies, and they become those of the joined submission.
    EXPECT_EQ(submitted[2].cookies, "k=v");

    // A token in force: the texts of both checks.
    listener.live_token->replace("s3cret");
    // The right token in the wrong place: a download does not accept it as a Bearer credential,
    // only in x-quorvale-token. The management routes tested further down take both.
    reply = listener.send("POST", "/download", {{"x-quorvale-client", "ext"}, {"Authorization", "Bearer s3cret"}},
                          R"({"url":"http://f/"})");
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, R"({"success":false,"message":"invalid or missing token"})");
    reply = listener.send("POST", "/download", {{"x-quorvale-client", "ext"}, {"x-quorvale-token", "s3cret"}},
                          R"({"url":"http://f/"})");
    EXPECT_EQ(reply.status, 200u);
    // Three submissions from before plus this one; the 401 must not have added any.
    EXPECT_EQ(listener.host->submitted().size(), 4u);
}

TEST(ApiListenerTest, BodyLimitsAnswer413BeforeTheBodyIsRead) {
    ApiListener listener;
    const std::string port = std::to_string(listener.gateway->port());
    // Announced but never sent: the refusal comes from the head alone.
    HttpReply reply = http_exchange(listener.gateway->port(),
                                   raw_request_text("POST", "/download", "127.0.0.1:" + port, {{"x-quorvale-client", "e"}},
                                                "", std::size_t{4'194'305}));
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.status, 413u);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    // This refusal is plain text, not the JSON object with "success" and "message" that the
    // handlers answer with.
    EXPECT_EQ(header_or_none(reply, "content-type"), "text/plain; charset=utf-8");
    // Exactly the limit is read, and answered by the reader.
    const std::string at_limit(4'194'304, ' ');
    reply = listener.send("POST", "/download", {{"x-quorvale-client", "e"}}, at_limit);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, R"({"success":false,"message":"invalid download payload: EOF while parsing a value at line 1 column 4194304"})");
    EXPECT_TRUE(listener.host->submitted().empty());
}

TEST(ApiListenerTest, MalformedBodiesOnTheWire) {
    ApiListener listener;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "invalid download payload: EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid download payload: missing field `url` at line 1 column 2"},
        {"{\n\"url\": 5}", "invalid download payload: invalid type: integer `5`, expected a string at line 2 column 8"},
        {R"({"url":"a","url":"a"})", "invalid download payload: duplicate field `url` at line 1 column 16"},
        {std::string(100'000, '[') + std::string(100'000, ']'),
         "invalid download payload: invalid type: sequence, expected a string at line 1 column 1"},
    };
    for (const auto& [body, message] : rows) {
        const HttpReply reply = listener.send("POST", "/download", {{"x-quorvale-client", "e"}}, body);
        EXPECT_EQ(reply.status, 400u) << body.substr(0, 40);
        EXPECT_EQ(std::string(json::parse(reply.body).at("message").as_string()), message) << body.substr(0, 40);
    }
    // A member the record skips may nest at any depth: the reader walks past it and reads on.
    const HttpReply nested_skipped = listener.send("POST", "/download", {{"x-quorvale-client", "e"}},
                                                   R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    EXPECT_EQ(nested_skipped.status, 400u);
    EXPECT_EQ(std::string(json::parse(nested_skipped.body).at("message").as_string()),
              "invalid download payload: missing field `url` at line 1 column 200006")
        << nested_skipped.body;
    // The batch reader does limit the depth. {"urls": takes 8 characters, so column 136 is the
    // 128th opening bracket, and the rest of the body is not reached.
    const HttpReply nested_batch = listener.send("POST", "/download/batch", {{"x-quorvale-client", "e"}},
                                                 R"({"urls":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    EXPECT_EQ(nested_batch.status, 400u);
    EXPECT_EQ(std::string(json::parse(nested_batch.body).at("message").as_string()),
              "invalid JSON: recursion limit exceeded at line 1 column 136");
    EXPECT_TRUE(listener.host->submitted().empty());
}

// A stand-in for the pairing hello, whose handler the device link brings: it echoes the body length.
net::awaitable<api::http::RouteOutcome> stand_in_pairing(api::LocalApiState state, api::RouteRequest request) {
    (void)state;
    // The length shows that the body reached the handler complete, which a bare 200 would not.
    api::http::HttpResponse echoed = api::http::HttpResponse::text(200, std::to_string(request.request.body.size()));
    co_return echoed;
}

// The limit is tested from both sides: 16'384 bytes pass and one more is refused, first by
// announced length and then with a chunked body that announces none.
TEST(ApiListenerTest, PairingRoutesTakeSixteenKibibytes) {
    auto table = api::route_table();
    table[5].methods = {api::RouteMethod{"POST", &stand_in_pairing}};
    ASSERT_EQ(table[5].path, "/api/v1/link/pair/hello");
    api::LocalApiConfig config;
    // The switches stay at their defaults; the last request of this test relies on the api group
    // being off in them.
    config.toggles = std::make_shared<api::ApiEndpointToggles>();
    GatewayOptions options;
    options.api = api::api_server::router_over(std::make_shared<api::test_hosts::FakeHost>(), std::move(config), table);
    TestGateway gateway(std::move(options));
    const std::string host = "127.0.0.1:" + std::to_string(gateway.port());

    HttpReply reply = http_exchange(gateway.port(), raw_request_text("POST", "/api/v1/link/pair/hello", host, {}, std::string(16'384, 'x')));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "16384");
    reply = http_exchange(gateway.port(), raw_request_text("POST", "/api/v1/link/pair/hello", host, {}, std::string(16'385, 'x')));
    EXPECT_EQ(reply.status, 413u);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    // A chunked body that grows past the limit is refused with the same answer.
    const std::string chunk(10'000, 'y');
    std::string chunked = "POST /api/v1/link/pair/hello HTTP/1.1\r\nHost: " + host +
                          "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // 2710 is hexadecimal for 10'000. The first chunk fits under 16'384 and the second brings the
    // total to 20'000, so the limit is crossed while the body is being read and not from the head.
    for (int i = 0; i < 2; ++i) chunked += "2710\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    reply = http_exchange(gateway.port(), chunked);
    EXPECT_EQ(reply.status, 413u);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    // A peer path with the api group off still reaches its handler: it belongs to no group.
    reply = http_exchange(gateway.port(), raw_request_text("POST", "/api/v1/link/pair/hello", host, {}, "{}"));
    EXPECT_EQ(reply.status, 200u);
}

// A stand-in for /api/v1/info, whose handler the resource routes bring: the token check, then ok.
net::awaitable<api::http::RouteOutcome> stand_in_info(api::LocalApiState state, api::RouteRequest request) {
    // The check returns a finished refusal, or nothing if the request may go on.
    if (auto refused = api::api_auth::require_management_token(*state.config, request.request)) {
        co_return std::move(*refused);
    }
    api::http::HttpResponse ok = api::api_json::ok_true();
    co_return ok;
}

TEST(ApiListenerTest, ManagementTokenTextsOnTheWire) {
    auto table = api::route_table();
    // Checked before the row is changed, because the position alone says nothing about which route
    // it is.
    ASSERT_EQ(table[11].path, "/api/v1/info");
    table[11].methods = {api::RouteMethod{"GET", &stand_in_info}};
    api::LocalApiConfig config;
    // Taken before the config is moved away below; it is the cell the router will read, so
    // replace() acts on the running gateway.
    auto token = config.token;
    auto switches = std::make_shared<api::ApiEndpointToggles>(api::EndpointToggles{.api = true});
    config.toggles = switches;
    GatewayOptions options;
    options.api = api::api_server::router_over(std::make_shared<api::test_hosts::FakeHost>(), std::move(config), table);
    TestGateway gateway(std::move(options));
    const std::string host = "127.0.0.1:" + std::to_string(gateway.port());
    const auto get_info = [&](const Headers& headers) {
        return http_exchange(gateway.port(), raw_request_text("GET", "/api/v1/info", host, headers, ""));
    };

    // With no token set, the management API is closed whatever the request carries. Downloads
    // behave the other way round and are open without a token.
    HttpReply reply = get_info({{"Authorization", "Bearer anything"}});
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body,
              R"({"success":false,"message":"management API requires a token; set one in Settings > API Service"})");
    token->replace("tok-1");
    struct Row {
        Headers headers;
        unsigned status;
    };
    // Either header is enough: a wrong Bearer value does not spoil a right x-quorvale-token. The
    // scheme is compared exactly, so "bearer" in lower case fails with the right token.
    const std::vector<Row> rows = {
        {{{"Authorization", "bearer tok-1"}}, 401},
        {{{"Authorization", "Bearer tok-1"}}, 200},
        {{{"x-quorvale-token", "tok-1"}}, 200},
        {{{"Authorization", "Bearer wrong"}, {"X-Quorvale-Token", "tok-1"}}, 200},
        {{{"x-quorvale-token", "tok-2"}}, 401},
        {{}, 401},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        reply = get_info(row.headers);
        EXPECT_EQ(reply.status, row.status) << "row " << i;
        if (row.status == 401) {
            EXPECT_EQ(reply.body, R"({"success":false,"message":"invalid or missing token"})");
        }
    }
    // The api group switched off: the gate answers before the token is looked at.
    switches->store({.api = false});
    reply = get_info({{"x-quorvale-token", "tok-1"}});
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, R"({"success":false,"message":"unknown endpoint"})");
}

}  // namespace
}  // namespace quorvale::agent::gateway
