// server_routes_test.cpp: the server-mode routes over plain requests with chosen peer addresses:
// authentication and its failure limiter, the access-key setup, blob uploads and file downloads
// through a scripted daemon HTTP service, the log export and the web UI.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "../test_runtime.hpp"
#include "async/blocking.hpp"
#include "diagnostics/stored_zip.hpp"
#include "server_mode/auth.hpp"
#include "server_mode/downloads.hpp"
#include "server_mode/run.hpp"
#include "server_mode/setup.hpp"
#include "server_mode/web_ui.hpp"

namespace quorvale::agent::server_mode {
namespace {

namespace fs = std::filesystem;
using daemon_client::HeaderPairs;
using daemon_client::HttpAnswer;
using daemon_client::StreamedHttpAnswer;
using listener::HttpRequest;
using listener::HttpResponse;
using listener::IpAddress;
using ::testing::StartsWith;

// The fixture makes this the current key; the tests present it whole, altered or not at all.
constexpr std::string_view kKey = "right-key-123";

// The daemon's HTTP service as a script: each request recorded, each answered as set.
class ScriptedDaemonHttp final : public daemon_client::DaemonHttpClient {
public:
    // Only the size of the body is kept, since uploads here go up to 4 MiB and the tests check
    // just the length.
    struct Sent {
        std::string method;
        std::string url;
        HeaderPairs headers;
        std::size_t body_size = 0;
    };
    // The pieces reach the route as separate chunks, so a test can see that the body is joined in
    // order.
    struct FileAnswer {
        unsigned status = 200;
        HeaderPairs headers;
        std::vector<std::string> pieces;
    };

    // The lock is held through the whole coroutine, which works because nothing in it is awaited.
    // The request is recorded before the answer is returned, so refused uploads are counted as
    // well.
    net::awaitable<Result<HttpAnswer, std::string>> post(std::string url, HeaderPairs headers, std::string body) override {
        std::lock_guard lock(mutex_);
        sent.push_back({"POST", std::move(url), std::move(headers), body.size()});
        co_return post_answer;
    }
    net::awaitable<Result<StreamedHttpAnswer, std::string>> get(std::string url, HeaderPairs headers) override {
        std::lock_guard lock(mutex_);
        sent.push_back({"GET", std::move(url), std::move(headers), 0});
        // With no file answer set, the call fails like a connection that could not be made. This
        // differs from an error status sent by the daemon.
        if (!file_answer) co_return Err(std::string("connection refused"));
        // The channel has room for eight pieces and try_send does not wait, so a script must not
        // hold more than that. The sender goes away when the coroutine ends, which closes the body
        // after the buffered pieces.
        auto [pipe, body] = async::channel<std::vector<std::uint8_t>>(8);
        for (const auto& piece : file_answer->pieces) (void)pipe.try_send(std::vector<std::uint8_t>(piece.begin(), piece.end()));
        co_return StreamedHttpAnswer{file_answer->status, file_answer->headers, std::move(body)};
    }

    // Uploads succeed unless a test replaces this answer.
    Result<HttpAnswer, std::string> post_answer = HttpAnswer{200, R"({"blobId":"blob-1"})"};
    std::optional<FileAnswer> file_answer;
    std::vector<Sent> sent;

private:
    std::mutex mutex_;
};

// The routes and the tests share one state object, so a test can change the key, the export
// function or the daemon access after the routes were made and the next request sees it. Requests
// are handed straight to the route group, with no socket in between, which is why the peer address
// can be chosen freely.
class ServerRoutesTest : public ::testing::Test {
protected:
    ServerRoutesTest() {
        state_->token = std::make_shared<agent::ports::CurrentTokenCell>(std::string(kKey));
        state_->daemon_http.emplace(access_, daemon_);
        // The state keeps a plain pointer to the clock, which is a member of the fixture.
        state_->clock = &clock_;
        state_->data_dir = dir_.path();
        routes_ = make_routes(state_);
    }

    // The default peer is not a loopback address, so its failed logins are counted by the limiter;
    // tests that must avoid this pass another peer.
    HttpRequest request(std::string method, std::string target, std::optional<std::string> bearer = std::nullopt,
                        IpAddress peer = IpAddress::v4(192, 0, 2, 10)) {
        HttpRequest out;
        out.method = std::move(method);
        out.target = std::move(target);
        if (bearer) out.headers.add("authorization", "Bearer " + *bearer);
        out.peer.ip = peer;
        return out;
    }
    listener::RouteOutcome send(HttpRequest r) { return testing::run(*runtime_, routes_->handle(std::move(r))); }
    // For routes that should give a plain answer. A streamed one is recorded as a failure and
    // replaced by status 0, which no test expects, so the test goes on without reading a wrong
    // variant.
    HttpResponse reply(HttpRequest r) {
        auto outcome = send(std::move(r));
        auto* plain = std::get_if<HttpResponse>(&outcome);
        if (plain == nullptr) {
            ADD_FAILURE() << "a streamed answer where a plain one was expected";
            return HttpResponse::bare(0);
        }
        return std::move(*plain);
    }
    // Keeping the headers as a list in their sent order lets the tests check order and duplicates
    // too.
    static std::vector<std::pair<std::string, std::string>> headers_of(const HttpResponse& response) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : response.headers.entries()) out.emplace_back(entry.name, entry.value);
        return out;
    }
    // The whole body, read in small pieces as the listener would read it.
    std::string drain(listener::StreamedResponse& streamed) {
        // A streamed answer has either a ready source or a channel of pieces; both are brought to
        // the same reading interface. The source moves into this function and is destroyed on
        // return, which ends the send.
        auto source = streamed.source ? std::move(streamed.source) : async::pieces_source(std::move(streamed.body));
        std::string out;
        std::array<std::uint8_t, 3> piece{};
        // A read of zero bytes marks the end. The buffer holds only three bytes, so longer bodies
        // take several reads.
        while (const std::size_t read = testing::run(*runtime_, source->read_some(piece))) {
            // Only the bytes just read are valid; the rest of the buffer may still hold the
            // previous piece.
            out.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(read));
        }
        return out;
    }

    // Declared first, so it captures from before the routes are made until after they are gone.
    log::ScopedCapture logs_;
    test_files::TempDir dir_;
    async::ManualClock clock_;
    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
    std::shared_ptr<ScriptedDaemonHttp> daemon_ = std::make_shared<ScriptedDaemonHttp>();
    // The address ends in a slash, and the URLs checked below show that it is joined to the path
    // without doubling it.
    daemon_client::SharedHttpAccess access_ = std::make_shared<async::RwCell<std::optional<daemon_client::DaemonHttpAccess>>>(
        daemon_client::DaemonHttpAccess{"http://127.0.0.1:17801/", "link-credential"});
    std::shared_ptr<ServerRouteState> state_ = std::make_shared<ServerRouteState>();
    std::shared_ptr<listener::RouteGroup> routes_;
};

