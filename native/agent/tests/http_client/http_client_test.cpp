// The agent's outgoing HTTP clients against a scripted local server: the factories' settings, the
// once-only shared client, the time limits with short test values, streamed bodies, the schemes a
// client speaks, and a dropped response stopping its transfer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "base/testing/temp_files.hpp"
#include "http_client/factories.hpp"
#include "http_client/curl_library.hpp"

namespace quorvale::agent::http_client {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using quorvale::testing::ScriptedHttpServer;
using Connection = ScriptedHttpServer::Connection;

class HttpClientTest : public ::testing::Test {
protected:
    HttpClient build(ClientBuilder builder) {
        auto made = builder.build(runtime_->executor());
        if (!made) ADD_FAILURE() << made.error().display();
        return std::move(made).value();
    }
    Result<Response, Error> fetch(const HttpClient& client, std::string url, std::size_t limit = 1 << 20) {
        Request request{.url = std::move(url)};
        return testing::run(*runtime_, client.fetch(std::move(request), limit));
    }
    // Starts `count` fetches of `path` together; how many answered `expected`.
    int fetch_together(const HttpClient& client, std::string_view path, int count, std::string_view expected) {
        auto body = [&]() -> net::awaitable<int> {
            auto executor = co_await net::this_coro::executor;
            std::vector<async::JoinHandle<bool>> tasks;
            for (int i = 0; i < count; ++i) {
                tasks.push_back(async::spawn(executor, [&]() -> net::awaitable<bool> {
                    Request request{.url = server_.url(path)};
                    auto response = co_await client.fetch(std::move(request), 16);
                    co_return response.ok() && response->body == expected;
                }));
            }
            int ok = 0;
            for (auto& task : tasks) {
                auto joined = co_await task.join();
                if (joined.ok() && joined.value()) ++ok;
            }
            co_return ok;
        };
        return testing::run(*runtime_, body());
    }

    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
    ScriptedHttpServer server_;
};

TEST(HttpClientFactories, EachConfigurationHoldsItsSettings) {
    struct Row {
        const char* name;
        HttpClientFactory factory;
        std::optional<std::string> user_agent;
        std::optional<std::chrono::milliseconds> connect, whole;
        std::optional<std::chrono::seconds> read;
        std::chrono::seconds pool_idle, keepalive_idle;
    };
    const std::vector<Row> rows{
        {"update check", update_check_factory("quorvale-agent/0.6.3"), "quorvale-agent/0.6.3", 10s, 15s, {}, 90s, 15s},
        {"update download", update_download_factory("quorvale-agent/0.6.3"), "quorvale-agent/0.6.3", 10s, {}, 30s, 90s, 15s},
        {"rule pack", rule_pack_factory(), "quorvale-agent/0.1.0", {}, 15s, {}, 90s, 15s},
        {"cloud request", cloud_request_factory(), "Quorvale/0.6.3", 10s, 15s, {}, 15s, 30s},
        {"cloud stream", cloud_stream_factory(), "Quorvale/0.6.3", 10s, {}, {}, 90s, 30s},
        {"analytics", analytics_factory(), std::nullopt, {}, 15s, {}, 90s, 15s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ClientBuilder builder = (*row.factory)();
        EXPECT_EQ(builder.user_agent, row.user_agent);
        EXPECT_EQ(builder.connect_timeout, row.connect);
        EXPECT_EQ(builder.request_timeout, row.whole);
        EXPECT_EQ(builder.read_timeout, row.read);
        EXPECT_EQ(builder.pool_idle, row.pool_idle);
        EXPECT_EQ(builder.keepalive_idle, row.keepalive_idle);
        EXPECT_EQ(builder.keepalive_interval, 15s);
        EXPECT_EQ(builder.keepalive_probes, 3);
        EXPECT_EQ(builder.max_redirects, 10);
        const bool cloud = std::string_view(row.name).starts_with("cloud");
        EXPECT_EQ(builder.redirect_scope, cloud ? RedirectScope::own_origin : RedirectScope::any_origin);
        EXPECT_EQ(builder.default_headers, (HeaderList{{"Accept", "*/*"}}));
        EXPECT_EQ(builder.proxy.mode, ProxySetting::Mode::system);
    }
}

TEST_F(HttpClientTest, SendsTheUserAgentOfItsFactoryOrNone) {
    server_.serve("/who", 200, "ok");
    for (const auto& factory : {rule_pack_factory(), analytics_factory()}) {
        auto response = fetch(build((*factory)()), server_.url("/who"));
        ASSERT_TRUE(response.ok()) << response.error().display();
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->body, "ok");
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "quorvale-agent/0.1.0");
    EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
    EXPECT_FALSE(requests[1].headers.contains("user-agent"));
    EXPECT_EQ(requests[1].headers.at("accept"), "*/*");
}

TEST_F(HttpClientTest, RequestHeadersComeAfterTheDefaultsAndReplaceThem) {
    server_.serve("/h", 200, "");
    const auto client = build(ClientBuilder{});
    Request request{.url = server_.url("/h"), .headers = {{"Accept", "application/json"}, {"X-B", "2"}, {"X-A", "1"}}};
    auto response = testing::run(*runtime_, client.fetch(std::move(request), 1024));
    ASSERT_TRUE(response.ok()) << response.error().display();
    const auto lines = server_.requests().at(0).header_lines;
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& line : lines) {
        if (line.first == "Accept" || line.first.starts_with("X-")) ours.push_back(line);
    }
    EXPECT_EQ(ours, (HeaderList{{"Accept", "application/json"}, {"X-B", "2"}, {"X-A", "1"}}));
}

