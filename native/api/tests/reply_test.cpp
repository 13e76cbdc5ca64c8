// Replies, the host-error table and the member writers, byte for byte.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "server/reply.hpp"

namespace quorvale::api {
namespace {

std::string header_of(const http::HttpResponse& response, std::string_view name) {
    const std::string* value = response.headers.first(name);
    return value != nullptr ? *value : std::string("<none>");
}

TEST(ApiReplyTest, MessageResponseIsTheCompactObjectWithNoStore) {
    const auto response = api_json::message_response(404, false, "unknown endpoint");
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, R"({"success":false,"message":"unknown endpoint"})");
    EXPECT_EQ(response.body.size(), 46u);
    EXPECT_EQ(header_of(response, "content-type"), "application/json");
    EXPECT_EQ(header_of(response, "cache-control"), "no-store");
}

TEST(ApiReplyTest, TaskIdAndOkRepliesCarryNoCacheControl) {
    const auto task = api_json::task_id_reply("a\"b");
    EXPECT_EQ(task.body, R"({"taskId":"a\"b"})");
    EXPECT_EQ(header_of(task, "cache-control"), "<none>");
    const auto ok = api_json::ok_true();
    EXPECT_EQ(ok.body, R"({"ok":true})");
    EXPECT_EQ(header_of(ok, "content-type"), "application/json");
}

TEST(ApiReplyTest, StringsEscapeQuotesBackslashesAndControlsOnly) {
    std::string out = "{";
    // The length 14 counts bytes, not characters: the last letter takes two of them. Adjust it
    // when the text changes, or the input is cut short or read past its end.
    api_json::field_string(out, "k", std::string("q\"b\\s/\x01\b\t\n\f\r\xc3\xa9", 14));
    out += '}';
    EXPECT_EQ(out, "{\"k\":\"q\\\"b\\\\s/\\u0001\\b\\t\\n\\f\\r\xc3\xa9\"}");
}

// Repeated keys are harmless here because the result is compared as text and never parsed.
TEST(ApiReplyTest, MemberWritersPutCommasBetweenMembersOnly) {
    std::string out = "{";
    // The largest unsigned 64-bit value, which would lose digits if it went through a double or
    // turn negative as a signed number.
    api_json::field_u64(out, "a", 18446744073709551615ull);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus sign
    // is applied.
    api_json::field_i32(out, "b", -2147483647 - 1);
    api_json::field_opt_string(out, "c", std::nullopt);
    api_json::field_string_list(out, "d", {});
    api_json::field_string_list(out, "e", {"x", "y"});
    api_json::field_path_style(out, 0);
    api_json::field_path_style(out, 1);
    // 0 and 1 have names; another number must give "unknown" rather than fail.
    api_json::field_path_style(out, 7);
    // JSON has no form for infinity, so the writer has to fall back to null, the same as for an
    // absent value.
    api_json::field_opt_f64(out, "f", std::numeric_limits<double>::infinity());
    api_json::field_opt_f32(out, "g", std::nullopt);
    out += '}';
    EXPECT_EQ(out, R"({"a":18446744073709551615,"b":-2147483648,"c":null,"d":[],"e":["x","y"],)"
                   R"("pathStyle":"windows","pathStyle":"posix","pathStyle":"unknown","f":null,"g":null})");
}

struct HostErrorRow {
    ApiHostError error;
    unsigned status;
    std::string body;
    std::string logged;  // "" when nothing is logged
    // Has a default so that rows which log nothing can leave it out.
    log::Level level = log::Level::info;
};

TEST(ApiReplyTest, HostErrorsFollowTheTableAndLogOnlyUnavailableAndInternal) {
    const std::vector<HostErrorRow> rows = {
        {ApiHostError::not_found(), 404, R"({"success":false,"message":"not found"})", ""},
        {ApiHostError::bad_request("bad"), 400, R"({"success":false,"message":"bad"})", ""},
        {ApiHostError::unavailable(), 503, R"({"success":false,"message":"app shutting down"})",
         "local API host unavailable", log::Level::warn},
        {ApiHostError::conflict("busy"), 409, R"({"success":false,"message":"busy"})", ""},
        {ApiHostError::unauthorized(), 401, R"({"success":false,"message":"unauthorized"})", ""},
        {ApiHostError::internal("x"), 500, R"({"success":false,"message":"x"})", "local API request failed",
         log::Level::error},
    };
    for (const auto& row : rows) {
        // Created anew for each row, so a record from one error cannot be counted for the next.
        log::ScopedCapture capture;
        const auto response = api_json::host_error_response(row.error);
        EXPECT_EQ(response.status, row.status) << row.body;
        EXPECT_EQ(response.body, row.body);
        EXPECT_EQ(header_of(response, "cache-control"), "no-store");
        const auto records = capture.records();
        if (row.logged.empty()) {
            EXPECT_TRUE(records.empty()) << row.body;
        } else {
            // Exactly one record is expected, and the check is fatal because records[0] is read
            // next.
            ASSERT_EQ(records.size(), 1u) << row.body;
            EXPECT_EQ(records[0].message, row.logged);
            EXPECT_EQ(records[0].level, row.level);
            EXPECT_EQ(records[0].target, "quorvale_api::server");
            EXPECT_EQ(records[0].field("error"), row.error.display());
        }
    }
}