// ---- Authentication ----

TEST_F(ServerRoutesTest, CredentialsByHeaderOrQueryComparedWhole) {
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::string key(kKey);
    // Header and query are tried independently, so one right credential is enough even beside a
    // wrong one. The scheme must be written exactly "Bearer", and the key must match as a whole:
    // neither its first five characters nor the key with an "x" added is accepted.
    const Case cases[] = {
        {"bearer", "/api/web/logs/export", {{"authorization", "Bearer " + key}}, 200},
        {"query", "/api/web/logs/export?token=" + key, {}, 200},
        {"wrong bearer, right query", "/api/web/logs/export?token=" + key, {{"authorization", "Bearer nope"}}, 200},
        {"right bearer, wrong query", "/api/web/logs/export?token=nope", {{"authorization", "Bearer " + key}}, 200},
        {"lower-case scheme", "/api/web/logs/export", {{"authorization", "bearer " + key}}, 401},
        {"another scheme", "/api/web/logs/export", {{"authorization", "Basic " + key}}, 401},
        {"a prefix of the key", "/api/web/logs/export", {{"authorization", "Bearer " + key.substr(0, 5)}}, 401},
        {"the key and more", "/api/web/logs/export", {{"authorization", "Bearer " + key + "x"}}, 401},
        {"nothing", "/api/web/logs/export", {}, 401},
    };
    // A small file stands in for the archive, so that the accepted rows have something to send.
    state_->export_logs = [](fs::path target) -> net::awaitable<Result<void, std::string>> {
        std::ofstream(target) << "zip";
        co_return Result<void, std::string>{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer is loopback, whose failures are not counted, so the refused rows cannot add up
        // to a lock-out.
        auto r = request("GET", c.target, std::nullopt, IpAddress::v4(127, 0, 0, 1));
        for (const auto& [name, value] : c.headers) r.headers.add(name, value);
        // The export's archive is streamed to the client; refusals are plain answers.
        auto outcome = send(std::move(r));
        // The outcome lives for one round only. Its end finishes the send; otherwise the next
        // accepted row would be told that an export is still running.
        const auto* streamed = std::get_if<listener::StreamedResponse>(&outcome);
        const auto* plain = std::get_if<HttpResponse>(&outcome);
        ASSERT_TRUE(streamed != nullptr || plain != nullptr);
        const HttpResponse& answer = streamed != nullptr ? streamed->head : *plain;
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 401) {
            // A refusal has neither body nor headers, so it does not say what was wrong.
            EXPECT_TRUE(plain != nullptr && answer.body.empty() && answer.headers.empty());
        }
    }
    // Both the message and the fields of each record are searched, as the key could slip in
    // through either, for instance with a logged request target.
    for (const auto& record : logs_.records()) {
        EXPECT_EQ(record.message.find(key), std::string::npos) << "the key that travels in the query is never logged";
        for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find(key), std::string::npos) << name;
    }

    state_->token->replace("");
    EXPECT_EQ(reply(request("GET", "/api/web/logs/export", std::string(""))).status, 401u) << "no key set matches nothing";
}

TEST_F(ServerRoutesTest, TenRefusalsLockAClientOutForAMinute) {
    const IpAddress v4 = IpAddress::v4(198, 51, 100, 7);
    for (int i = 0; i < 10; ++i) {
        // Each of the ten tries must still be a 401; an earlier 429 would mean that the limit is
        // lower than ten.
        ASSERT_EQ(reply(request("GET", "/api/web/logs/export", std::string("wrong"), v4)).status, 401u) << i;
    }
    const auto locked = reply(request("GET", "/api/web/logs/export", std::string(kKey), v4));
    EXPECT_EQ(locked.status, 429u) << "refused before any comparison, even with the right key";
    EXPECT_TRUE(locked.body.empty());
    // Presenting nothing is not counted.
    const IpAddress quiet = IpAddress::v4(198, 51, 100, 8);
    // Twelve tries are more than the limit of ten, so a count of requests without a credential
    // would show up here as a 429.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(reply(request("GET", "/api/web/logs/export", std::nullopt, quiet)).status, 401u);
    // The daemon has no file answer set, so this request does not succeed. Only the absence of 429
    // matters, and the same holds for the other checks of this form.
    EXPECT_NE(reply(request("GET", "/api/web/exports/x", std::string(kKey), quiet)).status, 429u);

    // Two IPv6 addresses of one /64 share a count; loopback is never counted.
    const auto v6a = IpAddress::parse("2001:db8:5:6::1").value();
    const auto v6b = IpAddress::parse("2001:db8:5:6:aaaa::2").value();
    for (int i = 0; i < 5; ++i) {
        reply(request("GET", "/api/web/logs/export", std::string("wrong"), v6a));
        reply(request("GET", "/api/web/logs/export", std::string("wrong"), v6b));
    }
    EXPECT_EQ(reply(request("GET", "/api/web/logs/export", std::string(kKey), v6a)).status, 429u);
    // The fourth group is 7 instead of 6, so this is a neighbouring /64 with a count of its own.
    EXPECT_NE(reply(request("GET", "/api/web/exports/x", std::string(kKey), IpAddress::parse("2001:db8:5:7::1").value())).status,
              429u);
    for (int i = 0; i < 15; ++i) reply(request("GET", "/api/web/logs/export", std::string("wrong"), IpAddress::v4(127, 0, 0, 9)));
    EXPECT_NE(reply(request("GET", "/api/web/exports/x", std::string(kKey), IpAddress::v4(127, 0, 0, 9))).status, 429u);

    // The limiter reads the manual clock, so the minute passes without a real wait.
    clock_.advance(std::chrono::seconds(60));
    EXPECT_NE(reply(request("GET", "/api/web/exports/x", std::string(kKey), v4)).status, 429u) << "served again after 60 s";
}

