// link_http_test.cpp: the device link's HTTP client against a local server: it connects directly
// whatever proxy the environment names, hands a redirect back unfollowed, and keeps its time-out.
#include "device_link/link_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "../support/http_source_server.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::device_link {
namespace {

using quorvale::link::LinkHttpRequest;
using quorvale::testing::HttpSourceServer;

// Points every proxy variable at a port where nothing listens, and restores them afterwards.
class LinkHttpDeadProxy {
public:
    LinkHttpDeadProxy() {
        for (const char* name : kNames) {
            // The value is copied into a string before setenv runs, since the pointer from getenv
            // may no longer be valid once the variable is changed.
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::setenv(name, "http://127.0.0.1:9", 1);
        }
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    ~LinkHttpDeadProxy() {
        // Clearing every name first leaves the proxy variables that were not set before unset
        // again; the saved ones are then put back.
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // Each variable is listed in both spellings, because HTTP libraries differ in which one they
    // read.
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(LinkHttpClient, ConnectsDirectlyAndDoesNotFollowRedirects) {
    HttpSourceServer server;
    server.set("/ping", {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"app":"Quorvale"})"});
    // The target is a port where nothing listens, so a client that followed the redirect would end
    // with a connection error instead of the 302.
    server.set("/moved", {.status = 302, .headers = {{"Location", "http://127.0.0.1:9/elsewhere"}}, .body = "gone"});
    // Locals are destroyed in reverse order, so the proxy settings stay in force until the client
    // and the runtime below are gone.
    const LinkHttpDeadProxy proxy;
    auto client = make_link_http_client();
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto runtime = testing::make_runtime();

    const std::string base = server.base_url();
    // The server's base URL already ends in a slash, so the path is added without one; base +
    // "moved" arrives as /moved.
    auto ping = testing::run(*runtime, client.value()->send(LinkHttpRequest{
                                           .method = "GET", .url = base + "ping", .body = {}, .timeout = std::chrono::seconds(3)}));
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_EQ(ping.value().status, 200u);
    EXPECT_EQ(ping.value().body, R"({"app":"Quorvale"})");

    auto moved = testing::run(*runtime, client.value()->send(LinkHttpRequest{
                                            .method = "GET", .url = base + "moved", .body = {}, .timeout = std::chrono::seconds(3)}));
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved.value().status, 302u);
    EXPECT_EQ(moved.value().location, std::optional<std::string>("http://127.0.0.1:9/elsewhere"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].path, "/moved");

    // The time-out is the request's own: a server that never answers ends the exchange.
    server.hold();
    // The same path was answered moments ago, so only the hold can stop this exchange. The limit
    // is 300 ms here against 3 s before, which shows that each request brings its own.
    auto held = testing::run(*runtime, client.value()->send(LinkHttpRequest{
                                           .method = "GET", .url = base + "ping", .body = {}, .timeout = std::chrono::milliseconds(300)}));
    // Released before the assertions, so that a failed one does not leave the test with the server
    // still holding a request.
    server.release();
    ASSERT_FALSE(held.ok());
    // Leaves out the first letter so that both Timeout and timeout match.
    EXPECT_NE(held.error().find("imeout"), std::string::npos) << held.error();
}

TEST(LinkHttpClient, SendsTheRequestsHeadersAndKeepsEveryAnswerHeader) {
    HttpSourceServer server;
    server.set("/link/task", {.status = 200,
                              .headers = {{"X-QuorLink-Enc", "v2"}, {"Content-Type", "application/octet-stream"}},
                              .body = "sealed"});
    auto client = make_link_http_client();
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto runtime = testing::make_runtime();
    const std::string base = server.base_url();

    // The body's type travels in its own content_type field, not among the headers, yet it must
    // reach the server as an ordinary Content-Type header.
    LinkHttpRequest sealed{.method = "POST",
                           .url = base + "link/task",
                           .body = "opaque",
                           .timeout = std::chrono::seconds(3),
                           .headers = {{"X-QuorLink-Device", "abc"}, {"X-QuorLink-Enc", "v2"}},
                           .content_type = "application/octet-stream"};
    auto answer = testing::run(*runtime, client.value()->send(std::move(sealed)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The server sent X-QuorLink-Enc and the lookup asks in lower case: header names are compared
    // without regard to case.
    EXPECT_EQ(answer.value().header("x-quorlink-enc"), std::optional<std::string_view>("v2"));
    EXPECT_EQ(answer.value().header("Content-Type"), std::optional<std::string_view>("application/octet-stream"));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0].headers;
    EXPECT_EQ(seen.at("content-type"), "application/octet-stream");
    EXPECT_EQ(seen.at("x-quorlink-device"), "abc");
    EXPECT_EQ(seen.at("x-quorlink-enc"), "v2");

    // A value that would end the header line early is refused before anything is sent.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-QuorLink-Device", "abc\r\nX-Other: 1"}, {"X-Bad:Name", "1"}, {"", "1"}}) {
        // Sent as it stands, the first value would end its line after abc and add a second header,
        // X-Other. The other two rows spoil the name instead, one with a colon, which separates
        // name from value, and one by leaving it out.
        LinkHttpRequest broken{.method = "GET", .url = base + "link/task", .body = {}, .timeout = std::chrono::seconds(3),
                               .headers = {{name, value}}};
        auto refused = testing::run(*runtime, client.value()->send(std::move(broken)));
        EXPECT_FALSE(refused.ok()) << name;
    }
    // Still the single POST from above: none of the three refused requests reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A request whose task gives up on it ends then, not at its own time-out, and takes its transfer
// down with it: the next request of the client is served as before.
TEST(LinkHttpClient, ARequestGivenUpEndsWithItsTaskAndTheNextOneIsServed) {
    HttpSourceServer server;
    server.set("/ping", {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
    auto client = make_link_http_client();
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto runtime = testing::make_runtime();
    const std::string base = server.base_url();

    server.hold();
    const auto asked = std::chrono::steady_clock::now();
    // The outer limit of 200 ms runs out long before the request's own 30 s, so an empty result
    // can only mean that the surrounding task gave up.
    auto given_up = testing::run(*runtime, async::with_timeout(async::system_clock(), std::chrono::milliseconds(200),
                                                               client.value()->send(LinkHttpRequest{
                                                                   .method = "GET", .url = base + "ping", .body = {},
                                                                   .timeout = std::chrono::seconds(30)})));
    const auto waited = std::chrono::steady_clock::now() - asked;
    server.release();
    EXPECT_FALSE(given_up.has_value());
    // Ten seconds leaves ample room for a slow machine and is still far below the 30 s that a
    // request left running would take.
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the request ran on to its own time-out";

    // Uses the same client again, because a transfer left over from the abandoned request would
    // show up here.
    auto next = testing::run(*runtime, client.value()->send(LinkHttpRequest{
                                           .method = "GET", .url = base + "ping", .body = {}, .timeout = std::chrono::seconds(3)}));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next.value().status, 200u);
    EXPECT_EQ(next.value().body, "{}");
}

}  // namespace
}  // namespace quorvale::agent::device_link
