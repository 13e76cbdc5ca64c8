// client_test.cpp: the cloud client in-process: percent-encoding, HTTP dates and the clock-offset
// sample on an injected clock, the error bodies and their reasons, the base URL check, the page
// of notification deliveries, and an answer that arrives after the session ended.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/json/parse.hpp>

#include "base/testing/temp_files.hpp"
#include "cloud/account.hpp"
#include "cloud/client.hpp"
#include "cloud/endpoint.hpp"
#include "signed_in_state.hpp"
#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::cloud {
namespace {

using agent::testing::make_runtime;
using agent::testing::run;
using protocol::ErrorReason;

// The escape works byte by byte, not character by character: é is the two UTF-8 bytes C3 A9 and
// becomes %C3%A9. A space becomes %20 and a plus sign is itself escaped to %2B, so the two cannot
// be mixed up as they can in form encoding.
TEST(CloudUrlEncode, KeepsUnreservedBytesAndEncodesEveryOtherByte) {
    EXPECT_EQ(url_encode_component("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(url_encode_component("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(url_encode_component("+&?=#%"), "%2B%26%3F%3D%23%25");
    EXPECT_EQ(url_encode_component(""), "");
}

// A text outside the fixed form gives no value instead of a best guess, since the clock-offset
// sample is built on this result. Two looser cases are pinned as well: 31 Feb 2026 runs on into 3
// March (1772496000000), and second 60 on 6 November gives midnight of the 7th (784166400000),
// while second 61 is refused.
TEST(CloudHttpDate, ReadsOnlyTheHttpDateForm) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 784111777000},  // the weekday is not examined
        {"Sun, 31 Feb 2026 00:00:00 GMT", 1772496000000}, // nor the month's length
        {"Sun, 06 Nov 1994 23:59:60 GMT", 784166400000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun,\t06 Nov 1994 08:49:37 GMT", 784111777000},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
        {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 0 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov -1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_http_date(row.text), row.ms) << row.text;
}

TEST(CloudEndpoint, AcceptsHttpsAndLoopbackHttpOnly) {
    struct Row {
        const char* url;
        bool ok;
    };
    const Row rows[] = {
        {"https://cloud.example.com", true},
        {"https://cloud.example.com/prefix/", true},
        {"http://localhost:8080", true},
        {"http://LOCALHOST", true},
        {"http://127.0.0.2:9", true},
        {"http://[::1]:9", true},
        {"  http://127.0.0.1:9//  ", true},
        {"http://10.0.0.1", false},
        {"http://0.0.0.0:9", false},
        {"http://localhost.example.com", false},
        {"ftp://localhost", false},
        {"ws://127.0.0.1", false},
    };
    for (const auto& row : rows) {
        const auto checked = endpoint::validate(row.url);
        EXPECT_EQ(checked.ok(), row.ok) << row.url;
        if (!checked.ok()) {
            // One message covers a wrong scheme and a wrong host, so ftp on localhost reads the
            // same as http to 10.0.0.1.
            EXPECT_EQ(checked.error().message, "VodaVuroz URL must use HTTPS outside loopback") << row.url;
            EXPECT_EQ(checked.error().code, "invalidArgument");
        }
    }
    // Not a URL at all: the parser's own message, still an invalid argument.
    const auto garbage = endpoint::validate("not a url");
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().code, "invalidArgument");
    EXPECT_NE(garbage.error().message, "VodaVuroz URL must use HTTPS outside loopback");
    EXPECT_FALSE(garbage.error().message.empty());

    // Parsing tidies without judging: surrounding blanks and trailing slashes are cut and the path
    // is kept, with no check of scheme or host. That is why " / " comes out as an empty string
    // here and not as an error.
    EXPECT_EQ(endpoint::parse("  https://h.example/p///  "), "https://h.example/p");
    EXPECT_EQ(endpoint::parse("https://h.example"), "https://h.example");
    EXPECT_EQ(endpoint::parse(" / "), "");
}

// The body is read as an object with code and message, or as an array holding the two by position.
// When it is neither, as with a repeated member, trailing text or a one-element array, the raw
// text is quoted after the status. Of the statuses here, 429 and the 5xx ones are retryable and
// the other 4xx ones are not.
TEST(CloudErrorBody, DecodesEveryFormTheCloudSends) {
    struct Row {
        unsigned status;
        std::string body;
        std::optional<std::string> code;
        std::string message;
        bool retryable;
        // The code is looked up first and the status fills in when the code is unknown.
        // "Invalid_Credentials" misses the table because of its capitals, so under 401 the reason
        // is session_expired and under 403 there is none.
        std::optional<ErrorReason> reason;
    };
    // The page is 313 characters long, over the 200 that a message may quote. The 429 row wraps it
    // in blanks to show that trimming comes before the cut: what remains is "<html>" and 194 of
    // the x's.
    const std::string page = "<html>" + std::string(300, 'x') + "</html>";
    const Row rows[] = {
        {503, R"({"code":"maintenance","message":"down for a while"})", "maintenance", "down for a while", true, std::nullopt},
        {401, "", std::nullopt, "VodaVuroz HTTP 401", false, ErrorReason::session_expired},
        {429, "  " + page + "\n", std::nullopt, "VodaVuroz HTTP 429: " + page.substr(0, 200), true, ErrorReason::rate_limited},
        {409, R"(["device_limit","too many devices"])", "device_limit", "too many devices", false, ErrorReason::device_limit},
        {400, R"({"code":"a","code":"email_taken"})", std::nullopt, R"(VodaVuroz HTTP 400: {"code":"a","code":"email_taken"})", false,
         std::nullopt},
        {400, R"({"message":"only a message"})", std::nullopt, "only a message", false, std::nullopt},
        {400, R"({"code":"email_taken"})", "email_taken", "VodaVuroz HTTP 400", false, ErrorReason::email_taken},
        {401, R"({"code":"Invalid_Credentials","message":"m"})", "Invalid_Credentials", "m", false, ErrorReason::session_expired},
        {403, R"({"code":"Invalid_Credentials","message":"m"})", "Invalid_Credentials", "m", false, std::nullopt},
        {500, R"({"code":null,"message":null,"extra":1})", std::nullopt, "VodaVuroz HTTP 500", true, std::nullopt},
        {502, R"({"code":"x","message":"y"} trailing)", std::nullopt, R"(VodaVuroz HTTP 502: {"code":"x","message":"y"} trailing)", true,
         std::nullopt},
        {400, R"(["device_limit"])", std::nullopt, R"(VodaVuroz HTTP 400: ["device_limit"])", false, std::nullopt},
        {599, "\xFF", std::nullopt, "VodaVuroz HTTP 599: \xEF\xBF\xBD", true, std::nullopt},
    };
    for (const auto& row : rows) {
        const CloudError error = decode_error_body(row.status, row.body);
        EXPECT_EQ(error.status, row.status) << row.body;
        EXPECT_EQ(error.code, row.code) << row.body;
        EXPECT_EQ(error.message, row.message) << row.body;
        EXPECT_EQ(error.retryable, row.retryable) << row.body;
        // A status means that the cloud did answer, so even a 503 must not be marked unreachable;
        // that flag would override the reason.
        EXPECT_FALSE(error.unreachable);
        EXPECT_EQ(error.rpc_reason(), row.reason) << row.body;
    }
}

// The mapping is not one to one. The three codes for an invalid target, an unavailable kind and an
// unverified email share notify_target_invalid, and unauthorized turns into session_expired, so a
// reason cannot be turned back into its code.
TEST(CloudErrorBody, ReasonTableHasEveryCloudCode) {
    const std::pair<const char*, ErrorReason> rows[] = {
        {"invalid_credentials", ErrorReason::invalid_credentials},
        {"invalid_code", ErrorReason::invalid_verification_code},
        {"wrong_password", ErrorReason::wrong_password},
        {"rate_limited", ErrorReason::rate_limited},
        {"email_taken", ErrorReason::email_taken},
        {"origin_id_taken", ErrorReason::origin_id_taken},
        {"origin_id_change_not_allowed", ErrorReason::origin_id_change_not_allowed},
        {"origin_id_already_changed", ErrorReason::origin_id_already_changed},
        {"account_disabled", ErrorReason::account_disabled},
        {"registration_closed", ErrorReason::registration_closed},
        {"registration_incomplete", ErrorReason::registration_incomplete},
        {"mail_not_configured", ErrorReason::mail_not_configured},
        {"device_limit", ErrorReason::device_limit},
        {"online_device_limit", ErrorReason::online_device_limit},
        {"sync_device_untrusted", ErrorReason::device_untrusted},
        {"unauthorized", ErrorReason::session_expired},
        {"target_device_offline", ErrorReason::target_device_offline},
        {"task_state_conflict", ErrorReason::task_state_conflict},
        {"task_device_mismatch", ErrorReason::task_device_mismatch},
        {"notify_channel_limit", ErrorReason::notify_channel_limit},
        {"notify_disabled", ErrorReason::notify_disabled},
        {"notify_target_invalid", ErrorReason::notify_target_invalid},
        {"notify_kind_unavailable", ErrorReason::notify_target_invalid},
        {"notify_email_unverified", ErrorReason::notify_target_invalid},
    };
    for (const auto& [code, reason] : rows) {
        EXPECT_EQ(reason_for_code(code), reason) << code;
        // Without a status the code alone decides; an unreachable cloud wins over any code.
        CloudError error = invalid_argument("x");
        error.code = code;
        EXPECT_EQ(error.rpc_reason(), reason) << code;
        error.unreachable = true;
        EXPECT_EQ(error.rpc_reason(), ErrorReason::cloud_unreachable) << code;
    }
    // The lookup is exact: one trailing space is enough to miss, and a miss gives no reason
    // instead of a default one.
    EXPECT_EQ(reason_for_code("device_limit "), std::nullopt);
    EXPECT_EQ(authentication_required().rpc_reason(), ErrorReason::session_expired);
    // An ended session has a code of its own but no reason, so callers have to tell it apart by
    // the code.
    EXPECT_EQ(session_changed().rpc_reason(), std::nullopt);
    EXPECT_EQ(transport_error("connection refused").rpc_reason(), ErrorReason::cloud_unreachable);
}

// A cloud client over a state in a temporary folder, signed in unless told otherwise.
class CloudClientTest : public ::testing::Test {
protected:
    // Each call builds a new store and then a new client over it, so a test may call this twice
    // and start again with a client that has sampled nothing. The device name can be chosen
    // because it travels in a request header, which the line feed test depends on.
    void make_client(bool signed_in, std::function<std::int64_t()> now = {}, std::string device_name = "Desk") {
        state::AgentState initial = agent::testing::signed_in_state("device-1", signed_in);
        initial.device_name = std::move(device_name);
        store_.emplace(std::move(initial), std::make_shared<state::DataDirectory>(dir_.path()));
        client_.emplace(CloudSettings{.base_url = server_.url(""),
                                      .store = *store_,
                                      .hub = std::nullopt,
                                      .request_factory = {},
                                      .stream_factory = {},
                                      .now_ms = std::move(now)});
    }