TEST_F(HttpClientTest, AHeaderThatWouldSplitTheRequestIsRefused) {
    server_.serve("/h", 200, "");
    const auto client = build(ClientBuilder{});
    for (const auto& header : {std::pair<std::string, std::string>{"X-A", "1\r\nX-Injected: 1"},
                               std::pair<std::string, std::string>{"X-A: 1\r\nX-B", "2"},
                               std::pair<std::string, std::string>{"", "empty name"}}) {
        SCOPED_TRACE(header.first);
        Request request{.url = server_.url("/h"), .headers = {header}};
        auto refused = testing::run(*runtime_, client.fetch(std::move(request), 1024));
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().display().find("refused request header"), std::string::npos);
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, AnInvalidUserAgentOrProxyFailsTheBuild) {
    ClientBuilder bad_agent;
    bad_agent.user_agent = "agent\r\nX-Injected: 1";
    EXPECT_FALSE(bad_agent.build(runtime_->executor()).ok());
    for (const char* proxy : {"ftp://proxy.example:21", "http://", "http://[::1"}) {
        SCOPED_TRACE(proxy);
        ClientBuilder builder;
        builder.with_proxy(proxy, "");
        EXPECT_FALSE(builder.build(runtime_->executor()).ok());
    }
    ClientBuilder bare;
    bare.with_proxy("127.0.0.1:3128", "");
    EXPECT_TRUE(bare.build(runtime_->executor()).ok());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetchedEvenAfterARedirect) {
    test_files::TempDir temp;
    const auto secret = temp.path() / "secret.txt";
    test_files::write_file(secret, "local secret");
    server_.serve("/to-file", 302, "", fmt::format("Location: file://{}\r\n", secret.string()));
    server_.serve("/to-ftp", 302, "", "Location: ftp://127.0.0.1/x\r\n");
    server_.serve("/to-http", 301, "moved", "Location: /final\r\n");
    server_.serve("/final", 200, "arrived");
    const auto client = build(ClientBuilder{});

    for (const std::string& url : {fmt::format("file://{}", secret.string()), std::string("ftp://127.0.0.1/x"),
                                   std::string("gopher://127.0.0.1/"), std::string("127.0.0.1/no-scheme")}) {
        SCOPED_TRACE(url);
        auto refused = fetch(client, url);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().display().find("only http and https"), std::string::npos) << refused.error().display();
    }
    for (const char* path : {"/to-file", "/to-ftp"}) {
        SCOPED_TRACE(path);
        auto redirected = fetch(client, server_.url(path));
        ASSERT_FALSE(redirected.ok()) << redirected->body;
    }
    auto followed = fetch(client, server_.url("/to-http"));
    ASSERT_TRUE(followed.ok()) << followed.error().display();
    EXPECT_EQ(followed->status(), 200);
    EXPECT_EQ(followed->body, "arrived");
}

