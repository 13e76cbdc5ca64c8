// Token checks, the takeover endpoints and the HTTP entry of /jsonrpc, driven without a socket.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api_test_support.hpp"
#include "aria2/records.hpp"
#include "base/log_capture.hpp"
#include "server/auth.hpp"
#include "server/handlers.hpp"

namespace quorvale::api {
namespace {

using namespace testing;

// Takes the list by value so a test row can spell its headers as plain pairs; they are added in
// the order written.
http::HeaderList headers_of(std::vector<std::pair<std::string, std::string>> list) {
    http::HeaderList headers;
    for (auto& [name, value] : list) headers.add(name, value);
    return headers;
}

// Folds the outcome of a check into one string so that a table row compares status and message
// together: no refusal gives "pass", while status 401 gives "401 invalid or missing token".
std::string refusal_text(const std::optional<api_auth::Refusal>& refusal) {
    if (!refusal) return "pass";
    return std::to_string(refusal->status) + " " + std::string(refusal->message);
}

// An empty configured token refuses with 403 even when the request carries empty credentials, so
// empty never matches empty. Otherwise either header is enough: a wrong Bearer value next to a
// right x-quorvale-token passes.
TEST(ApiAuthTest, ManagementCheckTable) {
    struct Row {
        std::string token;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const std::string no_token = "403 management API requires a token; set one in Settings > API Service";
    const std::string invalid = "401 invalid or missing token";
    // The Bearer scheme is matched by case and with exactly one space, so "bearer tok" and "Bearer
    // tok" fail. The x-quorvale-token header name may be spelled in either case, but its value
    // must match exactly: another case, a longer "tokk", a shorter "to" and a same-length value
    // with a control byte are refused.
    const std::vector<Row> rows = {
        {"", {{"Authorization", "Bearer "}, {"x-quorvale-token", ""}}, no_token},
        {"tok", {{"Authorization", "Bearer tok"}}, "pass"},
        {"tok", {{"authorization", "bearer tok"}}, invalid},
        {"tok", {{"Authorization", "Bearer  tok"}}, invalid},
        {"tok", {{"Authorization", "bearer tok"}, {"X-Quorvale-Token", "tok"}}, "pass"},
        {"tok", {{"Authorization", "Bearer wrong"}, {"x-quorvale-token", "tok"}}, "pass"},
        {"tok", {{"x-quorvale-token", "tok"}}, "pass"},
        {"tok", {{"x-quorvale-token", "toK"}}, invalid},
        {"tok", {{"x-quorvale-token", "Tok"}}, invalid},
        {"tok", {{"x-quorvale-token", "tokk"}}, invalid},
        {"tok", {{"x-quorvale-token", "to"}}, invalid},
        {"tok", {{"x-quorvale-token", "t\x7fk"}}, invalid},
        {"tok", {}, invalid},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refusal_text(api_auth::check_management_token(headers_of(row.headers), row.token)), row.expected)
            << row.token;
    }
}

// Here an empty configured token switches the key check off, unlike the management check, but the
// client header is still demanded. It is judged first: a request with the right token and no
// client header gets 403, not a pass.
TEST(ApiAuthTest, DownloadClientCheckTable) {
    struct Row {
        std::string token;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const std::string missing = "403 missing X-Quorvale-Client header";
    // The client value is free text, yet an empty or non-ASCII one counts as missing. A correct
    // Bearer token earns 401 here, because this check takes the key from x-quorvale-token alone.
    const std::vector<Row> rows = {
        {"", {{"x-quorvale-client", "ext"}}, "pass"},
        {"", {}, missing},
        {"", {{"x-quorvale-client", ""}}, missing},
        {"", {{"x-quorvale-client", "e\xc3\xa9"}}, missing},
        {"tok", {{"x-quorvale-token", "tok"}}, missing},
        {"tok", {{"x-quorvale-client", "ext"}, {"x-quorvale-token", "tok"}}, "pass"},
        {"tok", {{"x-quorvale-client", "ext"}, {"Authorization", "Bearer tok"}}, "401 invalid or missing token"},
        {"tok", {{"x-quorvale-client", "ext"}, {"x-quorvale-token", "tox"}}, "401 invalid or missing token"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refusal_text(api_auth::check_download_client(headers_of(row.headers), row.token)), row.expected);
    }
}

// The same config and request are checked three times while only the token cell changes: empty
// gives 403, "abc" passes, "abd" refuses. A check that copied the token once would fail the second
// or third step.
TEST(ApiAuthTest, RequireManagementTokenReadsTheCellAtEachCall) {
    LocalApiConfig config = open_config();
    http::HttpRequest headers;
    headers.headers = headers_of({{"x-quorvale-token", "abc"}});
    auto refused = api_auth::require_management_token(config, headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    config.token->replace("abc");
    EXPECT_FALSE(api_auth::require_management_token(config, headers));
    config.token->replace("abd");
    refused = api_auth::require_management_token(config, headers);
    ASSERT_TRUE(refused);
    // The refusal already carries the JSON body sent to the client, so its exact text and member
    // order are pinned.
    EXPECT_EQ(refused->body, R"({"success":false,"message":"invalid or missing token"})");
}

// A gate that answers as told and records what it was told.
struct RecordingGate final : http::KeyFailureGate {
    // Answer given by locked_out; true makes the check stop before the key is judged.
    bool locked = false;
    // Answer given by refused; true turns the refusal of a wrong key from 401 into 429.
    bool throttles = false;
    // Call names in order of arrival. Rows compare the whole vector, so an extra, missing or
    // reordered call fails the test.
    std::vector<std::string> calls;
    bool locked_out(const http::IpAddress&) override {
        calls.push_back("locked_out");
        return locked;
    }
    bool refused(const http::IpAddress&) override {
        calls.push_back("refused");
        return throttles;
    }
    void accepted(const http::IpAddress&) override { calls.push_back("accepted"); }
};

// The lock is asked about before the key is judged, so even the right key gets 429 from a locked
// address. A right key then reports accepted and a wrong one refused. A request with no key
// reports neither: it stays at 401 although that row's gate would throttle.
TEST(ApiAuthTest, TheKeyChecksCountRefusalsInTheListenersGate) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool locked;
        bool throttles;
        unsigned status;  // 0: passes
        std::vector<std::string> calls;
    } rows[] = {
        {"right key", {{"x-quorvale-token", "abc"}}, false, false, 0, {"locked_out", "accepted"}},
        {"right key, address locked", {{"x-quorvale-token", "abc"}}, true, false, 429, {"locked_out"}},
        {"wrong key", {{"authorization", "Bearer abd"}}, false, false, 401, {"locked_out", "refused"}},
        {"wrong key, the count throttles", {{"x-quorvale-token", "abd"}}, false, true, 429, {"locked_out", "refused"}},
        {"no key presented", {}, false, true, 401, {"locked_out"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LocalApiConfig config = open_config();
        config.token->replace("abc");
        // The test keeps its own shared pointer to the gate, so the calls can be read back after
        // the config has used it.
        auto gate = std::make_shared<RecordingGate>();
        gate->locked = row.locked;
        gate->throttles = row.throttles;
        config.key_failures = gate;
        http::HttpRequest request;
        request.headers = headers_of(row.headers);
        auto refused = api_auth::require_management_token(config, request);
        EXPECT_EQ(refused ? refused->status : 0u, row.status);
        EXPECT_EQ(gate->calls, row.calls);
        // The download client's check counts the same way, by its own header.
        gate->calls.clear();
        // The download check demands a client header before it lets even a right key through, so
        // the row's headers are extended with one.
        request.headers.add("x-quorvale-client", "test");
        refused = api_auth::require_download_client(config, request);
        // Rows that send the key as a Bearer value are skipped, since the download check does not
        // read that header and would see no key at all. The empty test must come first, because
        // front() on an empty vector is undefined.
        if (!row.headers.empty() && row.headers.front().first == "x-quorvale-token") {
            EXPECT_EQ(refused ? refused->status : 0u, row.status);
            EXPECT_EQ(gate->calls, row.calls);
        }
    }
}

// Member initialisers run before the constructor body, so the host exists when the router is
// built. Router and test share that one host, which lets a test set its failure beforehand and
// read its submissions afterwards.
struct TakeoverFixture {
    TakeoverFixture() { group = api_server::router(host, open_config()); }
    // Passing extra replaces the default list instead of adding to it, so a caller that gives its
    // own headers must name x-quorvale-client again if the route needs it. The Host header is
    // appended in either case.
    http::HttpResponse post(std::string path, std::string body,
                            std::vector<std::pair<std::string, std::string>> extra = {{"x-quorvale-client", "ext"}}) {
        extra.emplace_back("Host", "127.0.0.1:1");
        return serve(*runtime, *group, request_of("POST", std::move(path), std::move(body), std::move(extra)));
    }
    // Declared first and therefore destroyed last, after the route group and the host.
    std::unique_ptr<async::Runtime> runtime = api_runtime();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<http::RouteGroup> group;
};

TEST(ApiTakeoverTest, MalformedDownloadBodiesAreRefusedWithTheReaderTextAndPosition) {
    TakeoverFixture fixture;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `url` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct DownloadRequest with 11 elements at line 1 column 2"},
        {"42", "invalid type: integer `42`, expected struct DownloadRequest at line 1 column 2"},
        {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
        {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"url":"a"} x)", "trailing characters at line 1 column 13"},
        {R"({"url":"a","headers":{"x":1}})", "invalid type: integer `1`, expected a string at line 1 column 27"},
        {R"({"url":"a","body":{"fields":{}}})", "missing field `kind` at line 1 column 31"},
        {R"({"url":"a","body":{"kind":"zip"}})", "unknown variant `zip`, expected one of `formData`, `urlencoded`, `raw` at line 1 column 31"},
        {R"({"url":"a","fileSize":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
    };
    for (const auto& [body, reason] : rows) {
        const auto refused = fixture.post("/download", body);
        EXPECT_EQ(refused.status, 400u) << body;
        const auto parsed = boost::json::parse(refused.body);
        EXPECT_EQ(parsed.at("success"), boost::json::value(false));
        EXPECT_EQ(std::string(parsed.at("message").as_string()), "invalid download payload: " + reason) << body;
    }
    // The rows share one fixture, so a single look at the end shows that none of them reached the
    // host.
    EXPECT_TRUE(fixture.host->submitted().empty());
}

// The host receives the URL untouched, credentials and query included, while the log line masks
// both and keeps the fragment. In the body, raw comes before kind, so the variant must be found
// whatever the member order; the top-level kind does not disturb it.
TEST(ApiTakeoverTest, AcceptedDownloadReachesTheHostOnceAndLogsTheMaskedUrl) {
    TakeoverFixture fixture;
    log::ScopedCapture capture;
    const auto accepted = fixture.post(
        "/download", R"({"url":"https://user:pw@files.example/a.zip?sig=secret#part","kind":"x","body":{"raw":"cz0x","kind":"urlencoded"}})");
    EXPECT_EQ(accepted.status, 200u);
    EXPECT_EQ(accepted.body, R"({"success":true,"message":"download accepted"})");
    const auto submitted = fixture.host->submitted();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].url, "https://user:pw@files.example/a.zip?sig=secret#part");
    ASSERT_TRUE(submitted[0].body);
    EXPECT_TRUE(std::holds_alternative<protocol::RequestBody::Urlencoded>(submitted[0].body->value));
    // Asserted before the loop, which would otherwise check nothing if the line were never logged.
    ASSERT_EQ(capture.count("received external download"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "received external download") continue;
        EXPECT_EQ(record.field("url"), "https://***@files.example/a.zip?***#part");
        EXPECT_EQ(record.target, "quorvale_api::server");
    }
}

// User info is masked only in the authority, so the @ in /p@q stays. A query is masked even
// without an authority, as in the magnet link. Text with several lines is masked line by line: the
// first query ends at the newline and the second URL still loses its b:c.
TEST(ApiTakeoverTest, UrlMaskingTable) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"http://a.example/x", "http://a.example/x"},
        {"http://u@a.example/x?q=1", "http://***@a.example/x?***"},
        {"ftp://u:p@host", "ftp://***@host"},
        {"http://a.example/p@q", "http://a.example/p@q"},
        {"magnet:?xt=urn:btih:abc", "magnet:?***"},
        {"http://a/?t=1\nhttp://b:c@d/", "http://a/?***\nhttp://***@d/"},
    };
    for (const auto& [url, masked] : rows) EXPECT_EQ(api_server::masked_for_log(url), masked) << url;
}

