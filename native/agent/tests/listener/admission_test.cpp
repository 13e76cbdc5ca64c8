/*
 * Checks which upgrade requests the RPC listener admits, as whom, and with which status it refuses
 * the others. AdmissionTest sends whole requests through admit_rpc, with or without a server-mode
 * object, and check() compares the principal, the local-platform grant and the chosen subprotocol.
 * The lockout case depends on the order of its calls, because failures add up across them and time
 * moves only when the manual clock is advanced. The remaining tests call the building blocks
 * directly: the failure limiter with times passed by hand, the handshake header checks, and the
 * predicates and parsers for hosts, origins, tokens and locality.
 */
#include "listener/rpc_admission.hpp"
#include "listener/admission.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "base/constant_time.hpp"
#include "ports/link_service.hpp"
#include "gateway/transport_test_support.hpp"

namespace quorvale::agent::listener {
namespace {

using namespace gateway::testing;

// The three credentials differ from one another, so the principal in the outcome tells which of
// them was matched.
constexpr std::string_view kAgentToken = "agent-token-0123456789";
constexpr std::string_view kAccessKey = "access-key-42";
constexpr std::string_view kLinkCredential = "link-credential-7";

// Headers are added in the order given and repeated names are kept, which the rows with two
// Authorization or two Sec-WebSocket-Protocol headers need. Nothing is filled in: a row that lists
// no Host sends none, and that alone can turn the expected local-platform value to false.
HttpRequest upgrade_request(std::string_view peer, std::initializer_list<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/rpc";
    request.peer = address_of(peer, 50000);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    return request;
}

// Exactly one space follows the scheme word. Rows that test other spellings build the header text
// themselves.
std::string bearer(std::string_view credential) { return "Bearer " + std::string(credential); }

enum class Who { agent_token, access_key, linked_device };

// When refused is not zero, check() compares the status alone and ignores the other members.
struct Expect {
    unsigned refused = 0;  // 0: admitted
    Who who = Who::agent_token;
    bool local_platform = false;
    std::optional<std::string> subprotocol;
};

// The braces fill Expect by position, so the order of its members must stay in step with this line
// and with refused_with().
Expect admitted_as(Who who, bool local, std::optional<std::string> subprotocol = std::nullopt) {
    return Expect{0, who, local, std::move(subprotocol)};
}
Expect refused_with(unsigned status) { return Expect{status}; }

class AdmissionTest : public ::testing::Test {
protected:
    // Wires one link service into both modes: tray mode reaches it through state.link and server
    // mode through server->link. The device is registered before the engine is handed to start(),
    // so the link credential is known from the first request on. state.server stays unset, which
    // makes tray mode the starting point.
    AdmissionTest() {
        link = ports::LinkService::create({}, MapEnvironment{});
        engine = std::make_shared<FakeLinkEngine>();
        engine->add_device(std::string(kLinkCredential), "device-A");
        link->start(engine);
        server = std::make_shared<FakeServerMode>();
        server->key = std::string(kAccessKey);
        server->link = link;
        state.agent_token = std::make_shared<const std::string>(kAgentToken);
        state.link = link;
        // A plain pointer to a member of the fixture. The clock is declared before state and is
        // therefore destroyed after it.
        state.clock = &clock;
    }

    Result<Admitted, unsigned> admit(const HttpRequest& request, bool server_mode) {
        // Each call works on its own copy, so setting server here does not leak into a later
        // tray-mode call. The copies still share what their pointers refer to. Failures counted
        // over several calls must live in such a shared place, or the lockout test could not reach
        // its limit.
        RpcAdmission copy = state;
        if (server_mode) copy.server = server;
        return rt.run(admit_rpc(copy, request));
    }