TEST_F(ServerRoutesTest, ARepeatedTokenIsTheQueryReadersRefusal) {
    // Two tokens are ambiguous, so the request ends as a 400 before any key is compared.
    const auto answer = reply(request("GET", "/api/web/logs/export?token=a&token=b"));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_THAT(answer.body, StartsWith("Failed to deserialize query string"));
    EXPECT_EQ(reply(request("GET", "/api/web/logs/export?other=1&other=2")).status, 401u) << "other parameters are ignored";
    // Form decoding applies: %2B gives a plus sign and a bare plus gives a space, so "a%2Bb+c"
    // reads as "a+b c". The parameter "b" without a value does not disturb the reading.
    const auto decoded = read_token_query("/x?a=1&token=a%2Bb+c&b");
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().token, std::optional<std::string>("a+b c"));
}

TEST_F(ServerRoutesTest, ProtectedRoutesRefuseOnTheHeadAndKnownPathsNameTheirMethods) {
    auto head = request("POST", "/api/web/blobs/torrents", std::string("wrong"));
    // This check sees only the head, so a client with a wrong key is refused before its upload is
    // read.
    auto refused = testing::run(*runtime_, routes_->refuse_before_body(head));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401u);
    auto allowed = request("POST", "/api/web/blobs/plugins", std::string(kKey));
    // No value means that the request may go on to its body.
    EXPECT_FALSE(testing::run(*runtime_, routes_->refuse_before_body(allowed)).has_value());
    // 4194304 is 4 * 1024 * 1024, so a blob may have 4 MiB, while the setup body is held to 4096
    // bytes. The limit depends on the path.
    EXPECT_EQ(routes_->body_limit(allowed), 4'194'304u);
    EXPECT_EQ(routes_->body_limit(request("POST", "/api/v1/setup")), 4096u);

    // The path is known but the method is not, so the answer is 405 with the accepted method and
    // not the web UI's page.
    const auto wrong = reply(request("GET", "/api/web/blobs/torrents", std::string(kKey)));
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(*wrong.headers.first("allow"), "POST");
    // An export can be asked for with HEAD as well, so both methods are named.
    EXPECT_EQ(*reply(request("POST", "/api/web/logs/export", std::string(kKey))).headers.first("allow"), "GET,HEAD");
    EXPECT_TRUE(routes_->has_fallback());
    // A task id is exactly one path segment. Neither two segments nor an empty one belongs to this
    // route.
    EXPECT_FALSE(routes_->routes("/api/web/files/tasks/a/b"));
    EXPECT_FALSE(routes_->routes("/api/web/files/tasks/"));
}

// ---- Setup ----

class ServerSetupTest : public ServerRoutesTest {
protected:
    ServerSetupTest() {
        state_->token->replace("");
        make_store(dir_.path());
        auto [sender, receiver] = agent::ports::server_readiness();
        readiness_.emplace(std::move(sender));
        state_->readiness = std::move(receiver);
    }
    // Replaces the store with an empty one over the given directory. The directory is not created
    // here, which a later test uses to make saving fail.
    void make_store(fs::path dir) {
        state_->store.emplace(state::AgentState{}, std::make_shared<state::DataDirectory>(std::move(dir)));
    }
    // The store is passed as a parameter, so the coroutine keeps its own copy. The state is copied
    // out under the lock and can be read after the lock is gone.
    state::AgentState stored() {
        return testing::run(*runtime_, [](state::AgentStateStore store) -> net::awaitable<state::AgentState> {
            auto locked = co_await store.lock();
            co_return *locked;
        }(*state_->store));
    }
    // The default headers are what an accepted setup needs. A caller's list replaces them
    // completely, so passing {} sends neither a host nor a content type.
    HttpResponse post_setup(std::string body, std::vector<std::pair<std::string, std::string>> headers = {
                                                  {"Host", "192.0.2.1:17800"}, {"Content-Type", "application/json"}}) {
        auto r = request("POST", "/api/v1/setup");
        for (auto& [name, value] : headers) r.headers.add(std::move(name), std::move(value));
        r.body = std::move(body);
        return reply(std::move(r));
    }

    // Optional, so that a test can destroy the sender and leave a signal that can no longer
    // change.
    std::optional<agent::ports::ServerReadinessSender> readiness_;
    event_hub::EventHub hub_{event_hub::AgentStateTables{}};
    // Subscribed before any request, so a published change waits here for the test. The hub must
    // be declared above it.
    event_hub::EventReceiver events_ = hub_.subscribe();
};

TEST_F(ServerSetupTest, BothRoutesWaitForReadinessUpTo35Seconds) {
    // The handler waits for readiness, so it runs as its own task while the test moves the clock.
    auto status = async::spawn(runtime_->executor(), routes_->handle(request("GET", "/api/v1/setup/status")));
    // The clock may only be advanced once the handler sleeps on it. Otherwise the 35 seconds would
    // pass before its timer was set, and the task would not end.
    ASSERT_TRUE(testing::eventually([&] { return clock_.sleepers() == 1; }));
    clock_.advance(std::chrono::seconds(35));
    auto late = status.join_blocking().value();
    const auto& starting = std::get<HttpResponse>(late);
    EXPECT_EQ(starting.status, 503u);
    EXPECT_EQ(starting.body, R"({"error":"quorvale-agent is still starting"})");

    // The earlier time-out leaves nothing behind: once the signal is sent, the next request is
    // answered.
    readiness_->send(true);
    const auto ready = reply(request("GET", "/api/v1/setup/status"));
    EXPECT_EQ(ready.status, 200u);
    EXPECT_EQ(ready.body, R"({"setupRequired":true,"minLength":8})");
    EXPECT_EQ(headers_of(ready), (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                                  {"cache-control", "no-store"}}));
    readiness_.reset();
    // The sender of this new pair is destroyed at once, so readiness can no longer arrive. The
    // request must return by itself, since nobody advances the clock here.
    state_->readiness = agent::ports::server_readiness().second;
    EXPECT_EQ(reply(request("GET", "/api/v1/setup/status")).status, 503u) << "a signal that can no longer change";
}