TEST(ApiReplyTest, LinkRejectionCarriesTheReasonAndTheClockInSeconds) {
    // The clock is read on both sides of the call, so the time in the body must lie between the
    // two values. This holds even if a second passes in between, where comparing with a single
    // reading could fail.
    const auto before = api_json::server_time_secs();
    const auto response = api_json::host_error_response(ApiHostError::link_unauthorized(LinkRejectReason::ClockSkew));
    const auto after = api_json::server_time_secs();
    EXPECT_EQ(response.status, 401u);
    const std::string prefix = R"({"success":false,"message":"unauthorized","reason":"clockSkew","serverTime":)";
    ASSERT_TRUE(response.body.starts_with(prefix)) << response.body;
    // std::stoull stops at the first non-digit, so the closing brace after the number does no
    // harm. The fatal prefix check above makes sure that the rest starts at the number.
    const auto time = std::stoull(response.body.substr(prefix.size()));
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ(header_of(response, "cache-control"), "no-store");
}

// The daemon's message survives only for invalid_argument, conflict and the codes that end as
// internal. The others map to errors built without it. A timeout is reported as unavailable, not
// as an error of its own.
TEST(ApiReplyTest, DaemonErrorsMapByTheirDataCode) {
    using protocol::RpcErrorCode;
    const auto daemon_error = [](std::optional<RpcErrorCode> code, std::string message) {
        protocol::RpcErrorObject error;
        error.message = std::move(message);
        // Without a code the whole `data` part stays absent, which must map to internal and keep
        // the message.
        if (code) {
            error.data.emplace();
            error.data->code = *code;
        }
        return ApiHostError::from_daemon(error);
    };
    EXPECT_EQ(daemon_error(RpcErrorCode::unauthorized, "m"), ApiHostError::unauthorized());
    EXPECT_EQ(daemon_error(RpcErrorCode::invalid_argument, "m"), ApiHostError::bad_request("m"));
    EXPECT_EQ(daemon_error(RpcErrorCode::not_found, "m"), ApiHostError::not_found());
    EXPECT_EQ(daemon_error(RpcErrorCode::conflict, "m"), ApiHostError::conflict("m"));
    EXPECT_EQ(daemon_error(RpcErrorCode::unavailable, "daemon unavailable"), ApiHostError::unavailable());
    EXPECT_EQ(daemon_error(RpcErrorCode::timeout, "m"), ApiHostError::unavailable());
    for (auto code : {RpcErrorCode::protocol_incompatible, RpcErrorCode::cancelled, RpcErrorCode::unsupported,
                      RpcErrorCode::internal}) {
        EXPECT_EQ(daemon_error(code, "m"), ApiHostError::internal("m"));
    }
    EXPECT_EQ(daemon_error(std::nullopt, "invalid daemon result"), ApiHostError::internal("invalid daemon result"));
}

TEST(ApiReplyTest, TrustedProxiesAreLoopbackOrListedOfTheSameFamily) {
    // Parses both address families despite its name. The result is dereferenced unchecked, so pass
    // only valid literals.
    const auto v4 = [](const char* text) { return *http::IpAddress::parse(text); };
    EXPECT_TRUE(trusted_proxy(v4("127.0.0.2"), {}));
    EXPECT_TRUE(trusted_proxy(v4("::1"), {}));
    EXPECT_FALSE(trusted_proxy(v4("10.0.0.1"), {}));
    const std::vector<http::IpAddress> listed = {v4("10.0.0.1")};
    EXPECT_TRUE(trusted_proxy(v4("10.0.0.1"), listed));
    // The IPv4-mapped IPv6 form of a listed address does not match the IPv4 entry: addresses are
    // compared without unmapping.
    EXPECT_FALSE(trusted_proxy(v4("::ffff:10.0.0.1"), listed));
}

}  // namespace
}  // namespace quorvale::api