    // The ASSERT macros return from this helper only, not from the calling test, so the rows after
    // a failed one still run. The trace puts the row's name into each failure message.
    void check(const char* name, const HttpRequest& request, bool server_mode, const Expect& expect) {
        SCOPED_TRACE(name);
        auto outcome = admit(request, server_mode);
        if (expect.refused != 0) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error(), expect.refused);
            return;
        }
        // Must come before the first use of outcome->, because a refused result holds a status and
        // no admission.
        ASSERT_TRUE(outcome.ok()) << "refused with " << outcome.error();
        const auto& principal = outcome->principal.value;
        switch (expect.who) {
            case Who::agent_token: EXPECT_TRUE(std::holds_alternative<ClientPrincipal::AgentToken>(principal)); break;
            case Who::access_key:
                // Checking the alternative first keeps std::get from throwing
                // std::bad_variant_access, which would end the test without naming the mismatch.
                ASSERT_TRUE(std::holds_alternative<ClientPrincipal::AccessKey>(principal));
                EXPECT_EQ(std::get<ClientPrincipal::AccessKey>(principal).key, kAccessKey);
                break;
            case Who::linked_device:
                ASSERT_TRUE(std::holds_alternative<ClientPrincipal::LinkedDevice>(principal));
                // A linked device is identified by two values: the credential it presented and the
                // device name the engine has registered for it.
                EXPECT_EQ(std::get<ClientPrincipal::LinkedDevice>(principal).credential, kLinkCredential);
                EXPECT_EQ(std::get<ClientPrincipal::LinkedDevice>(principal).device, "device-A");
                break;
        }
        EXPECT_EQ(outcome->local_platform, expect.local_platform);
        // Both sides are optional, so a subprotocol that was selected where none is expected fails
        // here as well.
        EXPECT_EQ(outcome->subprotocol, expect.subprotocol);
    }

    TestRuntime rt;
    // Stands still unless a test advances it, so lockout windows do not depend on how long the
    // test takes.
    async::ManualClock clock;
    std::shared_ptr<ports::LinkService> link;
    std::shared_ptr<FakeLinkEngine> engine;
    std::shared_ptr<FakeServerMode> server;
    RpcAdmission state;
};

// Without a server object the agent token is looked for in the Authorization header alone, and
// subprotocol entries neither admit a client nor get echoed. The agent token brings the local
// platform here even though the rows send no Host header; in server mode the same request is
// admitted without it.
TEST_F(AdmissionTest, TrayModeTrustsOnlyTheBearerHeader) {
    const std::string rpc(kRpcSubprotocol);
    // Several rows differ from a good request in one detail. The wrong token has the length of the
    // right one and differs in its last character, 8 instead of 9, so comparing lengths or a
    // prefix would let it pass. With two Authorization headers the first one counts, even though
    // the second holds the right token.
    struct Row {
        const char* name;
        HttpRequest request;
        Expect expect;
    } rows[] = {
        {"agent token", upgrade_request("127.0.0.1", {{"Authorization", bearer(kAgentToken)}}),
         admitted_as(Who::agent_token, true)},
        {"agent token with the rpc subprotocol offered selects none",
         upgrade_request("127.0.0.1", {{"Authorization", bearer(kAgentToken)}, {"Sec-WebSocket-Protocol", rpc}}),
         admitted_as(Who::agent_token, true)},
        {"token only as a subprotocol entry",
         upgrade_request("127.0.0.1", {{"Sec-WebSocket-Protocol", rpc + ", " + token_entry(kAgentToken)}}),
         refused_with(401)},
        {"no authorization", upgrade_request("127.0.0.1", {}), refused_with(401)},
        {"scheme word in lower case", upgrade_request("127.0.0.1", {{"Authorization", "bearer " + std::string(kAgentToken)}}),
         refused_with(401)},
        {"two spaces after Bearer", upgrade_request("127.0.0.1", {{"Authorization", "Bearer  " + std::string(kAgentToken)}}),
         refused_with(401)},
        {"wrong token of the same length",
         upgrade_request("127.0.0.1", {{"Authorization", bearer("agent-token-0123456788")}}), refused_with(401)},
        {"token with a control byte", upgrade_request("127.0.0.1", {{"Authorization", bearer(kAgentToken) + "\x01"}}),
         refused_with(401)},
        {"empty bearer", upgrade_request("127.0.0.1", {{"Authorization", "Bearer "}}), refused_with(401)},
        {"linked device", upgrade_request("192.0.2.9", {{"Authorization", bearer(kLinkCredential)}}),
         admitted_as(Who::linked_device, false)},
        {"first authorization header decides",
         upgrade_request("127.0.0.1", {{"Authorization", "Basic x"}, {"Authorization", bearer(kAgentToken)}}),
         refused_with(401)},
    };
    for (const auto& row : rows) check(row.name, row.request, false, row.expect);
}

TEST_F(AdmissionTest, TrayModeFindsNoDeviceWhileTheLinkServiceIsStopped) {
    // The service object is still there but stopped, so the lookup finds no device and the request
    // ends as an ordinary 401.
    link->stop();
    check("stopped link service", upgrade_request("127.0.0.1", {{"Authorization", bearer(kLinkCredential)}}), false,
          refused_with(401));
    // Now the pointer itself is null, and the answer must be the same. admit() copies state afresh
    // for each call, so the change takes effect at the next check.
    state.link.reset();
    check("no link service", upgrade_request("127.0.0.1", {{"Authorization", bearer(kLinkCredential)}}), false,
          refused_with(401));
}