    // The client's sockets live on the runtime's loop: the runtime is made first and ends last.
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
    // Members are destroyed in reverse order, so the client goes first, then the store, the server
    // and this folder. The store's data directory therefore still exists for as long as the store
    // does.
    test_files::TempDir dir_;
    quorvale::testing::ScriptedHttpServer server_;
    std::optional<state::AgentStateStore> store_;
    std::optional<CloudApiClient> client_;
};

// The Date header has whole seconds, so the sample takes the middle of that second and sets it
// against the middle of the round trip. A slow trip makes that midpoint unreliable: 5000 ms is
// still accepted and 5001 ms is not.
TEST_F(CloudClientTest, ClockOffsetIsSampledUpToAFiveSecondRoundTrip) {
    constexpr std::int64_t kDateMs = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
    constexpr std::int64_t kStart = 1'000'000;
    for (const std::int64_t round_trip : {std::int64_t{5000}, std::int64_t{5001}}) {
        // The counter is shared because std::function needs a copyable callable and an atomic
        // cannot be copied. The client's clock also keeps it alive after this pass of the loop has
        // moved on.
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The first reading is the start of the trip and each later one is its end, so the result
        // does not depend on how often the clock is read after the start.
        make_client(false, [calls, round_trip] { return (*calls)++ == 0 ? kStart : kStart + round_trip; });
        server_.serve("/api/v1/plugins/favorites/counts", 200, "{}", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
        // This goes through send because the client is signed out: request would stop with a 401
        // before it reached the server.
        auto answer = run(*runtime_, client_->send("GET", "/api/v1/plugins/favorites/counts", std::nullopt, std::nullopt));
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        if (round_trip == 5000) {
            // With these numbers the server's time is 784111777500 and the local midpoint is
            // 1002500, which makes the offset 784110775000.
            EXPECT_EQ(client_->clock_offset_ms(), kDateMs + 500 - (kStart + 2500));
        } else {
            // The client was rebuilt for this pass, so zero is its starting value and not
            // something left by the accepted sample.
            EXPECT_EQ(client_->clock_offset_ms(), 0);
        }
    }
    // A Date the sample refuses leaves the earlier estimate alone.
    client_->sample_clock_offset("Sun, 06 Nov 1994 08:49:37 GMT", 0, 0);
    // A trip from 0 to 0 puts the midpoint at 0, so the kept offset is 784111777500. It is far
    // from zero, and a refused Date that reset the estimate would show up below.
    const std::int64_t kept = client_->clock_offset_ms();
    client_->sample_clock_offset("Sun, 06 Nov 1994 08:49:37 UTC", 0, 0);
    client_->sample_clock_offset("Sun, 06 Nov 1994 08:49:37\x01 GMT", 0, 0);
    client_->sample_clock_offset(std::nullopt, 0, 0);
    EXPECT_EQ(client_->clock_offset_ms(), kept);
}

TEST_F(CloudClientTest, SignedOutAccountCallSendsNothing) {
    make_client(false);
    auto answer = run(*runtime_, client_->request("GET", "/api/v1/me"));
    ASSERT_FALSE(answer.ok());
    // This 401 is made by the client itself, as the server's count of zero below proves. Callers
    // can treat it like a 401 from the cloud.
    EXPECT_EQ(answer.error().status, 401);
    EXPECT_EQ(answer.error().code, "unauthorized");
    EXPECT_EQ(answer.error().message, "authentication required");
    EXPECT_EQ(server_.request_count(), 0u);
}

// A line feed inside a header value would end the header early, so the request must fail before a
// byte is sent. The failure has the shape of a transport error: unreachable, retryable and without
// a code.
TEST_F(CloudClientTest, AHeaderValueWithALineFeedFailsBeforeSending) {
    make_client(true, {}, "Lab\nPC");
    server_.serve("/api/v1/me", 200, "{}");
    auto answer = run(*runtime_, client_->request("GET", "/api/v1/me"));
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().unreachable);
    EXPECT_TRUE(answer.error().retryable);
    EXPECT_EQ(answer.error().code, std::nullopt);
    EXPECT_EQ(server_.request_count(), 0u);
    // The filter removes the line feed, tab, 0x01 and DEL but leaves bytes above 0x7F alone, so
    // the two bytes of é stay together.
    EXPECT_EQ(without_control_characters("Lab\nPC\x7F\t\x01!\xC3\xA9"), "LabPC!\xC3\xA9");
}

// An empty 204 body counts as success and reads as JSON null. Text after a complete value makes
// the whole body unreadable, and the error keeps the status 200 to show that the request itself
// went through.
TEST_F(CloudClientTest, SuccessBodiesReadAsJsonOrFail) {
    make_client(true);
    server_.serve("/empty", 204, "");
    server_.serve("/trailing", 200, "{} x");
    auto empty = run(*runtime_, client_->request("GET", "/empty"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().is_null());
    auto trailing = run(*runtime_, client_->request("GET", "/trailing"));
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().code, "invalidResponse");
    EXPECT_EQ(trailing.error().status, 200);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the parser's own wording after it is left open.
    EXPECT_EQ(trailing.error().message.rfind("VodaVuroz HTTP 200 OK: response body could not be decoded: ", 0), 0u)
        << trailing.error().message;
}

// The renewal's answer is read from its text: a member named twice fails with where it stands,
// and an empty body reads as null, which is no answer.
TEST_F(CloudClientTest, ARenewalAnswerIsReadFromItsText) {
    make_client(true);
    // Columns count from 1 and point at the last character read. In the first row that is the
    // closing quote of the second accessToken, column 32; in the last row it is the closing brace,
    // column 19. The empty body has no place to point to.
    const std::string prefix = "VodaVuroz HTTP 200 OK: response body could not be decoded: ";
    const struct {
        const char* body;
        std::string message;
    } rows[] = {
        {R"({"accessToken":"a","accessToken":"b"})", prefix + "duplicate field `accessToken` at line 1 column 32"},
        {"", prefix + "invalid type: null, expected struct AuthResponse"},
        {R"({"accessToken":"a"})", prefix + "missing field `refreshToken` at line 1 column 19"},
    };
    // One client serves all the rows, so an unreadable renewal must leave it able to ask again.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        server_.serve("/api/v1/auth/refresh", 200, row.body);
        auto renewed = run(*runtime_, client_->refresh_tokens(false));
        ASSERT_FALSE(renewed.ok());
        EXPECT_EQ(renewed.error().code, "invalidResponse");
        EXPECT_EQ(renewed.error().message, row.message);
    }
}