TEST(HttpClientRedirects, EachHopKeepsTheBodyAndCredentialsWithTheirOrigin) {
    const Request post{.method = "POST",
                       .url = "https://cloud.example/api/login",
                       .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"Cookie", "c=1"}},
                       .body = std::string(R"({"password":"p"})")};
    // Every header that proves who asks, by whatever name, stays with the origin; others go on.
    const Request get{.url = "https://cloud.example/api/me",
                      .headers = {{"Authorization", "Bearer t"}, {"app-key", "k1"}, {"X-Api-Key", "k2"},
                                  {"Proxy-Authorization", "Basic x"}, {"X-Auth-Token", "t2"}, {"X-Session-Id", "s"},
                                  {"Accept", "*/*"}}};
    struct Row {
        const char* name;
        const Request& sent;
        long status;
        const char* target;
        RedirectScope scope;
        const char* refusal;  // in the error; empty when followed
        const char* method;   // of the next request
        bool body;
        bool credentials;
    };
    const auto any = RedirectScope::any_origin;
    const auto own = RedirectScope::own_origin;
    const Row rows[] = {
        {"307 within the origin keeps all", post, 307, "https://cloud.example/api/v2/login", own, "", "POST", true, true},
        {"default port is the same origin", post, 308, "https://CLOUD.example:443/x", own, "", "POST", true, true},
        {"307 body to another host", post, 307, "https://evil.example/login", any, "body is never sent", "", false, false},
        {"308 body to another port", post, 308, "https://cloud.example:8443/login", any, "body is never sent", "", false, false},
        {"https to http, same host", get, 301, "http://cloud.example/api/me", any, "plain http", "", false, false},
        {"https to http on a LAN address", post, 308, "http://192.168.1.20/login", any, "plain http", "", false, false},
        {"the cloud stays at home", get, 302, "https://cdn.example/me", own, "another origin", "", false, false},
        {"file scheme", get, 302, "file:///etc/passwd", any, "only http and https", "", false, false},
        {"no host", get, 302, "https:///path", any, "host", "", false, false},
        {"a refused address shows no password", get, 302, "ftp://ann:hunter2@files.example/x", any,
         "\"ftp://***@files.example/x\"", "", false, false},
        {"GET to another host loses the credentials", get, 302, "https://cdn.example/me", any, "", "GET", false, false},
        {"303 turns a POST into a GET without body", post, 303, "https://cloud.example/done", any, "", "GET", false, true},
        {"302 POST to another host as GET, no credentials", post, 302, "https://other.example/", any, "", "GET", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto next = redirect_request(row.sent, row.sent.url, row.status, row.target, row.scope);
        if (*row.refusal != '\0') {
            ASSERT_FALSE(next.ok());
            EXPECT_NE(next.error().display().find(row.refusal), std::string::npos) << next.error().display();
            EXPECT_EQ(next.error().display().find("hunter2"), std::string::npos) << next.error().display();
            continue;
        }
        ASSERT_TRUE(next.ok()) << next.error().display();
        EXPECT_EQ(next->url, row.target);
        EXPECT_EQ(next->method, row.method);
        EXPECT_EQ(next->body.has_value(), row.body);
        const auto named = [&](std::string_view name) {
            return std::any_of(next->headers.begin(), next->headers.end(), [&](const auto& h) { return h.first == name; });
        };
        EXPECT_EQ(named("Authorization"), row.credentials);
        EXPECT_EQ(named("Cookie"), row.credentials && &row.sent == &post);
        EXPECT_EQ(named("Content-Type"), row.body);
        if (&row.sent == &get) {
            for (const char* credential : {"app-key", "X-Api-Key", "Proxy-Authorization", "X-Auth-Token", "X-Session-Id"}) {
                EXPECT_EQ(named(credential), row.credentials) << credential;
            }
            EXPECT_TRUE(named("Accept"));
        }
    }
    // The own origin is the first address's, whatever hop the client is at.
    const Request hop{.url = "https://cloud.example/b"};
    EXPECT_FALSE(redirect_request(hop, "https://cloud.example:8443/a", 302, "https://cloud.example/c", own).ok());
}