// Three questions are answered per row. The Origin must match the host, or the request ends with
// 403. The credential must be known, or it ends with 401. The local platform then needs a loopback
// peer and headers that name only this machine, and a linked device is denied it even so.
TEST_F(AdmissionTest, ServerModeMatrix) {
    const std::string rpc(kRpcSubprotocol);
    // The access key packed as a subprotocol entry. One row appends "=" to it, which makes the
    // entry undecodable because the URL-safe Base64 reader accepts no padding; that second entry
    // also voids the valid one before it.
    const std::string key_entry = token_entry(kAccessKey);
    struct Row {
        const char* name;
        HttpRequest request;
        Expect expect;
    } rows[] = {
        {"bearer agent token from loopback naming localhost",
         upgrade_request("127.0.0.1", {{"Host", "localhost:7800"}, {"Authorization", bearer(kAgentToken)}}),
         admitted_as(Who::agent_token, true)},
        {"access key as a subprotocol token with the rpc protocol echoed",
         upgrade_request("127.0.0.1", {{"Host", "127.0.0.1:7800"}, {"Sec-WebSocket-Protocol", rpc + ", " + key_entry}}),
         admitted_as(Who::access_key, true, rpc)},
        {"entries in separate headers",
         upgrade_request("127.0.0.1",
                         {{"Host", "localhost"}, {"Sec-WebSocket-Protocol", key_entry}, {"Sec-WebSocket-Protocol", rpc}}),
         admitted_as(Who::access_key, true, rpc)},
        {"subprotocol token without the rpc protocol counts as none",
         upgrade_request("127.0.0.1", {{"Sec-WebSocket-Protocol", key_entry}}), refused_with(401)},
        {"a second, undecodable token entry clears the first",
         upgrade_request("127.0.0.1", {{"Sec-WebSocket-Protocol", rpc + ", " + key_entry + ", " + key_entry + "="}}),
         refused_with(401)},
        {"lower-case bearer lets the subprotocol entries speak",
         upgrade_request("127.0.0.1", {{"Authorization", "bearer nothing"}, {"Sec-WebSocket-Protocol", rpc + "," + key_entry}}),
         admitted_as(Who::access_key, false, rpc)},
        {"bearer wins over the subprotocol token",
         upgrade_request("127.0.0.1", {{"Authorization", bearer("wrong")}, {"Sec-WebSocket-Protocol", rpc + "," + key_entry}}),
         refused_with(401)},
        {"https origin without port, host in other letter case",
         upgrade_request("203.0.113.5", {{"Origin", "https://Files.Example.com"}, {"Host", "files.example.COM"},
                                         {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"https origin against a host on port 8443",
         upgrade_request("203.0.113.5", {{"Origin", "https://files.example.com"}, {"Host", "files.example.com:8443"},
                                         {"Authorization", bearer(kAccessKey)}}),
         refused_with(403)},
        {"origin on port 8443 against a host without port",
         upgrade_request("203.0.113.5", {{"Origin", "https://files.example.com:8443"}, {"Host", "files.example.com"},
                                         {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"http origin on its default port",
         upgrade_request("203.0.113.5", {{"Origin", "http://files.example.com"}, {"Host", "files.example.com:80"},
                                         {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"origin ending in a slash", upgrade_request("203.0.113.5", {{"Origin", "https://a.example//"}, {"Host", "a.example"},
                                                                     {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"origin with a path", upgrade_request("203.0.113.5", {{"Origin", "https://a.example/app"}, {"Host", "a.example"},
                                                               {"Authorization", bearer(kAccessKey)}}),
         refused_with(403)},
        {"origin null", upgrade_request("127.0.0.1", {{"Origin", "null"}, {"Host", "localhost"},
                                                      {"Authorization", bearer(kAgentToken)}}),
         refused_with(403)},
        {"origin of another scheme", upgrade_request("203.0.113.5", {{"Origin", "ftp://a.example"}, {"Host", "a.example"},
                                                                     {"Authorization", bearer(kAccessKey)}}),
         refused_with(403)},
        {"forwarded host matches where Host does not",
         upgrade_request("203.0.113.5", {{"Origin", "https://public.example"}, {"Host", "10.0.0.2:7800"},
                                         {"X-Forwarded-Host", "public.example, proxy.internal"},
                                         {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"linked device from loopback never gets the local platform",
         upgrade_request("127.0.0.1", {{"Host", "localhost"}, {"Authorization", bearer(kLinkCredential)}}),
         admitted_as(Who::linked_device, false)},
        {"a subprotocol token is never tried as a control credential",
         upgrade_request("127.0.0.1", {{"Sec-WebSocket-Protocol", rpc + "," + token_entry(kLinkCredential)}}),
         refused_with(401)},
        {"non-loopback host name", upgrade_request("127.0.0.1", {{"Host", "example.com"}, {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"forwarded for a remote client", upgrade_request("127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-For", "198.51.100.4"},
                                                                        {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"loopback request that names no host", upgrade_request("127.0.0.1", {{"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, false)},
        {"trailing dot on localhost", upgrade_request("::1", {{"Host", "localhost.:7800"}, {"Authorization", bearer(kAccessKey)}}),
         admitted_as(Who::access_key, true)},
    };
    for (const auto& row : rows) check(row.name, row.request, true, row.expect);
}

TEST_F(AdmissionTest, ServerModeLocalPlatformSwitchCoversRemoteTokenHolders) {
    // With the switch on, the access key gets the local platform from a remote peer too, without
    // any Host header.
    server->local_platform_switch = true;
    check("access key from afar", upgrade_request("198.51.100.4", {{"Authorization", bearer(kAccessKey)}}), true,
          admitted_as(Who::access_key, true));
    // Loopback peer, localhost as host and the switch all speak for the local platform, yet a
    // linked device still does not get it.
    check("linked device", upgrade_request("127.0.0.1", {{"Host", "localhost"}, {"Authorization", bearer(kLinkCredential)}}),
          true, admitted_as(Who::linked_device, false));
}

// An unset key must not turn into a key that an empty credential equals: in a plain comparison ""
// matches "", and everybody would be let in.
TEST_F(AdmissionTest, AnEmptyAccessKeyMatchesNothing) {
    server->key.clear();
    check("empty bearer", upgrade_request("127.0.0.1", {{"Authorization", "Bearer "}}), true, refused_with(401));
    // An empty token is valid Base64 and decodes to an empty string, so this path has to refuse
    // the empty key separately from the bearer path.
    check("empty subprotocol token",
          upgrade_request("127.0.0.1", {{"Sec-WebSocket-Protocol", std::string(kRpcSubprotocol) + "," + token_entry("")}}),
          true, refused_with(401));
    // The agent token is independent of the access key. The expected local value is false because
    // the request names no host.
    check("agent token still works", upgrade_request("127.0.0.1", {{"Authorization", bearer(kAgentToken)}}), true,
          admitted_as(Who::agent_token, false));
}

// The window opens at the first failure and lasts 60 seconds. Nine failures at 0 s and one at 30 s
// make ten, so the right key gets 429 at 30 s and passes again at 60 s.
TEST_F(AdmissionTest, TenFailuresWithinAMinuteLockAnAddressOut) {
    const auto attempt = [&](std::string_view peer, std::string_view token,
                             std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
        HttpRequest request = upgrade_request(peer, {{"Authorization", bearer(token)}});
        for (const auto& [name, value] : extra) request.headers.add(name, value);
        auto outcome = admit(request, true);
        // An admitted request carries no status of its own, so 101, the status of a completed
        // WebSocket upgrade, stands for it in the comparisons.
        return outcome.ok() ? 101u : outcome.error();
    };
    for (int i = 0; i < 9; ++i) ASSERT_EQ(attempt("192.0.2.7", "guess"), 401u);
    clock.advance(30s);
    // The tenth failure is itself still answered with 401; the lock shows from the next request
    // on.
    EXPECT_EQ(attempt("192.0.2.7", "guess"), 401u);
    EXPECT_EQ(attempt("192.0.2.7", kAccessKey), 429u) << "locked even with the right key";
    // The address is locked at this moment, so getting 403 instead of 429 proves the order of the
    // two checks.
    EXPECT_EQ(attempt("192.0.2.7", kAccessKey, {{"Origin", "https://evil.example"}, {"Host", "a.example"}}), 403u)
        << "the origin check comes first";
    // A request without any presented token records nothing, and neither does another /64.
    EXPECT_EQ(attempt("192.0.2.8", kAccessKey), 101u);
    // Sixty seconds since the first failure, but only thirty since the tenth. A window that
    // restarted with each failure would still answer 429.
    clock.advance(30s);
    EXPECT_EQ(attempt("192.0.2.7", kAccessKey), 101u) << "the window started at the first failure";

    // Twelve wrong guesses exceed the limit of ten, and each must still get 401 rather than 429.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(attempt("127.0.0.1", "guess"), 401u);
    EXPECT_EQ(attempt("127.0.0.1", kAccessKey), 101u) << "loopback is never locked";
}

// The limiter groups IPv6 peers by their upper 64 bits, since one client can usually pick any
// address inside its /64.
TEST(AuthFailureLimiterTest, CountsIpv6PeersPerSlash64AndClearsOnSuccess) {
    AuthFailureLimiter limiter;
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The suffixes run from ::1 to ::10, ten different addresses with one failure each. The limit
    // is reached only if they share one count.
    for (int i = 0; i < 10; ++i) limiter.record_failure(IpAddress::parse("2001:db8:1:2::" + std::to_string(i + 1)).value(), now);
    // This address has recorded no failure itself; it is locked because its first four groups
    // equal those of the ten.
    EXPECT_TRUE(limiter.is_locked_out(IpAddress::parse("2001:db8:1:2:ffff::9").value(), now));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("2001:db8:1:3::1").value(), now));
    // A success from ::77, which never failed, clears the count of the whole /64.
    limiter.clear(IpAddress::parse("2001:db8:1:2::77").value());
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("2001:db8:1:2::1").value(), now));

    // ::1 is exempt, and so is loopback in its IPv4-mapped form, as a dual-stack listener sees it.
    for (int i = 0; i < 10; ++i) {
        // Ten failures per address are enough to lock any other peer, so the checks below prove
        // the exemption and not merely a low count.
        limiter.record_failure(IpAddress::parse("::1").value(), now);
        limiter.record_failure(IpAddress::parse("::ffff:127.0.0.1").value(), now);
        limiter.record_failure(IpAddress::parse("::ffff:127.0.0.2").value(), now);
    }
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("::1").value(), now));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("::ffff:127.0.0.1").value(), now));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("::ffff:127.0.0.2").value(), now));
    EXPECT_EQ(limiter.tracked(), 0u) << "loopback in any form is never tracked";
}

TEST(AuthFailureLimiterTest, AMappedIpv4PeerCountsAsItsIpv4Address) {
    AuthFailureLimiter limiter;
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    // Two IPv4 clients of a dual-stack listener share the mapped prefix's /64, but not a count.
    for (int i = 0; i < 10; ++i) limiter.record_failure(IpAddress::parse("::ffff:192.0.2.7").value(), now);
    // The mapped form is reduced to its IPv4 address before counting. Grouped by /64, all mapped
    // clients would fall into one bucket and ten failures of one would lock out the others.
    EXPECT_TRUE(limiter.is_locked_out(IpAddress::parse("::ffff:192.0.2.7").value(), now));
    EXPECT_TRUE(limiter.is_locked_out(IpAddress::v4(192, 0, 2, 7), now)) << "one client in either spelling";
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("::ffff:192.0.2.8").value(), now));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("::ffff:198.51.100.1").value(), now));
    // Clearing through the plain IPv4 spelling must also release the mapped one, as both lead to
    // the same entry.
    limiter.clear(IpAddress::v4(192, 0, 2, 7));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::parse("::ffff:192.0.2.7").value(), now));
    // Only the exact mapped prefix is unmapped: an IPv4-compatible or NAT64 address stays IPv6.
    for (int i = 0; i < 10; ++i) limiter.record_failure(IpAddress::parse("64:ff9b::c000:207").value(), now);
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::v4(192, 0, 2, 7), now));
}

// Once the table holds kMaxEntries addresses, failures of unknown ones go to a shared bucket. Its
// state is reported by the return value of record_failure() and not by is_locked_out(), so a
// caller can slow down wrong keys without refusing a right one.
TEST(AuthFailureLimiterTest, AFullTableCountsEveryFurtherAddressInOneSharedBucketThatThrottlesOnlyWrongKeys) {
    AuthFailureLimiter limiter;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    const auto address = [](std::uint32_t i) {
        return IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    };
    for (std::uint32_t i = 0; i < AuthFailureLimiter::kMaxEntries; ++i) limiter.record_failure(address(i), start);
    EXPECT_EQ(limiter.tracked(), AuthFailureLimiter::kMaxEntries);

    // Tracked addresses go on counting while the table is full.
    for (int i = 0; i < 9; ++i) limiter.record_failure(address(7), start + 1s);
    // One failure from the filling loop and nine more make ten for address(7), while address(8)
    // stands at one.
    EXPECT_TRUE(limiter.is_locked_out(address(7), start + 1s));
    EXPECT_FALSE(limiter.is_locked_out(address(8), start + 1s));

    // Ten fresh addresses, one refusal each, fill the shared bucket: a flood of addresses is one
    // client as far as wrong keys go. No address is locked out by it: the right key still passes.
    for (std::uint8_t i = 0; i < 10; ++i) {
        // The ten failures that fill the bucket all return false; the return value turns true with
        // the eleventh, below.
        EXPECT_FALSE(limiter.record_failure(IpAddress::v4(192, 0, 2, i), start + 2s)) << "refusal " << int(i);
    }
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::v4(198, 51, 100, 1), start + 2s)) << "the right key is never refused";
    EXPECT_TRUE(limiter.record_failure(IpAddress::v4(198, 51, 100, 1), start + 2s)) << "a further wrong key is throttled";
    // The bucket is full by now, but address(8) has an entry of its own with two failures, so it
    // is not throttled.
    EXPECT_FALSE(limiter.record_failure(address(8), start + 2s)) << "tracked addresses keep their own count";
    EXPECT_FALSE(limiter.is_locked_out(address(8), start + 2s));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::v4(127, 0, 0, 1), start + 2s));
    // None of the addresses counted in the shared bucket has taken a place in the table.
    EXPECT_EQ(limiter.tracked(), AuthFailureLimiter::kMaxEntries);

    // Once the old windows ended they are swept to make room, and the newcomer counts alone.
    const IpAddress newcomer = IpAddress::v4(203, 0, 113, 5);
    // At 62 s the entries opened at 0 s and the bucket opened at 2 s have both run their 60
    // seconds. Even the tenth failure returns false, although it locks the newcomer: the return
    // value does not report an address's own lock.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(limiter.record_failure(newcomer, start + 62s));
    EXPECT_TRUE(limiter.is_locked_out(newcomer, start + 62s));
    EXPECT_FALSE(limiter.is_locked_out(IpAddress::v4(198, 51, 100, 1), start + 62s));
    // The sweep drops the expired entries together, including the locked address(7), and leaves
    // the newcomer's.
    EXPECT_EQ(limiter.tracked(), 1u);
}

// The checks run in a fixed order: method, Connection, Upgrade, key, version. After the first row,
// each refused row satisfies the earlier checks and fails at a later one, so the body text shows
// which check answered. HEAD lacks all the headers too and still gets 405, because the method is
// looked at first.
TEST(UpgradePrerequisitesTest, RefusalsInOrderWithTheirTexts) {
    struct Row {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        // Zero means that no refusal is expected; body is then not compared.
        unsigned status;
        std::string body;
    } rows[] = {
        {"HEAD", "HEAD", {}, 405, "Request method must be `GET`"},
        {"no upgrade headers", "GET", {}, 400, "Connection header did not include 'upgrade'"},
        {"upgrade among connection items", "GET", {{"Connection", "keep-alive, Upgrade"}}, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"upgrade to another protocol", "GET", {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key", "GET", {{"Connection", "upgrade"}, {"Upgrade", "WebSocket"}}, 400, "`Sec-WebSocket-Key` header missing"},
        {"old version", "GET",
         {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "8"}},
         400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"complete", "GET",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"}},
         0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request;
        // Only the method and the headers are set, as the prerequisites depend on nothing else in
        // the request.
        request.method = row.method;
        for (const auto& [name, value] : row.headers) request.headers.add(name, value);
        auto refused = check_upgrade_prerequisites(request);
        if (row.status == 0) {
            EXPECT_FALSE(refused.has_value());
            // The accepted row leaves the loop body here, since there is no refusal to look into.
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, row.status);
        EXPECT_EQ(refused->body, row.body);
    }
}

// Each text goes through two readers with different grammars. The host reader takes an optional
// user part, port, trailing dot and brackets around IPv6; the address reader takes a bare address
// and nothing more. Thus [::1]:7800 is a loopback host but no address text, and ::1 is the
// reverse. Short or zero-padded forms such as 127.1 and 0127.0.0.1 fail in both.
TEST(AdmissionTextTest, LoopbackHostAndAddressTexts) {
    struct Row {
        std::string_view text;
        bool loopback_host;
        bool loopback_ip;
    } rows[] = {
        {"localhost", true, false},        {"LocalHost:8080", true, false}, {"localhost.", true, false},
        {"user@localhost:1", true, false}, {"127.0.0.1", true, true},       {"127.8.9.10:80", true, false},
        {"[::1]:7800", true, false},       {"::1", false, true},            {"[::ffff:127.0.0.1]", true, false},
        {"::ffff:127.0.0.1", false, true}, {"128.0.0.1", false, false},     {"localhost.example", false, false},
        {"local host", false, false},      {"", false, false},              {"[::1", false, false},
        {"127.1", false, false},           {"localhost:80x", false, false}, {"0127.0.0.1", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_loopback_host(row.text), row.loopback_host);
        EXPECT_EQ(is_loopback_ip_text(row.text), row.loopback_ip);
    }
}

TEST(AdmissionTextTest, Base64UrlIsStrict) {
    EXPECT_EQ(decode_base64url("YWdlbnQ"), "agent");
    // The characters - and _ stand for 62 and 63, and 8 for 60. Their 18 bits give the bytes fb
    // and ff, with two zero bits left over.
    EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff", 2));
    // Empty input succeeds with an empty string, which differs from the empty optional that a
    // failure returns.
    EXPECT_EQ(decode_base64url(""), "");
    EXPECT_FALSE(decode_base64url("YWdlbnQ="));   // padding
    // The last character carries two spare bits. Q is 16 and leaves them zero; R is 17 and sets
    // one, so accepting it would give the same bytes a second spelling.
    EXPECT_FALSE(decode_base64url("YWdlbnR"));    // non-zero trailing bits
    EXPECT_FALSE(decode_base64url("YWdl+nQ"));    // standard alphabet
    // One character holds six bits, too few for a byte.
    EXPECT_FALSE(decode_base64url("Y"));          // impossible length
}

TEST(AdmissionTextTest, ConstantTimeComparisonAndBearerRules) {
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    // An equal beginning is not enough: strings of different length are unequal.
    EXPECT_FALSE(constant_time_equals("abc", "abcd"));
    const std::string tab = "Bearer a\tb";
    // A tab inside the credential is kept, unlike the byte 01 in the tray-mode rows, which leads
    // to a refusal.
    EXPECT_EQ(bearer_credential(&tab), std::optional<std::string_view>("a\tb"));
    // The word alone, without the space after it, does not count as a bearer header.
    const std::string short_value = "Bearer";
    EXPECT_FALSE(bearer_credential(&short_value));
    const std::string high = "Bearer caf\xc3\xa9";
    // Bytes outside ASCII, here the UTF-8 form of an accented letter, make the whole value
    // unusable.
    EXPECT_FALSE(bearer_credential(&high));
    // A null pointer stands for a request without an Authorization header.
    EXPECT_FALSE(bearer_credential(nullptr));
}

// Address literals pass whatever the address, because a page opened under a foreign name that
// resolves to this machine still sends that name as its Host. Names pass only if they are
// localhost, the machine name with or without .local, or a configured entry.
TEST(HostAllowListTest, OnlyNamesNoOutsidePageControlsPass) {
    // Entries are trimmed, compared without regard to case and freed of a trailing dot, so
    // "NAS.lan." admits nas.lan. The empty entry must add nothing, or the empty Host row would
    // pass.
    const HostAllowList hosts("Box", {" files.example ", "", "NAS.lan."});
    // Names are compared whole, so box.evil.example does not pass for box. A user part is refused
    // here, although is_loopback_host() accepts one, and a comma-separated list is refused even
    // when its first item is allowed.
    struct Row {
        std::string_view host;
        bool allowed;
    } rows[] = {
        {"127.0.0.1", true},          {"192.0.2.7:17800", true},     {"[::1]:17800", true},
        {"[2001:db8::1]", true},      {"localhost", true},           {"LocalHost.:80", true},
        {"box", true},                {"BOX.local:17800", true},     {"files.example", true},
        {"nas.lan", true},            {"nas.lan.", true},            {"evil.example", false},
        {"box.evil.example", false},  {"localhost.evil.example", false}, {"127.0.0.1.nip.io", false},
        {"[v1.x]", false},            {"[::1", false},               {"::1", false},
        {"", false},                  {":17800", false},             {"user@localhost", false},
        {"localhost:80x", false},     {"local\x01host", false},       {"files.example,evil.example", false},
    };
    for (const auto& row : rows) EXPECT_EQ(hosts.allows(row.host), row.allowed) << row.host;

    // A machine whose name already ends in .local is answered without it too; an unknown name adds nothing.
    EXPECT_TRUE(HostAllowList("studio.local", {}).allows("studio"));
    // Appending .local to an empty machine name would yield exactly this text.
    EXPECT_FALSE(HostAllowList("", {}).allows(".local"));
    EXPECT_FALSE(HostAllowList("", {}).allows("box"));
}

// Stricter than the origin check in server mode: X-Forwarded-Host is left out, so the row that
// only it could satisfy is refused. A request without an Origin passes, while an Origin without a
// Host to compare with does not.
TEST(OriginNamesHostTest, TheOriginMustNameTheHostHeaderItself) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool allowed;
    } rows[] = {
        {"no origin", {{"Host", "box:17800"}}, true},
        {"same host and port", {{"Host", "box:17800"}, {"Origin", "http://BOX:17800"}}, true},
        {"another port", {{"Host", "box:17800"}, {"Origin", "http://box:8080"}}, false},
        {"another host", {{"Host", "box:17800"}, {"Origin", "http://evil.example:17800"}}, false},
        {"only a forwarded host matches", {{"Host", "10.0.0.2:17800"}, {"X-Forwarded-Host", "box"}, {"Origin", "https://box"}},
         false},
        {"origin null", {{"Host", "box:17800"}, {"Origin", "null"}}, false},
        {"no host", {{"Origin", "http://box:17800"}}, false},
    };
    for (const auto& row : rows) {
        // The function sees the headers alone, so its answer cannot depend on the peer address.
        HeaderList headers;
        for (const auto& [name, value] : row.headers) headers.add(name, value);
        EXPECT_EQ(origin_names_host(headers), row.allowed) << row.name;
    }
}

// A request is local if the peer is loopback, at least one header names a host, and every host,
// origin and forwarded client given is loopback as well. One bad item spoils the result, so
// localhost, example.com in X-Forwarded-Host gives false.
TEST(RequestIsLocalTest, EveryHeaderMustNameThisMachine) {
    struct Row {
        const char* name;
        std::string_view peer;
        std::vector<std::pair<std::string, std::string>> headers;
        bool local;
    } rows[] = {
        {"loopback peer naming localhost", "127.0.0.1", {{"Host", "localhost"}}, true},
        {"mapped loopback peer", "::ffff:127.0.0.2", {{"Host", "127.0.0.1:7800"}}, true},
        {"remote peer", "192.0.2.1", {{"Host", "localhost"}}, false},
        {"nothing names a host", "127.0.0.1", {}, false},
        {"origin null", "127.0.0.1", {{"Host", "localhost"}, {"Origin", "null"}}, false},
        {"loopback origin", "127.0.0.1", {{"Host", "localhost"}, {"Origin", "http://localhost:7800/"}}, true},
        {"forwarded for loopback list", "127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-For", "127.0.0.1, ::1"}}, true},
        {"forwarded for with an empty item", "127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-For", "127.0.0.1,"}}, false},
        {"real ip remote", "127.0.0.1", {{"Host", "localhost"}, {"X-Real-IP", "10.1.1.1"}}, false},
        {"forwarded element names the host", "127.0.0.1", {{"Forwarded", "for=127.0.0.1;host=localhost"}}, true},
        {"forwarded for a bracketed v6 with port", "127.0.0.1", {{"Forwarded", "for=\"[::1]:4711\";host=\"localhost:80\""}}, true},
        {"forwarded bracket without close", "127.0.0.1", {{"Host", "localhost"}, {"Forwarded", "for=\"[::1\""}}, false},
        {"forwarded for remote", "127.0.0.1", {{"Host", "localhost"}, {"Forwarded", "For=198.51.100.1"}}, false},
        {"forwarded host remote", "127.0.0.1", {{"Host", "localhost"}, {"Forwarded", "proto=https;host=example.com"}}, false},
        {"forwarded host alone counts", "127.0.0.1", {{"X-Forwarded-Host", "localhost"}}, true},
        {"one of two hosts remote", "127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-Host", "localhost, example.com"}}, false},
        {"unusable header text", "127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-For", "127.0.0.1\x7f"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request;
        // The peer is loopback in all rows but one. That row names localhost and still fails, so
        // headers cannot make up for a remote peer.
        request.peer = gateway::testing::address_of(row.peer);
        for (const auto& [name, value] : row.headers) request.headers.add(name, value);
        EXPECT_EQ(request_is_local(request), row.local);
    }
}

}  // namespace
}  // namespace quorvale::agent::listener