TEST_F(CloudClientTest, AnswerArrivingAfterTheSessionEndedIsDropped) {
    make_client(true);
    std::promise<void> release;
    // The server's handler holds its answer on this future until the session has been ended, which
    // fixes the order of events without sleeping.
    auto released = release.get_future().share();
    std::atomic<bool> arrived{false};
    server_.on("/api/v1/me", [&](const auto&, auto& connection) {
        arrived = true;
        released.wait();
        connection.answer(200, R"({"id":"u-1","email":"a@b.c"})");
    });
    auto& runtime = *runtime_;
    // The copy belongs to the same session as client_. Otherwise ending the session through
    // client_ would not affect the request made through the copy.
    auto client = *client_;
    auto pending = std::async(std::launch::async, [&runtime, client] { return run(runtime, client.request("GET", "/api/v1/me")); });
    // The session may end only once the request has reached the server. If it ended earlier, the
    // call could fail as signed out and the late answer would not be tested.
    ASSERT_TRUE(agent::testing::eventually([&] { return arrived.load(); }));
    auto ended = run(*runtime_, client_->end_session(std::nullopt, std::nullopt));
    ASSERT_TRUE(ended.ok());
    release.set_value();
    auto answer = pending.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, "session_changed");
    EXPECT_EQ(answer.error().message, "account-scoped response belongs to an ended session");
    // The server did answer 200, but the error carries no status because the client dropped the
    // answer on its own account.
    EXPECT_EQ(answer.error().status, std::nullopt);
}

TEST_F(CloudClientTest, DeliveriesPageAsksForAClampedLimit) {
    struct PathRow {
        std::optional<std::uint32_t> limit;
        std::optional<std::string> before;
        const char* path;
    };
    // With no limit given the page asks for 50, and a given limit is held within 1 to 100, so 0
    // becomes 1 and 500 becomes 100. An empty cursor is left out like a missing one, and a real
    // one is percent-encoded so that its plus sign and slash survive the query.
    const PathRow paths[] = {
        {std::nullopt, std::nullopt, "/api/v1/notifications/deliveries?limit=50"},
        {0, std::nullopt, "/api/v1/notifications/deliveries?limit=1"},
        {500, std::nullopt, "/api/v1/notifications/deliveries?limit=100"},
        {100, "", "/api/v1/notifications/deliveries?limit=100"},
        {99, "a+b/c", "/api/v1/notifications/deliveries?limit=99&before=a%2Bb%2Fc"},
    };
    for (const auto& row : paths) {
        protocol::CloudNotifyDeliveriesParams params;
        params.limit = row.limit;
        params.before = row.before;
        EXPECT_EQ(deliveries::page_path(params), row.path);
    }
}

}  // namespace
}  // namespace quorvale::agent::cloud