TEST_F(ServerSetupTest, ASetupStoresPersistsAndMakesTheKeyLiveOnce) {
    state_->hub = hub_;
    readiness_->send(true);
    struct Refusal {
        std::string body;
        std::string error;
    };
    // The key rules have their own messages, while a body that cannot be read gets one common
    // text. "abcdefgh" is long enough but has no digit, and 126 letters with 3 digits make 129
    // characters, one over the limit. A repeated member, a null and text after the object are all
    // invalid bodies.
    const Refusal refusals[] = {
        {R"({"token":""})", "access key must be at least 8 characters"},
        {R"({"token":"ab cd 12"})", "access key must not contain spaces or non-ASCII characters"},
        {R"({"token":"abcdefgh"})", "access key must contain both letters and digits"},
        {R"({"token":")" + std::string(126, 'a') + R"(123"})", "access key must be at most 128 characters"},
        {R"({"token":"a","token":"b"})", "invalid request body"},
        {R"({"token":null})", "invalid request body"},
        {R"({"token":"abcdefg1"} x)", "invalid request body"},
        {"not json", "invalid request body"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        const auto answer = post_setup(r.body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(boost::json::parse(answer.body).at("error").as_string(), r.error);
    }
    // 4097 bytes is one over the limit. The answer is plain text and not the JSON error object of
    // the other refusals.
    const auto too_long = post_setup(std::string(4097, ' '));
    EXPECT_EQ(too_long.status, 413u);
    EXPECT_EQ(too_long.body, "Failed to buffer the request body: length limit exceeded");

    // White space around the object and an unknown member are accepted, and "abcdefg1" has exactly
    // the smallest allowed length of 8.
    const auto done = post_setup(" {\"token\":\"abcdefg1\",\"other\":1}\r\n");
    EXPECT_EQ(done.status, 200u);
    EXPECT_EQ(done.body, R"({"ok":true})");
    // A successful setup shows in three places, checked in turn: the live key used for logins, the
    // state in memory and the state file.
    EXPECT_EQ(state_->token->read(), "abcdefg1");
    EXPECT_EQ(stored().gateway_user_token, "abcdefg1");
    EXPECT_TRUE(stored().gateway.user_token_configured);
    const auto file = state::AgentState::from_json(test_files::read_file(dir_.path() / "agent-state.json"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value().gateway_user_token, "abcdefg1");
    EXPECT_TRUE(events_.try_recv().ok()) << "gatewayChanged is published";

    // Once a key is set, a further valid key is refused as a conflict, so a setup can succeed only
    // once.
    EXPECT_EQ(post_setup(R"({"token":"other123"})").status, 409u);
    EXPECT_EQ(post_setup(std::string(4097, ' ')).status, 413u) << "the size is checked first";
    EXPECT_EQ(reply(request("GET", "/api/v1/setup/status")).body, R"({"setupRequired":false,"minLength":8})");
}

// A page in a browser must not be able to claim a fresh server: what it can send without a
// preflight, or from another origin, is refused before the body is read.
TEST_F(ServerSetupTest, OnlyAJsonBodyFromTheServersOwnOriginIsTaken) {
    readiness_->send(true);
    // The body itself is valid, so the refusals below can come only from the headers.
    const std::string body = R"({"token":"abcdefg1"})";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string error;
    } rows[] = {
        {"no content type", {{"Host", "box:17800"}}, 415, "the setup body must be sent as application/json"},
        {"plain text", {{"Host", "box:17800"}, {"Content-Type", "text/plain"}}, 415,
         "the setup body must be sent as application/json"},
        {"a form", {{"Host", "box:17800"}, {"Content-Type", "application/x-www-form-urlencoded"}}, 415,
         "the setup body must be sent as application/json"},
        {"JSON-like but another type", {{"Host", "box:17800"}, {"Content-Type", "application/jsonx"}}, 415,
         "the setup body must be sent as application/json"},
        {"another origin", {{"Host", "box:17800"}, {"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
         403, "origin does not match the server"},
        {"another port", {{"Host", "box:17800"}, {"Content-Type", "application/json"}, {"Origin", "http://box:8080"}}, 403,
         "origin does not match the server"},
        {"origin null", {{"Host", "box:17800"}, {"Content-Type", "application/json"}, {"Origin", "null"}}, 403,
         "origin does not match the server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto refused = post_setup(body, row.headers);
        EXPECT_EQ(refused.status, row.status);
        EXPECT_EQ(refused.body, R"({"error":")" + row.error + R"("})");
    }
    EXPECT_EQ(state_->token->read(), "") << "nothing was set";
    // There is no content type here either, yet the answer is 413 and not 415.
    EXPECT_EQ(post_setup(std::string(4097, ' '), {}).status, 413u) << "the size is still checked first";

    // The type is compared without regard to case, outer spaces or a charset parameter. The origin
    // matches the host and port, so this request is accepted; one without an Origin header is
    // accepted too, as the other setup tests show.
    const auto done = post_setup(body, {{"Host", "box:17800"},
                                        {"Content-Type", " Application/JSON; charset=utf-8"},
                                        {"Origin", "http://box:17800"}});
    EXPECT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(state_->token->read(), "abcdefg1");
}

// A key of white space alone, stored by an older release or by hand, is no key.
TEST_F(ServerSetupTest, AStoredKeyOfWhiteSpaceLeavesSetupOpen) {
    // The blank key is put into the store here and into the live cell below, so neither of them
    // alone can make the setup look finished.
    testing::run(*runtime_, [](state::AgentStateStore store) -> net::awaitable<void> {
        auto locked = co_await store.lock();
        locked->gateway_user_token = " \t ";
        // The flag claims that a key is set, but the key's content decides: setup must stay open.
        locked->gateway.user_token_configured = true;
    }(*state_->store));
    state_->token->replace(" \t ");
    readiness_->send(true);
    EXPECT_EQ(reply(request("GET", "/api/v1/setup/status")).body, R"({"setupRequired":true,"minLength":8})");
    // The query decodes to exactly the stored space, tab and space, and still it is no valid
    // login.
    EXPECT_EQ(reply(request("GET", "/api/web/logs/export?token=%20%09%20")).status, 401u);
    // Three spaces are also too short, but the message is about the characters: they are checked
    // before the minimum length.
    EXPECT_EQ(post_setup(R"({"token":"   "})").body,
              R"({"error":"access key must not contain spaces or non-ASCII characters"})");
    // The real key replaces the blank one as in a first setup, without a conflict.
    EXPECT_EQ(post_setup(R"({"token":"abcdefg1"})").status, 200u);
    EXPECT_EQ(stored().gateway_user_token, "abcdefg1");
}

TEST_F(ServerSetupTest, AKeyThatCannotBePersistedLeavesSetupOpen) {
    // This folder is not created, so writing the state file fails.
    make_store(dir_.path() / "gone");
    readiness_->send(true);
    const auto failed = post_setup(R"({"token":"abcdefg1"})");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, R"({"error":"could not persist the access key"})");
    EXPECT_EQ(logs_.count("could not persist the access key"), 1u);
    // Neither the live key nor the stored state may keep a key that is not on disk, or it would
    // stop working after a restart. The setup remains open for another try.
    EXPECT_EQ(state_->token->read(), "");
    EXPECT_EQ(stored().gateway_user_token, "");
    EXPECT_EQ(reply(request("GET", "/api/v1/setup/status")).body, R"({"setupRequired":true,"minLength":8})");
}

// ---- Blobs ----

TEST_F(ServerRoutesTest, BlobsAreForwardedAndTheDaemonsAnswerMapped) {
    // Sends a body of the given size with the right key, so the size and the daemon's answer
    // decide the result.
    auto upload = [&](std::string target, std::size_t size) {
        auto r = request("POST", std::move(target), std::string(kKey));
        r.body.assign(size, 'b');
        return reply(std::move(r));
    };
    // Exactly the limit, which is still accepted; one byte more is refused further down.
    const auto ok = upload("/api/web/blobs/torrents", 4'194'304);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"blobId":"blob-1"})");
    EXPECT_EQ(*ok.headers.first("cache-control"), "no-store");
    ASSERT_EQ(daemon_->sent.size(), 1u);
    EXPECT_EQ(daemon_->sent[0].url, "http://127.0.0.1:17801/blobs/torrents");
    EXPECT_EQ(daemon_->sent[0].body_size, 4'194'304u);
    // An empty blob is forwarded like any other.
    EXPECT_EQ(upload("/api/web/blobs/plugins", 0).status, 200u);
    EXPECT_EQ(daemon_->sent[1].url, "http://127.0.0.1:17801/blobs/plugins");

    EXPECT_EQ(upload("/api/web/blobs/torrents", 4'194'305).status, 413u);
    EXPECT_EQ(daemon_->sent.size(), 2u) << "the daemon receives nothing";

    struct Case {
        Result<HttpAnswer, std::string> answer;
        unsigned status;
        std::string logged;
    };
    // The daemon's 413 is passed on without a log line, since it concerns the client's upload. The
    // other failures become a 502 and their reason goes to the log only. A blobId must be a
    // string, so the number 7 counts as none, and a body that is not JSON is reported as a
    // transport failure.
    const Case cases[] = {
        {HttpAnswer{413, ""}, 413, ""},
        {HttpAnswer{400, ""}, 502, "daemon blob upload rejected with HTTP 400"},
        {HttpAnswer{200, R"({"blobId":7})"}, 502, "daemon blob upload response has no blobId"},
        {HttpAnswer{200, "<html>"}, 502, "daemon blob upload transport failed: "},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so the counts and the last record belong to this upload alone.
        logs_.sink().clear();
        daemon_->post_answer = c.answer;
        const auto answer = upload("/api/web/blobs/plugins", 10);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.empty() && answer.headers.empty());
        if (c.logged.empty()) {
            EXPECT_EQ(logs_.count("daemon blob upload failed"), 0u);
        } else {
            ASSERT_EQ(logs_.count("daemon blob upload failed"), 1u);
            EXPECT_THAT(logs_.records().back().field("error"), StartsWith(c.logged));
        }
    }
    logs_.sink().clear();
    // Without an address for the daemon the upload is handled as if the daemon had answered 503,
    // so the client gets the usual 502.
    access_->replace(std::nullopt);
    EXPECT_EQ(upload("/api/web/blobs/plugins", 10).status, 502u);
    EXPECT_EQ(logs_.records().back().field("error"), "daemon blob upload rejected with HTTP 503");
}

// ---- Task files and exports ----

TEST_F(ServerRoutesTest, AFileIsStreamedWithOnlyTheListedHeadersAndSandboxed) {
    // etag and accept-ranges are included to show that they are not passed on, and the 206 to show
    // that the daemon's status is not copied.
    daemon_->file_answer = ScriptedDaemonHttp::FileAnswer{
        206,
        {{"content-type", "video/mp4"}, {"etag", "\"x\""}, {"accept-ranges", "bytes"}, {"content-length", "10"},
         {"content-disposition", "inline; filename=\"a.mp4\""}},
        {"01234", "56789"}};
    // The encoded slash keeps "a/b" a single segment; with a plain slash the path would not be
    // routed here.
    auto range = request("GET", "/api/web/files/tasks/a%2Fb", std::string(kKey));
    range.headers.add("range", "bytes=0-1");
    auto outcome = send(std::move(range));
    auto* streamed = std::get_if<listener::StreamedResponse>(&outcome);
    ASSERT_NE(streamed, nullptr);
    EXPECT_EQ(streamed->head.status, 200u) << "a 206 of the daemon is a 200";
    // The order is checked too: three fixed headers, then those taken over from the daemon, then
    // the sandbox policy.
    EXPECT_EQ(headers_of(streamed->head),
              (std::vector<std::pair<std::string, std::string>>{{"cache-control", "no-store"},
                                                                {"referrer-policy", "no-referrer"},
                                                                {"x-content-type-options", "nosniff"},
                                                                {"content-type", "video/mp4"},
                                                                {"content-length", "10"},
                                                                {"content-disposition", "inline; filename=\"a.mp4\""},
                                                                {"content-security-policy", "sandbox"}}));
    // Two chunks of five bytes read three at a time must still come out whole and in order.
    EXPECT_EQ(drain(*streamed), "0123456789");
    ASSERT_EQ(daemon_->sent.size(), 1u);
    EXPECT_EQ(daemon_->sent[0].url, "http://127.0.0.1:17801/files/tasks/a%2Fb") << "one segment; no range forwarded";
    // The daemon gets its own link credential. The key that the client presented is not forwarded.
    EXPECT_EQ(daemon_->sent[0].headers, (HeaderPairs{{"authorization", "Bearer link-credential"}}));

    // A page the browser would render inline becomes an attachment; media and PDF stay inline.
    for (const auto& [type, attachment] : {std::pair{"text/html; charset=utf-8", true}, std::pair{"image/svg+xml", true},
                                           std::pair{"image/png", false}, std::pair{"application/pdf", false}}) {
        SCOPED_TRACE(type);
        daemon_->file_answer = ScriptedDaemonHttp::FileAnswer{200, {{"content-type", type}}, {"x"}};
        // The outcome needs a name, because head refers into it for the checks that follow.
        auto page = send(request("GET", "/api/web/files/tasks/7", std::string(kKey)));
        const auto& head = std::get<listener::StreamedResponse>(page).head;
        EXPECT_EQ(*head.headers.first("content-security-policy"), "sandbox");
        EXPECT_EQ(head.headers.contains("content-disposition"), attachment);
    }

    // The daemon calls this plain text, but an export is sent as a JSON attachment with a fixed
    // name whatever type was given.
    daemon_->file_answer = ScriptedDaemonHttp::FileAnswer{200, {{"content-type", "text/plain"}, {"content-length", "2"}}, {"{}"}};
    auto exported = send(request("GET", "/api/web/exports/e1", std::string(kKey)));
    const auto& export_head = std::get<listener::StreamedResponse>(exported).head;
    EXPECT_EQ(*export_head.headers.first("content-type"), "application/json");
    EXPECT_EQ(*export_head.headers.first("content-disposition"), "attachment; filename=\"quorvale-diagnostics.json\"");
    EXPECT_EQ(*export_head.headers.first("content-length"), "2");
    EXPECT_EQ(daemon_->sent.back().url, "http://127.0.0.1:17801/exports/e1");
}

TEST_F(ServerRoutesTest, FileRefusalsAreBareStatuses) {
    struct Case {
        const char* name;
        std::optional<unsigned> daemon_status;
        std::string target;
        unsigned status;
    };
    // 404 and 409 mean something to the client and pass through; 401, 500 and a failed connection
    // become 502. For the dot segments the daemon would answer 200, so their 404 is the route's
    // own decision, made after "%2e%2e" is decoded.
    const Case cases[] = {
        {"404", 404, "/api/web/files/tasks/1", 404},
        {"409", 409, "/api/web/files/tasks/1", 409},
        {"401", 401, "/api/web/files/tasks/1", 502},
        {"500", 500, "/api/web/exports/1", 502},
        {"transport", std::nullopt, "/api/web/files/tasks/1", 502},
        {"dot dot", 200, "/api/web/files/tasks/%2e%2e", 404},
        {"dot", 200, "/api/web/exports/.", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.daemon_status) {
            daemon_->file_answer = ScriptedDaemonHttp::FileAnswer{*c.daemon_status, {{"content-type", "text/plain"}}, {"no"}};
        } else {
            // No answer set makes the scripted service fail the connection.
            daemon_->file_answer.reset();
        }
        const auto answer = reply(request("GET", c.target, std::string(kKey)));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.headers.empty() && answer.body.empty());
    }
    // Of the seven rows, exactly one writes this line; a status received from the daemon is not a
    // failed request.
    EXPECT_EQ(logs_.count("daemon file proxy request failed"), 1u);
    const auto calls = daemon_->sent.size();
    EXPECT_EQ(reply(request("GET", "/api/web/files/tasks/1")).status, 401u);
    access_->replace(std::nullopt);
    // With no daemon address known, a file request gives 503, where a blob upload in the same
    // situation gives 502.
    EXPECT_EQ(reply(request("GET", "/api/web/files/tasks/1", std::string(kKey))).status, 503u);
    EXPECT_EQ(daemon_->sent.size(), calls) << "neither reaches the daemon";
}

