/*
 * Checks how the answer of a peer, or of whatever stands at its address, is turned into a link
 * error or a decoded reply. One path takes failed exchanges and sorts them by status, by whether
 * the body is the service's JSON error form and by the reason it names; the other reads successful
 * replies as plain JSON or as a given record. Canned answers replace the network, so kind, wording
 * and log output can be compared exactly.
 */
#include "link/wire/answers.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link::wire {
namespace {

TEST(PeerAnswers, DecodesCannedAnswers) {
    const struct {
        const char* name;
        // The fields are status, location, body and the error met while reading the body, in that
        // order.
        PeerAnswer answer;
        LinkErrc kind;
        const char* text;
        // Set by one row. The reason "notPaired" matters with status 401; the same reason with a
        // 400 remains an ordinary invalid payload.
        bool not_paired = false;
    } rows[] = {
        {"400 with a padded pairing text",
         {400, {}, R"({"success":false,"message":"  pairing code invalid or expired\n"})", {}}, LinkErrc::invalid_code,
         "pairing code invalid or expired"},
        {"400 with another text", {400, {}, R"({"success":false,"message":"bad nonce"})", {}}, LinkErrc::invalid_payload,
         "invalid link payload: bad nonce"},
        {"401 clockSkew",
         {401, {}, R"({"success":false,"message":"x","reason":"clockSkew","serverTime":1700000000})", {}},
         LinkErrc::clock_skew, "link request timestamp is outside the allowed clock skew"},
        {"401 notPaired", {401, {}, R"({"success":false,"message":"peer is not paired","reason":"notPaired"})", {}},
         LinkErrc::authentication_failed, "link authentication failed", true},
        {"401 unauthorized", {401, {}, R"({"success":false,"message":"m","reason":"unauthorized"})", {}},
         LinkErrc::authentication_failed, "link authentication failed"},
        {"400 naming notPaired", {400, {}, R"({"success":false,"message":"m","reason":"notPaired"})", {}},
         LinkErrc::invalid_payload, "invalid link payload: m"},
        {"500 error form",
         {500, {}, R"({"success":false,"message":"link store error: disk full"})", {}}, LinkErrc::io,
         "link io error: peer returned HTTP 500 Internal Server Error: link store error: disk full"},
        {"302 with Location", {302, "https://login.example/", "<html>moved</html>", {}}, LinkErrc::not_link_service,
         "endpoint is not a Quorvale service: HTTP 302 Found redirect to https://login.example/"},
        {"301 without Location", {301, {}, "", {}}, LinkErrc::not_link_service,
         "endpoint is not a Quorvale service: HTTP 301 Moved Permanently redirect"},
        {"302 with an invisible Location", {302, "https://a b/", "", {}}, LinkErrc::not_link_service,
         "endpoint is not a Quorvale service: HTTP 302 Found redirect"},
        {"404 HTML", {404, {}, "<html><body>Not Found</body></html>", {}}, LinkErrc::not_link_service,
         "endpoint is not a Quorvale service: HTTP 404 Not Found, response is not a Quorvale error"},
        {"503 plain", {503, {}, "upstream down", {}}, LinkErrc::io,
         "link io error: gateway returned HTTP 503 Service Unavailable (upstream not reachable)"},
        {"502 unreadable body", {502, {}, "", std::string("reset")}, LinkErrc::io,
         "link io error: gateway returned HTTP 502 Bad Gateway (upstream not reachable)"},
        {"success true is not the error form", {500, {}, R"({"success":true,"message":"m"})", {}},
         LinkErrc::not_link_service,
         "endpoint is not a Quorvale service: HTTP 500 Internal Server Error, response is not a Quorvale error"},
        {"unknown status", {599, {}, "", {}}, LinkErrc::not_link_service,
         "endpoint is not a Quorvale service: HTTP 599 <unknown status code>, response is not a Quorvale error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const LinkError error = decode_peer_response(row.answer);
        // The kind decides what a caller can react to. The pairing text, for instance, gets its
        // own kind even with blanks and a newline around it, so it must be trimmed before it is
        // compared.
        EXPECT_EQ(error.kind(), row.kind);
        EXPECT_EQ(error.display(), row.text);
        // Two 401 rows share the same kind and text and differ in this answer alone.
        EXPECT_EQ(answered_not_paired(error), row.not_paired);
    }
    // An error of the same kind built locally carries no answer from the peer, so the kind by
    // itself must not be read as "not paired".
    EXPECT_FALSE(answered_not_paired(link_error(LinkErrc::authentication_failed)));
}

TEST(PeerAnswers, A401IsLoggedWithReasonAndServerTime) {
    // Must exist before the calls below, or their log records would not be captured.
    log::ScopedCapture capture;
    decode_peer_response({401, {}, R"({"success":false,"message":"m","reason":"notPaired","serverTime":12})", {}});
    // Has no reason, and its server time is one above the largest signed 64-bit value. Decoding
    // must still log the rejection, with the time left blank instead of wrapped to a negative
    // number.
    decode_peer_response({401, {}, R"({"success":false,"message":"m","serverTime":9223372036854775808})", {}});
    const auto records = capture.sink().records();
    // Stops the test here if a record is missing, since the lines below index both.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "the peer rejected the link request");
    EXPECT_EQ(records[0].target, "quorvale_link::wire");
    EXPECT_EQ(records[0].field("reason"), "notPaired");
    EXPECT_EQ(records[0].field("server_time"), "12");
    EXPECT_EQ(records[1].field("server_time"), "");
}

TEST(PeerAnswers, JsonReplies) {
    auto read = read_json_reply({200, {}, R"({"ok":true})", {}});
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->at("ok").as_bool());
    // A success status doesn't prove that the service answered: a login page may also come with
    // 200, so the body has to parse.
    auto html = read_json_reply({200, {}, "<html>", {}});
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error().display(), "endpoint is not a Quorvale service: HTTP 200 OK but the body is not JSON");
    // Read into the record the exchange expects: JSON of another shape is as foreign as HTML.
    auto peer = read_json_reply<protocol::LinkDiscoveredPeer>({200, {}, R"({"name":"n","host":"h","port":1,"source":"manual"})", {}});
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer->port, 1);
    // This is valid JSON and 201 is a success status, but host, port and source are missing. The
    // error has the same wording as for HTML.
    auto other = read_json_reply<protocol::LinkDiscoveredPeer>({201, {}, R"({"name":"n"})", {}});
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().display(), "endpoint is not a Quorvale service: HTTP 201 Created but the body is not JSON");
    // The read error is reported before the body is looked at. Parsing first would fail on the
    // empty text and blame the endpoint for a broken connection.
    auto broken = read_json_reply({204, {}, "", std::string("connection reset")});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().display(), "link io error: connection reset");
}

}  // namespace
}  // namespace quorvale::link::wire