TEST_F(HttpClientTest, ARedirectedPostReachesAnotherOriginWithoutItsBodyOrCredentials) {
    // 127.0.0.1 and localhost are two origins of one server.
    const std::string other = fmt::format("http://localhost:{}", server_.port());
    server_.serve("/login-307", 307, "", fmt::format("Location: {}/elsewhere\r\n", other));
    server_.serve("/login-303", 303, "", fmt::format("Location: {}/elsewhere\r\n", other));
    server_.serve("/home-307", 307, "", "Location: /home\r\n");
    server_.serve("/home", 200, "home");
    server_.serve("/elsewhere", 200, "elsewhere");
    const auto post = [&](const HttpClient& client, const std::string& path) {
        Request request{.method = "POST",
                        .url = server_.url(path),
                        .headers = {{"Authorization", "Bearer secret-token"}, {"Content-Type", "application/json"}},
                        .body = std::string(R"({"password":"secret"})")};
        return testing::run(*runtime_, client.fetch(std::move(request), 1 << 20));
    };
    const auto client = build(ClientBuilder{});
    EXPECT_FALSE(post(client, "/login-307").ok());
    auto home = post(client, "/home-307");
    ASSERT_TRUE(home.ok()) << home.error().display();
    EXPECT_EQ(home->body, "home");
    auto seen = post(client, "/login-303");
    ASSERT_TRUE(seen.ok()) << seen.error().display();
    EXPECT_EQ(seen->body, "elsewhere");

    ClientBuilder own;
    own.redirect_scope = RedirectScope::own_origin;
    EXPECT_FALSE(post(build(own), "/login-303").ok());

    for (const auto& request : server_.requests()) {
        SCOPED_TRACE(request.target);
        if (request.target == "/elsewhere") {
            EXPECT_EQ(request.headers.count("authorization"), 0u);
            EXPECT_TRUE(request.body.empty());
        }
        if (request.target == "/home") {
            EXPECT_EQ(request.headers.at("authorization"), "Bearer secret-token");
            EXPECT_EQ(request.body, R"({"password":"secret"})");
        }
    }
    std::size_t elsewhere = 0;
    for (const auto& request : server_.requests()) elsewhere += request.target == "/elsewhere" ? 1 : 0;
    EXPECT_EQ(elsewhere, 1u);
}

TEST_F(HttpClientTest, EachFormOfLocationIsResolvedAgainstTheAddressThatAnswered) {
    server_.serve("/deep/final", 200, "deep");
    server_.serve("/final", 200, "top");
    server_.serve("/deep/start?q=1", 200, "query");
    struct Row {
        const char* name;
        std::string location;
        RedirectScope scope;
        const char* body;     // of the answer reached; empty when the redirect is refused
        const char* refusal;  // in the error when refused
    };
    const std::string other = fmt::format("//localhost:{}/final", server_.port());
    const auto any = RedirectScope::any_origin;
    const auto own = RedirectScope::own_origin;
    const Row rows[] = {
        {"relative to the folder", "final", any, "deep", ""},
        {"dot segments", "../final", any, "top", ""},
        {"absolute path", "/final", any, "top", ""},
        {"query only", "?q=1", any, "query", ""},
        {"spaces around", "  /final\t", any, "top", ""},
        {"scheme-relative to another host", other, any, "top", ""},
        {"scheme-relative kept home", other, own, "", "another origin"},
        {"not an address", "http://[::1", any, "", "not a valid address"},
        {"a space inside", "/fi nal", any, "", "not a valid address"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.serve("/deep/start", 302, "", fmt::format("Location: {}\r\n", row.location));
        ClientBuilder builder;
        builder.redirect_scope = row.scope;
        auto reached = fetch(build(builder), server_.url("/deep/start"));
        if (*row.refusal != '\0') {
            ASSERT_FALSE(reached.ok()) << reached->body;
            EXPECT_NE(reached.error().display().find(row.refusal), std::string::npos) << reached.error().display();
            continue;
        }
        ASSERT_TRUE(reached.ok()) << reached.error().display();
        EXPECT_EQ(reached->status(), 200);
        EXPECT_EQ(reached->body, row.body);
    }
}

TEST_F(HttpClientTest, ABodyPastTheLimitIsNotKept) {
    server_.serve("/big", 200, std::string(5000, 'x'));
    const auto client = build(ClientBuilder{});
    auto big = fetch(client, server_.url("/big"), 4096);
    ASSERT_TRUE(big.ok()) << big.error().display();
    EXPECT_TRUE(big->body_too_large);
    EXPECT_TRUE(big->body.empty());
    auto fits = fetch(client, server_.url("/big"), 5000);
    ASSERT_TRUE(fits.ok()) << fits.error().display();
    EXPECT_FALSE(fits->body_too_large);
    EXPECT_EQ(fits->body.size(), 5000u);
}

TEST_F(HttpClientTest, TheWholeRequestLimitCutsASlowAnswer) {
    server_.on("/slow", [](const auto&, Connection& connection) {
        if (connection.pause(3s)) connection.answer(200, "late");
    });
    server_.serve("/quick", 200, "in time");
    ClientBuilder builder;
    builder.request_timeout = 400ms;
    const auto client = build(builder);
    auto cut = fetch(client, server_.url("/slow"));
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().display().find("Timeout"), std::string::npos) << cut.error().display();
    auto quick = fetch(client, server_.url("/quick"));
    ASSERT_TRUE(quick.ok()) << quick.error().display();
    EXPECT_EQ(quick->body, "in time");
}