// ---- Log export ----

TEST_F(ServerRoutesTest, TheLogExportLeavesNoScratchArchiveWhateverHappens) {
    fs::create_directories(dir_.path() / "logs");
    std::ofstream(dir_.path() / "logs" / "vezazazoz.stderr.log") << "engine line\n";
    // The bundle's own archive: whatever the archiver wrote is what the download serves.
    state_->export_logs = [](fs::path target) -> net::awaitable<Result<void, std::string>> {
        // A real ZIP is built here, so the test can look for its signature and the entry name in
        // the downloaded bytes.
        diagnostics::bundle::StoredZip zip(diagnostics::bundle::dos_timestamp(0));
        zip.add("agent/logs/vezazazoz.stderr.log", "engine line\n");
        std::ofstream(target, std::ios::binary) << zip.finish();
        co_return Result<void, std::string>{};
    };
    // Looks for anything in the data directory whose name begins like a scratch archive, finished
    // or not.
    const auto scratch_left = [&] {
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().starts_with("log-export-")) return true;
        }
        return false;
    };
    auto outcome = send(request("GET", "/api/web/logs/export", std::string(kKey)));
    auto* streamed = std::get_if<listener::StreamedResponse>(&outcome);
    ASSERT_NE(streamed, nullptr) << "the archive is sent from its file";
    ASSERT_EQ(streamed->head.status, 200u);
    // Unlinked before the reply leaves; sent from the open file.
    EXPECT_FALSE(scratch_left());
    // Another export while this one is being sent must wait its turn.
    const auto busy = reply(request("GET", "/api/web/logs/export", std::string(kKey)));
    EXPECT_EQ(busy.status, 503u);
    // Must stop here when the header is absent, because the next line dereferences it.
    ASSERT_NE(busy.headers.first("retry-after"), nullptr);
    EXPECT_EQ(*busy.headers.first("retry-after"), "5");
    // Reading to the end also destroys the source, which frees the export for the next request.
    // The head stays in place and is checked afterwards.
    const std::string body = drain(*streamed);
    // The announced length has to equal the bytes received, although the file no longer has a name
    // while it is sent.
    EXPECT_EQ(headers_of(streamed->head), (std::vector<std::pair<std::string, std::string>>{
                                              {"content-type", "application/zip"},
                                              {"content-disposition", "attachment; filename=\"quorvale_logs.zip\""},
                                              {"cache-control", "no-store"},
                                              {"content-length", std::to_string(body.size())}}));
    EXPECT_TRUE(body.starts_with("PK")) << "a ZIP archive";
    EXPECT_NE(body.find("agent/logs/vezazazoz.stderr.log"), std::string::npos);
    // The send is over (the source went with it): the next export may run.

    state_->export_logs = [](fs::path target) -> net::awaitable<Result<void, std::string>> {
        // The archiver writes part of the file and then reports an error, so there is something to
        // remove. The answer is a plain 500, as the outcome is known before any byte is sent.
        std::ofstream(target) << "partial";
        co_return Err(std::string("disk full"));
    };
    const auto failed = reply(request("GET", "/api/web/logs/export", std::string(kKey)));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(logs_.count("log export failed"), 1u);
    EXPECT_FALSE(scratch_left()) << "the partial archive is removed";

    std::ofstream(dir_.path() / "log-export-0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b.zip") << "stale";
    // The name an interrupted write leaves behind: the archive's name with a number and .tmp
    // added. The sweep must find both forms.
    std::ofstream(dir_.path() / "log-export-1f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b.zip.4711.tmp") << "cut short";
    std::ofstream(dir_.path() / "agent-state.json") << "{}";
    sweep_stale_log_exports(dir_.path());
    EXPECT_FALSE(scratch_left());
    // The sweep goes by name, so other files in the data directory remain.
    EXPECT_TRUE(fs::exists(dir_.path() / "agent-state.json"));
}

