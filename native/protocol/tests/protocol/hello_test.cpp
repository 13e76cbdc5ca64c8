/*
 * Checks which hello requests are accepted and how the client's and the service's hello records
 * are read from and written to JSON. The helpers build a request around a params text, so that a
 * row of the acceptance table changes one thing in an otherwise good hello.
 * ClientHello::deserialize takes the whole request and judges its envelope as well, while
 * from_json and from_value read the params alone. Refusals are compared by code and field, reading
 * errors by their exact text, and written records by their exact member order.
 */
#include "protocol/hello.hpp"

#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// A null pointer leaves params unset, which is a different input from the JSON text null. Any
// other text is parsed and dereferenced without a check, so it has to be valid JSON.
RpcRequest hello_request(const char* params) {
    RpcRequest request;
    request.id = std::int64_t{1};
    request.method = "system.hello";
    if (params != nullptr) request.params = *json_text::parse_value(params);
    return request;
}

// The three arguments are pasted in as raw JSON, so a case can pass 17.0, -1 or a quoted "17" as a
// version and an object as the role. A plain role must therefore bring its own quotes. The
// capabilities member is left out, so the accepted cases also depend on its default.
std::string hello_params(const char* min, const char* max, const char* role = R"("agent")") {
    return std::string(R"({"clientName":"ui","clientVersion":"1","minProtocolVersion":)") + min +
           R"(,"maxProtocolVersion":)" + max + R"(,"requestedRole":)" + role + "}";
}