TEST_F(HttpClientTest, ASilentStreamStaysOpenAndDeliversEachPieceAsItComes) {
    std::atomic<bool> second_sent{false};
    server_.on("/events", [&](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nfirst\n");
        // Silent for longer than the wait for the head may last.
        if (!connection.pause(1500ms)) return;
        second_sent = true;
        connection.send("second\n");
        connection.close();
    });
    const auto client = build((*cloud_stream_factory())());
    auto body = [&]() -> net::awaitable<void> {
        Request request{.url = server_.url("/events")};
        auto opened = co_await client.open(std::move(request), 500ms);
        EXPECT_TRUE(opened.ok()) << opened.error().display();
        if (!opened) co_return;
        EXPECT_EQ(opened->status(), 200);
        EXPECT_EQ(*opened->head().header("content-type"), "text/event-stream");
        auto first = co_await opened->next();
        EXPECT_TRUE(first.ok() && first->has_value());
        EXPECT_EQ(first->value_or(""), "first\n");
        EXPECT_FALSE(second_sent.load()) << "the first piece waited for the second";
        auto second = co_await opened->next();
        EXPECT_TRUE(second.ok() && second->has_value());
        EXPECT_EQ(second->value_or(""), "second\n");
        auto end = co_await opened->next();
        EXPECT_TRUE(end.ok() && !end->has_value());
    };
    testing::run(*runtime_, body());
}

TEST_F(HttpClientTest, TheHeadLimitCutsOnlyAnAnswerThatNeverStarts) {
    server_.on("/mute", [](const auto&, Connection& connection) { connection.pause(3s); });
    const auto client = build(ClientBuilder{});
    auto opened = testing::run(*runtime_, client.open(Request{.url = server_.url("/mute")}, 300ms));
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().display().find("no response within 300 ms"), std::string::npos) << opened.error().display();
}

TEST_F(HttpClientTest, TheReadLimitCutsAStalledDownloadButNotATricklingOne) {
    // The stall outlasts the read limit many times over (the pause ends as soon as the client
    // hangs up); the trickle's gaps stay a twelfth of it, so a loaded machine that delays one
    // byte by a second or two still keeps the download alive.
    server_.on("/stall", [](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart");
        connection.pause(30s);
    });
    server_.on("/trickle", [](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n");
        // 7 s in all, more than twice the read limit, one byte at a time.
        for (int i = 0; i < 28; ++i) {
            if (!connection.pause(250ms) || !connection.send("t")) return;
        }
    });
    ClientBuilder builder;
    builder.read_timeout = 3s;
    const auto client = build(builder);
    auto stalled = fetch(client, server_.url("/stall"));
    ASSERT_FALSE(stalled.ok());
    EXPECT_NE(stalled.error().display().find("Timeout"), std::string::npos) << stalled.error().display();
    auto trickled = fetch(client, server_.url("/trickle"));
    ASSERT_TRUE(trickled.ok()) << trickled.error().display();
    EXPECT_EQ(trickled->body, std::string(28, 't'));
}