// A client that hangs up while its archive is written ends the export at once, but the write on the
// blocking pool goes on and lands its archive later: once it has, the archive is removed.
TEST_F(ServerRoutesTest, AnExportEndedWhileItsArchiveIsWrittenLeavesNoArchiveOnceTheWriteLands) {
    // Shared by the writing job, the hook and the test. begun tells that the write has started,
    // may_land lets the test hold it back, and landed tells that the file exists. The mutex is
    // held for the whole write.
    struct Write {
        std::mutex writing;
        std::atomic<bool> begun{false};
        std::atomic<bool> may_land{false};
        std::atomic<bool> landed{false};
    };
    // Shared ownership is needed because the job goes on after the request that started it has
    // ended.
    auto write = std::make_shared<Write>();
    state_->export_logs = [write](fs::path target) -> net::awaitable<Result<void, std::string>> {
        // The job takes copies of both values, since the coroutine around it may be gone by the
        // time the file is written.
        auto job = [write, target] {
            std::lock_guard guard(write->writing);
            write->begun = true;
            while (!write->may_land) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The file appears only after the test allows it, which is after the request was
            // answered. A removal done just at the end of the request would therefore find
            // nothing.
            std::ofstream(target, std::ios::binary) << "PK late";
            write->landed = true;
        };
        co_await async::run_blocking(std::move(job));
        co_return Result<void, std::string>{};
    };
    // Taking the mutex waits until the write is over, so the removal that follows it cannot run
    // too early.
    state_->settle_export = [write](const fs::path&) { std::lock_guard guard(write->writing); };
    const auto scratch_left = [&] {
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().starts_with("log-export-")) return true;
        }
        return false;
    };
    // The client counts as gone from the moment the write has begun, which makes the export end in
    // the middle of it.
    const api::http::ClientGone gone = [write] { return write->begun.load(); };
    // Called directly and not through the routes, so that the test can supply its own check for a
    // client that has left.
    auto outcome = testing::run(*runtime_, log_export(*state_, gone));
    const auto* plain = std::get_if<HttpResponse>(&outcome);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->status, 500u);
    EXPECT_EQ(logs_.count("log export ended: the client went away"), 1u);

    // The write lands well before the later removal pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write->may_land = true;
    // One deadline of five seconds covers both waits below, so the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!write->landed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Separates a write that did not land from an archive that was not removed; without it the
    // last check could pass with no file ever written.
    ASSERT_TRUE(write->landed);
    while (scratch_left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(scratch_left()) << "the archive the ended export wrote is still there";
}