// A URL of spaces is valid JSON of the right shape, so it passes the reader and is refused by a
// later check with its own message, before anything is logged or submitted.
TEST(ApiTakeoverTest, BlankUrlIsRefusedWithoutALogLineOrAHostCall) {
    TakeoverFixture fixture;
    log::ScopedCapture capture;
    const auto refused = fixture.post("/download", R"({"url":"  "})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"url is required"})");
    EXPECT_EQ(capture.count("received external download"), 0u);
    EXPECT_TRUE(fixture.host->submitted().empty());
}

// The error set on the host decides both the status and the message of the reply: unavailable
// becomes 503.
TEST(ApiTakeoverTest, HostFailureIsAnsweredByTheErrorTable) {
    TakeoverFixture fixture;
    fixture.host->submit_error = ApiHostError::unavailable();
    const auto refused = fixture.post("/download", R"({"url":"http://a/"})");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"app shutting down"})");
}

TEST(ApiTakeoverTest, BatchFormsAndRefusals) {
    struct Row {
        std::string body;
        std::string reply;  // the message
        std::string url;    // the submitted url, when accepted
    };
    const std::vector<Row> rows = {
        {R"({"urls":[" http://a/ ","http://b/"],"items":[{"url":"http://c/"}]})", "download accepted", " http://a/ \nhttp://b/"},
        {R"({"urls":[]})", "urls is empty", ""},
        {R"({"urls":["  ",3,null]})", "urls is empty", ""},
        {R"({"urls":"http://a/"})", "expected `urls` array or `items` array", ""},
        {R"([{"url":"http://a/"}])", "expected `urls` array or `items` array", ""},
        {R"({"items":[{"filename":"x"}]})", "items is empty or invalid", ""},
        {R"({"items":[{"url":" "}]})", "no valid urls in items", ""},
        {R"({"items":[{"url":"http://a/","cookies":""},{"url":"http://b/","cookies":"c=1"}]})", "download accepted",
         "http://a/\nhttp://b/"},
        {"{", "invalid JSON: EOF while parsing an object at line 1 column 1", ""},
    };
    for (const auto& row : rows) {
        // A fresh host for each row, so the count of submissions below belongs to that row alone.
        TakeoverFixture fixture;
        const auto reply = fixture.post("/download/batch", row.body);
        EXPECT_EQ(std::string(boost::json::parse(reply.body).at("message").as_string()), row.reply) << row.body;
        const auto submitted = fixture.host->submitted();
        // An empty url in the row marks it as one that must be refused.
        if (row.url.empty()) {
            EXPECT_EQ(reply.status, 400u) << row.body;
            EXPECT_TRUE(submitted.empty());
        } else {
            ASSERT_EQ(submitted.size(), 1u) << row.body;
            EXPECT_EQ(submitted[0].url, row.url);
            EXPECT_TRUE(submitted[0].filename.empty());
        }
    }
}

// Batch reading is lenient: a shared member of the wrong type is dropped instead of refusing the
// request. The header B with value 2 disappears, and the numeric referrer reads as empty.
TEST(ApiTakeoverTest, BatchSharedMembersAndItemMembers) {
    auto urls = api_server::batch_request(
        R"({"urls":["http://a/\nhttp://b/"],"headers":{"A":"1","B":2},"saveDir":"/d","referrer":7,"cookies":"c","fileSize":-1})");
    ASSERT_TRUE(urls.ok()) << urls.error();
    EXPECT_EQ(urls.value().headers, (protocol::HeaderMap{{"A", "1"}}));
    EXPECT_EQ(urls.value().save_dir, "/d");
    EXPECT_EQ(urls.value().referrer, "");
    EXPECT_EQ(urls.value().cookies, "c");
    EXPECT_EQ(urls.value().file_size, -1);
    // A fraction, a quoted number and a value beyond the signed 64-bit range each leave the size
    // unset, whereas /download answers 1.5 with 400. The text is spliced in raw, so the escaped
    // quotes make a JSON string.
    for (std::string size : {"1.5", "\"9\"", "18446744073709551615"}) {
        auto read = api_server::batch_request(R"({"urls":["http://a/"],"fileSize":)" + size + "}");
        ASSERT_TRUE(read.ok());
        EXPECT_FALSE(read.value().file_size) << size;
    }
    // The items become one request, so shared values are gathered from them: referrer comes from
    // the second, saveDir from the third. Headers are taken whole from the first item with a
    // non-empty set, giving H and not I. The first item's filename and size are not carried over.
    auto items = api_server::batch_request(
        R"({"items":[{"url":"http://a/","filename":"f","fileSize":3,"headers":{}},{"url":"http://b/","referrer":"r","headers":{"H":"v"}},{"url":"http://c/","headers":{"I":"w"},"saveDir":"/s"}]})");
    ASSERT_TRUE(items.ok()) << items.error();
    EXPECT_EQ(items.value().url, "http://a/\nhttp://b/\nhttp://c/");
    EXPECT_EQ(items.value().referrer, "r");
    EXPECT_EQ(items.value().save_dir, "/s");
    EXPECT_EQ(items.value().headers, (protocol::HeaderMap{{"H", "v"}}));
    EXPECT_TRUE(items.value().filename.empty());
    EXPECT_FALSE(items.value().file_size);
}

// One urls entry may itself hold several lines. Blank lines are not counted, so these three lines
// give 2, but the logged text keeps the blank line and masks each URL.
TEST(ApiTakeoverTest, BatchLogsTheUrlCount) {
    TakeoverFixture fixture;
    log::ScopedCapture capture;
    const auto reply = fixture.post("/download/batch", R"({"urls":["http://a/?k=1\n  \nhttp://b/"]})");
    EXPECT_EQ(reply.status, 200u);
    // Without this flag the test would pass if the batch line were never logged.
    bool seen = false;
    for (const auto& record : capture.records()) {
        if (record.message == "received external download batch") {
            EXPECT_EQ(record.field("url_count"), "2");
            seen = true;
        }
        if (record.message == "received external download") {
            EXPECT_EQ(record.field("url"), "http://a/?***\n  \nhttp://b/");
        }
    }
    EXPECT_TRUE(seen);
}

// The body is not JSON, so reading it first would give 400; 401 and 403 show that the headers are
// judged before it.
TEST(ApiTakeoverTest, TokenRefusalComesBeforeTheBodyIsRead) {
    TakeoverFixture fixture;
    auto config = open_config("tok");
    // Replaces the router made by the fixture's constructor, which had no token, and keeps the
    // same host.
    fixture.group = api_server::router(fixture.host, config);
    const auto refused = fixture.post("/download", "not json", {{"x-quorvale-client", "ext"}, {"x-quorvale-token", "bad"}});
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"invalid or missing token"})");
    // The token is right this time, so the 403 comes from the absent client header alone.
    const auto no_client = fixture.post("/download/batch", "not json", {{"x-quorvale-token", "tok"}});
    EXPECT_EQ(no_client.status, 403u);
}

// No row sends a client header, so this route does not need one. A matching x-quorvale-token
// authorises the calls; otherwise a call may still carry "token:tok" as its first parameter. The
// rows with TOK and a trailing control byte show this: they get past authorisation and fail on the
// method name instead.
TEST(ApiJsonRpcEntryTest, ThePostEntryJudgesTheTransportByTheTokenHeaderOnly) {
    TakeoverFixture fixture;
    auto config = open_config("tok");
    fixture.group = api_server::router(fixture.host, config);
    struct Row {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string reply;
    };
    // The id is echoed with its type, "a" as a string and 2 as a number, and is null when none can
    // be read. A bare 7 is an invalid request, but a 1 inside a batch is answered as a call with
    // an empty method name. An empty batch needs no token and returns an empty array. Doubled
    // braces in the format string stand for single ones.
    const std::vector<Row> rows = {
        {R"({"id":1,"method":"aria2.getSessionInfo"})", {{"x-quorvale-token", "tok"}},
         fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"sessionId":"{}"}}}})", aria2::session_id())},
        // Only x-quorvale-token authorises the transport here.
        {R"({"id":"a","method":"aria2.getSessionInfo"})", {{"Authorization", "Bearer tok"}},
         R"({"jsonrpc":"2.0","id":"a","error":{"code":1,"message":"Unauthorized"}})"},
        {R"({"id":2,"method":"m","params":["token:tok"]})", {{"x-quorvale-token", "TOK"}},
         R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"No such method: m"}})"},
        {R"({"id":2,"method":"m","params":["token:tok"]})", {{"x-quorvale-token", "tok\x01"}},
         R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"No such method: m"}})"},
        {R"([1,{"method":"x"}])", {{"x-quorvale-token", "tok"}},
         R"([{"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"No such method: "}},{"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"No such method: x"}}])"},
        {"[]", {}, "[]"},
        {"7", {}, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
        {"{", {}, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})"},
    };
    for (const auto& row : rows) {
        auto headers = row.headers;
        const auto reply = fixture.post("/jsonrpc", row.body, headers);
        // Refusals and parse errors also come back as 200; the failure is told only in the
        // JSON-RPC body.
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, row.reply) << row.body;
        // The no-store header is expected on error replies as well as on results.
        const std::string* cache = reply.headers.first("cache-control");
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(*cache, "no-store");
    }
}

}  // namespace
}  // namespace quorvale::api