TEST_F(HttpClientTest, DroppingAStreamOrCancellingTheWaitStopsTheTransferAtOnce) {
    std::atomic<int> gone{0};
    server_.on("/endless", [&](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbegin");
        // pause() returns false as soon as the client hangs up.
        if (!connection.pause(8s)) ++gone;
    });
    const auto client = build(ClientBuilder{});
    auto dropped = [&]() -> net::awaitable<void> {
        Request request{.url = server_.url("/endless")};
        auto opened = co_await client.open(std::move(request));
        EXPECT_TRUE(opened.ok());
    };
    testing::run(*runtime_, dropped());
    EXPECT_TRUE(testing::eventually([&] { return gone.load() == 1; }, 3s));

    auto raced = [&]() -> net::awaitable<void> {
        using namespace net::experimental::awaitable_operators;
        Request request{.url = server_.url("/endless")};
        auto opened = co_await client.open(std::move(request));
        EXPECT_TRUE(opened.ok());
        if (!opened) co_return;
        auto first = co_await opened->next();
        EXPECT_EQ(first.ok() ? first->value_or("") : "", "begin");
        // The next piece never comes; the timer wins and the read is cancelled.
        auto outcome = co_await (opened->next() || async::system_clock().sleep_for(200ms));
        EXPECT_EQ(outcome.index(), 1u);
    };
    testing::run(*runtime_, raced());
    EXPECT_TRUE(testing::eventually([&] { return gone.load() == 2; }, 3s));
}

// A read that loses a race leaves the stream as it was: a piece that comes while no read waits
// reaches the next read as soon as it waits, not at whatever next stirs the transfer.
TEST_F(HttpClientTest, APieceThatComesAfterACancelledReadReachesTheNextRead) {
    std::atomic<bool> raced{false};
    std::atomic<bool> later_sent{false};
    server_.on("/events", [&](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nfirst\n");
        while (!raced) {
            if (!connection.pause(20ms)) return;
        }
        later_sent = connection.send("later\n");
        connection.pause(10s);
    });
    const auto client = build((*cloud_stream_factory())());
    auto body = [&]() -> net::awaitable<void> {
        using namespace net::experimental::awaitable_operators;
        Request request{.url = server_.url("/events")};
        auto opened = co_await client.open(std::move(request));
        EXPECT_TRUE(opened.ok()) << opened.error().display();
        if (!opened) co_return;
        auto first = co_await opened->next();
        EXPECT_EQ(first.ok() ? first->value_or("") : "", "first\n");
        auto lost = co_await (opened->next() || async::system_clock().sleep_for(100ms));
        EXPECT_EQ(lost.index(), 1u);
        raced = true;
        while (!later_sent) co_await async::system_clock().sleep_for(10ms);
        // Not a wait for a condition: the piece is given time to reach the client before anyone
        // reads, which is the case that went wrong. Reading earlier only makes the test easier.
        co_await async::system_clock().sleep_for(500ms);
        auto later = co_await (opened->next() || async::system_clock().sleep_for(5s));
        EXPECT_EQ(later.index(), 0u) << "the piece sent after the cancelled read never came";
        if (later.index() != 0) co_return;
        const auto& piece = std::get<0>(later);
        EXPECT_EQ(piece.ok() ? piece->value_or("") : piece.error().display(), "later\n");
    };
    testing::run(*runtime_, body(), 15s);
}

// More pieces than the client holds for a reader that is busy elsewhere: the transfer waits for
// room and then goes on, and every byte arrives once and in order.
TEST_F(HttpClientTest, PiecesBeyondWhatTheClientHoldsWaitAndArriveInOrder) {
    std::atomic<bool> all_sent{false};
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += fmt::format("line {:03}\n", i);
    server_.on("/many", [&](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        // One piece at a time, so the client takes them in as separate pieces.
        for (int i = 0; i < 100; ++i) {
            if (!connection.send(fmt::format("line {:03}\n", i)) || !connection.pause(4ms)) return;
        }
        all_sent = true;
        connection.close();
    });
    const auto client = build((*cloud_stream_factory())());
    auto body = [&]() -> net::awaitable<void> {
        Request request{.url = server_.url("/many")};
        auto opened = co_await client.open(std::move(request));
        EXPECT_TRUE(opened.ok()) << opened.error().display();
        if (!opened) co_return;
        while (!all_sent) co_await async::system_clock().sleep_for(10ms);
        std::string got;
        for (;;) {
            auto piece = co_await opened->next();
            EXPECT_TRUE(piece.ok()) << piece.error().display();
            if (!piece || !piece->has_value()) break;
            got += **piece;
        }
        EXPECT_EQ(got, expected);
    };
    testing::run(*runtime_, body(), 15s);
}