// The protocol version spoken here is 17, so a range is accepted when 17 lies between its two
// ends, both included: 1..17 and 17..40 pass, 18..20 and 1..16 do not. A hello that reads well but
// does not fit gives protocol_incompatible; one that cannot be read gives invalid_argument.
TEST(ClientHello, AcceptanceCheck) {
    struct Case {
        std::string name;
        RpcRequest request;
        std::optional<RpcErrorCode> code;  // nothing = accepted
        // Filled for invalid_argument, where one member can be blamed; an incompatible version or
        // role leaves it empty.
        std::optional<std::string> field;
    };
    // The inverted range 18..16 counts as incompatible, not as malformed, and 0..4294967295 shows
    // that both ends of the unsigned 32-bit range can be read. The daemon role is a valid name
    // that is refused for a client, hence the incompatible code, while a role map with a value or
    // a second key is a reading error.
    std::vector<Case> cases = {
        {"17..17", hello_request(hello_params("17", "17").c_str()), {}, {}},
        {"1..17", hello_request(hello_params("1", "17").c_str()), {}, {}},
        {"17..40", hello_request(hello_params("17", "40").c_str()), {}, {}},
        {"0..max", hello_request(hello_params("0", "4294967295").c_str()), {}, {}},
        {"role as a single-key map", hello_request(hello_params("17", "17", R"({"agent":null})").c_str()), {}, {}},
        {"18..20", hello_request(hello_params("18", "20").c_str()), RpcErrorCode::protocol_incompatible, {}},
        {"1..16", hello_request(hello_params("1", "16").c_str()), RpcErrorCode::protocol_incompatible, {}},
        {"18..16", hello_request(hello_params("18", "16").c_str()), RpcErrorCode::protocol_incompatible, {}},
        {"daemon role", hello_request(hello_params("17", "17", R"("daemon")").c_str()),
         RpcErrorCode::protocol_incompatible, {}},
        {"version as a fraction", hello_request(hello_params("17.0", "17").c_str()), RpcErrorCode::invalid_argument,
         "params"},
        {"version as a string", hello_request(hello_params(R"("17")", "17").c_str()), RpcErrorCode::invalid_argument,
         "params"},
        {"negative version", hello_request(hello_params("-1", "17").c_str()), RpcErrorCode::invalid_argument, "params"},
        {"role map with a value", hello_request(hello_params("17", "17", R"({"agent":1})").c_str()),
         RpcErrorCode::invalid_argument, "params"},
        {"role map with two keys", hello_request(hello_params("17", "17", R"({"agent":null,"daemon":null})").c_str()),
         RpcErrorCode::invalid_argument, "params"},
        {"no params", hello_request(nullptr), RpcErrorCode::invalid_argument, "params"},
    };
    // This case and the next keep good params and spoil the envelope, so the error has to name the
    // envelope member instead of "params".
    Case version{"version 1.0", hello_request(hello_params("17", "17").c_str()), RpcErrorCode::invalid_argument, "jsonrpc"};
    version.request.jsonrpc = "1.0";
    cases.push_back(version);
    Case method{"other method", hello_request(hello_params("17", "17").c_str()), RpcErrorCode::invalid_argument, "method"};
    // One capital letter is enough to make it another method, as method names are compared with
    // case.
    method.request.method = "system.Hello";
    cases.push_back(method);
    // A request read with "params":null holds no params.
    auto null_params = RpcRequest::from_json(R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":null})");
    // Stops the test before a failed result is dereferenced on the next line.
    ASSERT_TRUE(null_params.ok());
    cases.push_back({"null params", *null_params, RpcErrorCode::invalid_argument, "params"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hello = ClientHello::deserialize(c.request);
        // Accepted rows leave the loop body here, because the checks below read hello.error(),
        // which a successful result does not have.
        if (!c.code) {
            ASSERT_TRUE(hello.ok()) << hello.error().debug_text();
            // Holds for both spellings of the role, the plain string and the single-key map.
            EXPECT_EQ(hello->requested_role, PeerRole::agent);
            continue;
        }
        ASSERT_FALSE(hello.ok());
        EXPECT_EQ(hello.error().code, *c.code);
        // A refusal looks the same in these members whatever its cause: the same hello would fail
        // again, and no revision or reason comes with it.
        EXPECT_FALSE(hello.error().retryable);
        EXPECT_EQ(hello.error().field, c.field);
        EXPECT_FALSE(hello.error().revision.has_value());
        EXPECT_FALSE(hello.error().reason.has_value());
    }
}

// capabilities is the last of six members and the one that may be missing, so an array of five is
// enough and an array of four is not.
TEST(ClientHello, CapabilitiesDefaultToEmpty) {
    auto object = ClientHello::from_json(hello_params("17", "17"));
    ASSERT_TRUE(object.ok());
    EXPECT_TRUE(object->capabilities.empty());
    auto five = ClientHello::from_json(R"(["ui","1",17,17,"agent"])");
    ASSERT_TRUE(five.ok());
    EXPECT_TRUE(five->capabilities.empty());
    // The message counts the elements that were found, 4, against the full 6, although 5 would
    // have been accepted.
    auto four = ClientHello::from_value(*json_text::parse_value(R"(["ui","1",17,17])"));
    ASSERT_FALSE(four.ok());
    EXPECT_EQ(four.error().display(), "invalid length 4, expected struct ClientHello with 6 elements");
}

// Writing does not apply the acceptance rules: the daemon role is written although a request with
// it is refused. An empty capabilities list is written as [] and not left out, even though a
// reader would accept its absence.
TEST(ClientHello, WritesAllMembersInOrder) {
    ClientHello hello{"quorvale-agent", "0.6.3", kProtocolVersion, kProtocolVersion, PeerRole::daemon, {}};
    std::string out;
    hello.write_json(out);
    EXPECT_EQ(out,
              R"({"clientName":"quorvale-agent","clientVersion":"0.6.3","minProtocolVersion":17,)"
              R"("maxProtocolVersion":17,"requestedRole":"daemon","capabilities":[]})");
}

TEST(ServiceHello, ReadsAndWrites) {
    // Unlike in ClientHello, capabilities is required here, so leaving it out is an error and not
    // an empty list.
    auto missing = ServiceHello::deserialize(*json_text::parse_value(
        R"({"role":"daemon","serviceName":"d","serviceVersion":"1","protocolVersion":17,"instanceId":"i"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "missing field `capabilities`");

    // An unknown member such as build is skipped, and the capabilities keep the order in which
    // they came: b before a, not sorted.
    auto extra = ServiceHello::deserialize(*json_text::parse_value(
        R"({"role":"daemon","serviceName":"d","serviceVersion":"1","protocolVersion":17,"instanceId":"i",)"
        R"("capabilities":["b","a"],"build":{"x":1}})"));
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(extra->role, PeerRole::daemon);
    EXPECT_EQ(extra->capabilities, (std::vector<std::string>{"b", "a"}));

    // A well-formed string that is not a role name fails the whole record, and the message lists
    // the names that are allowed.
    auto role = ServiceHello::deserialize(*json_text::parse_value(
        R"({"role":"desktop","serviceName":"d","serviceVersion":"1","protocolVersion":17,"instanceId":"i","capabilities":[]})"));
    ASSERT_FALSE(role.ok());
    EXPECT_EQ(role.error().display(), "unknown variant `desktop`, expected `daemon` or `agent`");

    // A value of the wrong kind is refused before any member is looked for, so the message names
    // the struct and not a missing field.
    auto wrong = ServiceHello::deserialize(json::value(5));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().display(), "invalid type: integer `5`, expected struct ServiceHello");

    ServiceHello hello{PeerRole::agent, "quorvale-agent", "0.6.3", kProtocolVersion, "4f1c", {"agent.openTaskFiles"}};
    std::string out;
    hello.write_json(out);
    EXPECT_EQ(out,
              R"({"role":"agent","serviceName":"quorvale-agent","serviceVersion":"0.6.3","protocolVersion":17,)"
              R"("instanceId":"4f1c","capabilities":["agent.openTaskFiles"]})");
}

}  // namespace
}  // namespace quorvale::protocol