// ---- Web UI ----

// The web UI's answer with its body, a streamed one read to its end.
struct WebAnswer {
    unsigned status = 0;
    listener::HeaderList headers;
    std::string body;
};

// Gives plain and streamed answers the same form, so a test can compare bodies without knowing how
// they were sent. The parameters are taken by value, as the coroutine may outlive the caller's
// arguments.
net::awaitable<WebAnswer> web_answer(std::optional<fs::path> root, std::string method, std::string uri) {
    listener::RouteOutcome outcome = co_await web_ui(std::move(root), std::move(method), std::move(uri));
    if (auto* plain = std::get_if<listener::HttpResponse>(&outcome)) co_return WebAnswer{plain->status, plain->headers, plain->body};
    auto& streamed = std::get<listener::StreamedResponse>(outcome);
    WebAnswer answer{streamed.head.status, streamed.head.headers, {}};
    // The buffer is smaller than the index page: its 18 bytes need at least three reads.
    std::vector<std::uint8_t> piece(7);
    for (;;) {
        const std::size_t got = co_await streamed.source->read_some(piece);
        // Zero bytes is the end of the source, not an error.
        if (got == 0) break;
        answer.body.append(reinterpret_cast<const char*>(piece.data()), got);
    }
    co_return answer;
}

TEST(ServerWebUiTest, ServesTheWebRootWithTheIndexForEverythingElse) {
    test_files::TempDir root;
    fs::create_directories(root.path() / "assets");
    fs::create_directories(root.path() / "docs");
    std::ofstream(root.path() / "index.html") << "<html>index</html>";
    // The extension is in capitals to show that the content type is found without regard to case.
    std::ofstream(root.path() / "assets" / "app.JS") << "js";
    std::ofstream(root.path() / "font.woff2") << "w";
    std::ofstream(root.path() / ".env") << "e";
    // A second folder beside the web root; its text must not appear in any answer.
    test_files::TempDir outside;
    std::ofstream(outside.path() / "secret.txt") << "secret";
    // Links that lead out of the web root serve nothing; one that stays inside serves its file.
    fs::create_symlink(outside.path() / "secret.txt", root.path() / "leak.txt");
    fs::create_directory_symlink(outside.path(), root.path() / "outside");
    fs::create_symlink(root.path() / "font.woff2", root.path() / "alias.woff2");
    auto runtime = testing::make_runtime(1);
    const auto get = [&](std::string method, std::string uri) {
        return testing::run(*runtime, web_answer(root.path(), std::move(method), std::move(uri)));
    };
    struct Case {
        std::string uri;
        std::string body;
        std::string type;
    };
    // With the encoded dots decoded, this path would climb out of the web root and down into the
    // second folder by its real name.
    const std::string escape = "/%2e%2e/" + outside.path().filename().string() + "/secret.txt";
    // A path that names no servable file is answered with the index and status 200, which lets
    // "/settings/network" open as a page of the web UI. Paths that climb out, hold a null byte or
    // are not UTF-8 get the same answer. The query is ignored when the file is looked up, and a
    // file with no known type, such as .env, is sent as plain bytes.
    const Case cases[] = {
        {"/", "<html>index</html>", "text/html; charset=utf-8"},
        {"/assets/app.JS?v=3", "js", "text/javascript; charset=utf-8"},
        {"/settings/network", "<html>index</html>", "text/html; charset=utf-8"},
        {"/../etc/passwd", "<html>index</html>", "text/html; charset=utf-8"},
        {escape, "<html>index</html>", "text/html; charset=utf-8"},
        {"/a%00b", "<html>index</html>", "text/html; charset=utf-8"},
        {"/c:%5Cwindows", "<html>index</html>", "text/html; charset=utf-8"},
        {"/%ff", "<html>index</html>", "text/html; charset=utf-8"},
        {"/docs/", "<html>index</html>", "text/html; charset=utf-8"},
        {"/font.woff2", "w", "font/woff2"},
        {"/.env", "e", "application/octet-stream"},
        {"/leak.txt", "<html>index</html>", "text/html; charset=utf-8"},
        {"/outside/secret.txt", "<html>index</html>", "text/html; charset=utf-8"},
        {"/alias.woff2", "w", "font/woff2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto answer = get("GET", c.uri);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(*answer.headers.first("content-type"), c.type);
    }
    // The complete list in order, so an added or dropped header is noticed. 18 is the length of
    // the index page's text.
    const auto index = get("GET", "/");
    std::vector<std::string> names;
    for (const auto& entry : index.headers.entries()) names.push_back(entry.name + ": " + entry.value);
    EXPECT_EQ(names, (std::vector<std::string>{"content-type: text/html; charset=utf-8", "cache-control: no-cache",
                                               "content-length: 18", "x-frame-options: DENY",
                                               "content-security-policy: frame-ancestors 'none'",
                                               "x-content-type-options: nosniff", "referrer-policy: no-referrer"}));
    // The same path gave the main index above; once the folder has an index of its own, that one
    // is served.
    std::ofstream(root.path() / "docs" / "index.html") << "docs";
    EXPECT_EQ(get("GET", "/docs/").body, "docs");
    EXPECT_EQ(web_content_type("site.webmanifest"), "application/manifest+json");
    // Only the last extension counts, and .gz has no type of its own here.
    EXPECT_EQ(web_content_type("archive.tar.gz"), "application/octet-stream");

    const auto post = get("POST", "/");
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(*post.headers.first("allow"), "GET, HEAD");
    // The protective headers are also on refusals, not only on pages that are served.
    EXPECT_EQ(*post.headers.first("x-frame-options"), "DENY");

    // Without the index there is nothing to fall back on, so an unknown path gives 503 and not
    // 404.
    fs::remove(root.path() / "index.html");
    EXPECT_EQ(get("GET", "/nothing").status, 503u);
    // Something other than a plain file in the index's place is no page, and nothing waits on it.
    fs::create_directory(root.path() / "index.html");
    EXPECT_EQ(get("GET", "/").status, 503u);
    fs::remove(root.path() / "index.html");
    // Opening a FIFO for reading normally blocks until a writer comes. An answer here shows that
    // the file type is looked at without such a wait.
    ASSERT_EQ(::mkfifo((root.path() / "index.html").c_str(), 0600), 0);
    EXPECT_EQ(get("GET", "/").status, 503u);

    // An index that is a link out of the web root is no page either.
    fs::remove(root.path() / "index.html");
    // The index must obey the same rule as other files: its target lies outside the web root, so
    // it is not read.
    fs::create_symlink(outside.path() / "secret.txt", root.path() / "index.html");
    EXPECT_EQ(get("GET", "/").status, 503u);

    // No web root at all gives the built-in text page, so the reader learns more than the bare
    // status.
    const auto missing = testing::run(*runtime, web_answer(std::nullopt, "GET", "/"));
    EXPECT_EQ(missing.status, 503u);
    // Pins the exact length, so a change to the built-in text has to be made here as well.
    EXPECT_EQ(missing.body.size(), 391u);
    EXPECT_EQ(missing.body, kWebUiMissingPage);
    EXPECT_EQ(*missing.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*missing.headers.first("referrer-policy"), "no-referrer");
    // The method is checked before the web root, so a wrong method gives 405 even when there is
    // nothing to serve.
    EXPECT_EQ(testing::run(*runtime, web_answer(std::nullopt, "DELETE", "/")).status, 405u);
}

}  // namespace
}  // namespace quorvale::agent::server_mode