// An idle client lets libcurl go: at once after a request that left no connection, after the
// pool time while a connection is kept; the next request loads it again and is answered.
TEST_F(HttpClientTest, AnIdleClientLetsLibcurlGoAndTheNextRequestLoadsItAgain) {
    server_.serve("/kept", 200, "kept");
    ClientBuilder settings;
    settings.pool_idle = 3s;
    const auto client = build(settings);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answered = fetch(client, server_.url("/kept"));
        ASSERT_TRUE(answered.ok()) << answered.error().display();
        EXPECT_EQ(answered->body, "kept");
        // The kept connection holds the library for the pool time, then both go.
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(curl_library_loaded()) << "a kept connection waits for the pool time";
        EXPECT_TRUE(testing::eventually([] { return !curl_library_loaded(); }, 5s));
    }
    EXPECT_EQ(server_.connection_count(), 2u) << "one connection for each load";

    // Nothing listens: the request fails and leaves no connection to keep.
    const std::uint16_t closed = [] {
        ScriptedHttpServer gone;
        return gone.port();
    }();
    auto refused = fetch(client, fmt::format("http://127.0.0.1:{}/", closed));
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(testing::eventually([] { return !curl_library_loaded(); }, 2500ms));
    auto again = fetch(client, server_.url("/kept"));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again->body, "kept");
}

// A loopback listener that accepts nothing and whose queue is full: connecting to it never ends.
struct StalledListener {
    StalledListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(listener, 0), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(filler);
        }
    }
    ~StalledListener() {
        for (const int fd : fillers) ::close(fd);
        ::close(listener);
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    std::uint16_t port = 0;
};

// The client closes what it opened for libcurl once and nothing else: after kept, refused and
// dropped transfers and the client letting libcurl go, the process holds the descriptors it held
// before, and descriptors opened meanwhile by others (which may take the numbers libcurl freed)
// are still open.
TEST_F(HttpClientTest, LettingLibcurlGoClosesItsOwnDescriptorsOnlyAndAllOfThem) {
    const auto open_descriptors = [] {
        // Each descriptor with what it refers to, so a number taken again by another socket is new.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
            if (target.starts_with("/proc/")) continue;  // this listing's own
            names.insert(entry.path().filename().string() + " -> " + target);
        }
        return names;
    };
    server_.serve("/kept", 200, "kept");
    server_.on("/endless", [](const auto&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbegin");
        connection.pause(8s);
    });
    const std::uint16_t closed = [] {
        ScriptedHttpServer gone;
        return gone.port();
    }();
    {
        // The runtime's own descriptors (the context transfers run on) come with the first request.
        const auto client = build(ClientBuilder{});
        ASSERT_TRUE(fetch(client, server_.url("/kept")).ok());
    }
    ASSERT_TRUE(testing::eventually([] { return !curl_library_loaded(); }, 5s));
    const StalledListener stalled;
    const auto before = open_descriptors();
    std::vector<int> others;
    {
        ClientBuilder settings;
        settings.pool_idle = 30s;
        const auto client = build(settings);
        for (int round = 0; round < 3; ++round) {
            auto answered = fetch(client, server_.url("/kept"));
            ASSERT_TRUE(answered.ok()) << answered.error().display();
        }
        EXPECT_FALSE(fetch(client, fmt::format("http://127.0.0.1:{}/", closed)).ok());
        auto dropped = [&]() -> net::awaitable<void> {
            Request request{.url = server_.url("/endless")};
            auto opened = co_await client.open(std::move(request));
            EXPECT_TRUE(opened.ok());
        };
        testing::run(*runtime_, dropped());
        // A connection that never completes (the listener's queue is full), given up on.
        auto given_up = [&]() -> net::awaitable<void> {
            using namespace net::experimental::awaitable_operators;
            Request request{.url = fmt::format("http://127.0.0.1:{}/", stalled.port)};
            auto outcome = co_await (client.fetch(std::move(request), 1024) || async::system_clock().sleep_for(300ms));
            EXPECT_EQ(outcome.index(), 1u);
        };
        const auto during = open_descriptors();
        testing::run(*runtime_, given_up());
        // (Well within the pool time, after which the whole engine would go.)
        EXPECT_TRUE(testing::eventually([&] { return std::ranges::includes(during, open_descriptors()); }, 1s))
            << "the abandoned connection is still open";
        // Opened while libcurl still holds its kept connection: these take whatever numbers are free.
        for (int i = 0; i < 8; ++i) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            others.insert(others.end(), {ends[0], ends[1]});
        }
    }
    EXPECT_TRUE(testing::eventually([] { return !curl_library_loaded(); }, 5s));
    for (const int fd : others) {
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the client";
        ::close(fd);
    }
    // (The server may still be closing its end of the first connection: only new ones count.)
    EXPECT_TRUE(testing::eventually([&] { return std::ranges::includes(before, open_descriptors()); }, 5s))
        << "descriptors left open by the client";
}

TEST_F(HttpClientTest, ManyConcurrentRequestsShareTheClient) {
    server_.serve("/n", 200, "n");
    const auto client = build(ClientBuilder{});
    EXPECT_EQ(fetch_together(client, "/n", 64, "n"), 64);
    EXPECT_EQ(server_.request_count(), 64u);
}

TEST_F(HttpClientTest, ABurstToOneHostWaitsForAFewConnectionsAndReusesThem) {
    // Each answer is held a moment, so the whole burst is in flight together.
    server_.on("/held", [](const ScriptedHttpServer::Request&, Connection& connection) {
        if (connection.pause(20ms)) connection.answer(200, "held");
    });
    const auto client = build(ClientBuilder{});
    constexpr int kBurst = 150;
    EXPECT_EQ(fetch_together(client, "/held", kBurst, "held"), kBurst);
    EXPECT_EQ(server_.request_count(), static_cast<std::size_t>(kBurst));
    EXPECT_LE(server_.connection_count(), 64u) << "a connection for each request of the burst";
    EXPECT_GE(server_.connection_count(), 2u) << "the burst went over one connection in turn";
}

// ---- The shared client ----

struct CountingFactory {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Builds fail while this many calls remain.
    std::shared_ptr<std::atomic<int>> failing = std::make_shared<std::atomic<int>>(0);
    bool throws = false;

    HttpClientFactory make() const {
        return make_factory([calls = calls, failing = failing, throws = throws] {
            ++*calls;
            // Long enough that concurrent first callers all arrive during the build.
            std::this_thread::sleep_for(50ms);
            if (throws) throw std::runtime_error("blocking job failed");
            ClientBuilder builder;
            if (failing->fetch_sub(1) > 0) builder.user_agent = "bad\nagent";
            return builder;
        });
    }
};

TEST_F(HttpClientTest, ConcurrentFirstCallersShareOneBuild) {
    CountingFactory counting;
    const SharedHttpClient shared(counting.make());
    auto body = [&]() -> net::awaitable<std::vector<HttpClient>> {
        auto executor = co_await net::this_coro::executor;
        std::vector<async::JoinHandle<Result<HttpClient, HttpClientError>>> tasks;
        for (int i = 0; i < 8; ++i) tasks.push_back(async::spawn(executor, shared_client(shared)));
        std::vector<HttpClient> clients;
        for (auto& task : tasks) {
            auto joined = co_await task.join();
            if (joined.ok() && joined.value().ok()) clients.push_back(joined.value().value());
        }
        co_return clients;
    };
    const auto clients = testing::run(*runtime_, body());
    ASSERT_EQ(clients.size(), 8u);
    EXPECT_EQ(counting.calls->load(), 1);
    for (const auto& client : clients) EXPECT_TRUE(client.same_client(clients[0]));
    auto later = testing::run(*runtime_, shared_client(shared));
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(later->same_client(clients[0]));
    EXPECT_EQ(counting.calls->load(), 1);
}

TEST_F(HttpClientTest, AFailedBuildIsTriedAgainByTheNextCall) {
    CountingFactory counting;
    counting.failing->store(1);
    const SharedHttpClient shared(counting.make());
    auto failed = testing::run(*runtime_, shared_client(shared));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, HttpClientError::Kind::build);
    EXPECT_EQ(failed.error().display(), "the user agent is not a valid header value");
    auto built = testing::run(*runtime_, shared_client(shared));
    ASSERT_TRUE(built.ok()) << built.error().display();
    EXPECT_EQ(counting.calls->load(), 2);

    CountingFactory throwing;
    throwing.throws = true;
    const SharedHttpClient broken(throwing.make());
    for (int i = 1; i <= 2; ++i) {
        auto interrupted = testing::run(*runtime_, shared_client(broken));
        ASSERT_FALSE(interrupted.ok());
        EXPECT_EQ(interrupted.error().kind, HttpClientError::Kind::interrupted);
        EXPECT_EQ(interrupted.error().display(), "HTTP client construction was interrupted: blocking job failed");
        EXPECT_EQ(throwing.calls->load(), i);
    }
}

}  // namespace
}  // namespace quorvale::agent::http_client
