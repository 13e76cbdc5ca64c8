// session_test.cpp: one daemon link's protocol: the challenge-response, the hello, the gate in
// front of every other method, and the JSON-RPC errors, without a socket.
#include "vezazazoz/session.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/digest.hpp"
#include "protocol/hello.hpp"
#include "protocol/snapshot.hpp"
#include "test_daemon.hpp"

namespace quorvale::vezazazoz {
namespace {

using protocol::daemon_auth::ProofPurpose;
using protocol::daemon_auth::proof_digest;

constexpr std::string_view kToken = "0123456789abcdef-the-token";
// 64 hexadecimal digits, inside the 32 to 128 that the challenge accepts.
constexpr std::string_view kClientNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Drives a Session directly, handing it frames as text and reading its replies. The scenario is a
// default one, so what the tests see is the ordinary protocol.
class SessionTest : public ::testing::Test {
protected:
    SessionTest()
        : engine_(clock_, scenario_, EngineOptions{.data_dir = "/tmp", .save_dir = "/downloads"}),
          session_(engine_, scenario_, std::string(kToken)) {}

    // Sends one request; the reply and its frame parsed.
    json::object call(std::string_view method, std::optional<json::value> params = std::nullopt) {
        // Ids count up from 1 within a test, so a test can tell which request an answer belongs
        // to.
        json::object request{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}};
        // Without params the member is left out altogether, which is not the same frame as one
        // with "params" set to null.
        if (params) request["params"] = std::move(*params);
        // The whole reply is kept because it holds more than the frame: tests read the close code
        // and the shutdown and event flags from last_ after a call.
        last_ = session_.handle(json::serialize(request));
        // A reply without a frame gives an empty object, on which a test's at() then throws.
        if (!last_.frame) return {};
        return json::parse(last_.frame_text()).as_object();
    }

    // The challenge; the server nonce, after checking the daemon's proof.
    std::string challenge() {
        auto response = call("system.auth.challenge", json::object{{"clientNonce", kClientNonce}});
        const auto& result = response.at("result");
        std::string server_nonce(result.at("serverNonce").as_string());
        // The daemon's proof covers both nonces and is made with the shared token. Its purpose
        // differs from the one in prove(), so one side's proof cannot serve as the other's.
        EXPECT_EQ(result.at("serverProof"), json::value(*proof_digest(ProofPurpose::daemon_proof, kToken, kClientNonce, server_nonce)));
        return server_nonce;
    }

    // Must follow challenge(), whose server nonce it needs; the client nonce is the same constant
    // in both. Another token can be passed to make a proof that is well formed but wrong.
    json::object prove(std::string_view server_nonce, std::string_view token = kToken) {
        return call("system.auth.prove",
                    json::object{{"clientProof", *proof_digest(ProofPurpose::agent_proof, token, kClientNonce, server_nonce)}});
    }

    void authenticate() {
        auto proven = prove(challenge());
        // ASSERT in a helper leaves only the helper, not the test that called it, so a test goes
        // on after a failed authentication and reports further failures.
        ASSERT_TRUE(proven.contains("result")) << json::serialize(proven);
        ASSERT_TRUE(session_.authenticated());
    }

    // The declaration order is needed: the engine takes the clock and the scenario, and the
    // session takes the engine, so each must be built before its user.
    async::ManualClock clock_;
    Scenario scenario_;
    Engine engine_;
    Session session_;
    SessionReply last_;
    std::int64_t next_id_ = 1;
};

TEST_F(SessionTest, TheDaemonProvesFirstAndThenAcceptsTheAgentsProof) {
    const auto server_nonce = challenge();
    EXPECT_EQ(server_nonce.size(), 64u);
    // Answering the challenge proves only the daemon; the link stays closed to other methods until
    // the agent's proof arrives.
    EXPECT_FALSE(session_.authenticated());
    auto proven = prove(server_nonce);
    // The challenge was request 1 and the proof is request 2, and the answer repeats that id.
    EXPECT_EQ(proven.at("id"), 2);
    EXPECT_EQ(proven.at("result"), json::object());
    EXPECT_TRUE(session_.authenticated());
    EXPECT_FALSE(last_.close_code.has_value());
}

TEST_F(SessionTest, AWrongProofIsRefusedAndTheLinkClosed) {
    auto refused = prove(challenge(), "another-token");
    EXPECT_EQ(testing::error_code_of(refused), "unauthorized");
    EXPECT_EQ(refused.at("error").at("code"), protocol::kDomainErrorCode);
    // The refusal comes as an error frame and a close code in one reply, so the agent is told why
    // before the link ends.
    EXPECT_EQ(last_.close_code, Session::kPolicyViolation);
    EXPECT_FALSE(session_.authenticated());
    // The failed proof leaves the session locked: if another frame is handled anyway, it meets the
    // same gate.
    EXPECT_EQ(testing::error_code_of(call("system.snapshot")), "unauthorized");
}

TEST_F(SessionTest, NothingButAuthenticationIsServedBeforeIt) {
    // The list includes a method that does not exist. It too gets "unauthorized" and not "Method
    // not found", so the gate comes before the lookup and reveals nothing about which methods
    // there are.
    for (const char* method : {"system.hello", "system.snapshot", "system.taskPage", "system.shutdown",
                               "daemon.task.list", "no.such.method"}) {
        SCOPED_TRACE(method);
        auto response = call(method);
        EXPECT_EQ(testing::error_code_of(response), "unauthorized");
        // An early system.shutdown must not set the flag either, or an unauthenticated peer could
        // stop the daemon.
        EXPECT_FALSE(last_.shutdown);
    }
}

TEST_F(SessionTest, TheChallengeRunsOncePerLinkInOrder) {
    // A proof before any challenge is a matter of order, so the answer is "conflict" whatever the
    // proof says.
    EXPECT_EQ(testing::error_code_of(call("system.auth.prove", json::object{{"clientProof", "00"}})), "conflict");
    authenticate();
    EXPECT_EQ(testing::error_code_of(call("system.auth.challenge", json::object{{"clientNonce", kClientNonce}})),
              "conflict");
    // The exchange is over, so a second proof is refused as out of order and not as wrong. Neither
    // late request takes the authentication away, as the last check shows.
    EXPECT_EQ(testing::error_code_of(prove(std::string(64, '0'))), "conflict");
    EXPECT_TRUE(session_.authenticated());
}

TEST_F(SessionTest, AClientNonceMustBe32To128HexadecimalDigits) {
    struct Row {
        const char* name;
        std::optional<json::value> params;
        const char* field;
    };
    // 31 and 129 are one digit outside the range. The "not hex" row has 31 letters and a "g", 32
    // characters in all, so its length is allowed and only the "g" can be the reason.
    const Row rows[] = {
        {"no params", std::nullopt, "clientNonce"},
        {"31 digits", json::object{{"clientNonce", std::string(31, 'a')}}, "clientNonce"},
        {"129 digits", json::object{{"clientNonce", std::string(129, 'a')}}, "clientNonce"},
        {"not hex", json::object{{"clientNonce", std::string(31, 'a') + "g"}}, "clientNonce"},
        {"a number", json::object{{"clientNonce", 5}}, "clientNonce"},
    };
    // All rows use the same session, so a refused nonce does not use up the link's one challenge:
    // the valid one after the loop still succeeds.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = call("system.auth.challenge", row.params);
        EXPECT_EQ(testing::error_code_of(response), "invalidArgument");
        EXPECT_EQ(response.at("error").at("data").at("field"), row.field);
    }
    // Both ends of the range, in either letter case, are accepted.
    EXPECT_TRUE(call("system.auth.challenge", json::object{{"clientNonce", std::string(128, 'F')}}).contains("result"));
}

TEST_F(SessionTest, TheHelloNamesTheDaemonAndStartsTheEvents) {
    authenticate();
    auto hello = call("system.hello", testing::agent_hello());
    // Reading the answer with the protocol's own type checks that an agent could read it, beyond
    // the few members compared below.
    auto read = protocol::ServiceHello::deserialize(hello.at("result"));
    ASSERT_TRUE(read.ok()) << json::serialize(hello);
    EXPECT_EQ(read->role, protocol::PeerRole::daemon);
    EXPECT_EQ(read->protocol_version, 17u);
    EXPECT_EQ(read->service_name, "vezazazoz");
    EXPECT_EQ(read->instance_id.size(), 36u);
    // The session only raises the flag; whoever called handle() acts on it. The drop flag stays
    // down because the scenario sets no dropLink.
    EXPECT_TRUE(last_.start_events);
    EXPECT_FALSE(last_.arm_drop);
}

TEST_F(SessionTest, AHelloOutsideTheDaemonsProtocolIsRefused) {
    authenticate();
    struct Row {
        const char* name;
        json::value params;
        const char* code;
    };
    // Each altered hello starts from a valid one and changes a single member, so nothing else can
    // cause the refusal.
    json::value agent_role = testing::agent_hello();
    agent_role.as_object()["requestedRole"] = "agent";
    json::value version_as_text = testing::agent_hello();
    version_as_text.as_object()["minProtocolVersion"] = "17";
    // The daemon speaks version 17. The range 18 to 20 starts above it and 1 to 16 ends below it,
    // so neither contains it. A version written as text cannot be read at all and is an invalid
    // argument, not an incompatibility.
    const Row rows[] = {
        {"versions 18 to 20", testing::agent_hello(18, 20), "protocolIncompatible"},
        {"versions 1 to 16", testing::agent_hello(1, 16), "protocolIncompatible"},
        {"asks for the agent", agent_role, "protocolIncompatible"},
        {"unreadable", version_as_text, "invalidArgument"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = call("system.hello", row.params);
        EXPECT_EQ(testing::error_code_of(response), row.code);
        EXPECT_FALSE(last_.start_events);
    }
    // 1 to 40 contains 17, so it is accepted, and on the same session: refused hellos do not stop
    // a later one.
    EXPECT_TRUE(call("system.hello", testing::agent_hello(1, 40)).contains("result"));
}

TEST_F(SessionTest, SnapshotPagesAndShutdownAreServedOnceAuthenticated) {
    authenticate();
    auto snapshot = protocol::Snapshot::deserialize(call("system.snapshot").at("result"));
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot->body.role(), protocol::PeerRole::daemon);
    EXPECT_EQ(snapshot->epoch, engine_.epoch());

    auto page = protocol::TablePage::deserialize(call("system.taskPage", json::object{{"section", "queue"}}).at("result"));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->section, protocol::TableSection::queue);

    auto bad_page = call("system.taskPage", json::object{{"section", "groups"}});
    EXPECT_EQ(testing::error_code_of(bad_page), "invalidArgument");
    // The params are read as a whole, so the error names "params" and not "section".
    EXPECT_EQ(bad_page.at("error").at("data").at("field"), "params");

    auto shutdown = call("system.shutdown");
    EXPECT_EQ(shutdown.at("result"), json::object());
    // The request is answered first and the flag set beside the answer, which leaves it to the
    // caller to send the reply before stopping.
    EXPECT_TRUE(last_.shutdown);
}

TEST_F(SessionTest, MalformedFramesGetTheStandardErrors) {
    struct Row {
        const char* frame;
        std::int64_t code;
        json::value id;
    };
    // The id is repeated wherever one could be read, as with "a" and 4; otherwise it is null, as
    // JSON-RPC asks. A frame with an unknown extra member is refused as well.
    const Row rows[] = {
        {"not json", protocol::kParseErrorCode, nullptr},
        {R"({"jsonrpc":"2.0","method":"system.snapshot"})", protocol::kInvalidRequestCode, nullptr},
        {R"({"jsonrpc":"1.0","id":"a","method":"system.snapshot"})", protocol::kInvalidRequestCode, "a"},
        {R"({"jsonrpc":"2.0","id":4,"method":"system.snapshot","extra":1})", protocol::kInvalidRequestCode, 4},
        {R"([1,2])", protocol::kInvalidRequestCode, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.frame);
        // The session has not been authenticated, yet these are not "unauthorized": the form of a
        // frame is judged before the gate.
        auto reply = session_.handle(row.frame);
        ASSERT_TRUE(reply.frame.has_value());
        auto response = json::parse(*reply.frame).as_object();
        EXPECT_EQ(response.at("error").at("code"), row.code);
        // "data" holds the named code of the daemon's own errors, so the standard errors come
        // without it.
        EXPECT_FALSE(response.at("error").as_object().contains("data"));
        EXPECT_EQ(response.at("id"), row.id);
    }
}

TEST_F(SessionTest, DaemonMethodsAnswerThroughTheirTable) {
    authenticate();
    auto unknown = call("daemon.no.such.method");
    // Once authenticated, an unknown method gets the standard error. The whole object is compared,
    // so it has no "data" member either.
    EXPECT_EQ(unknown.at("error"), (json::object{{"code", protocol::kMethodNotFoundCode}, {"message", "Method not found"}}));

    // The hints differ from what the url suggests: it ends in "a.bin", yet the task is called
    // "hinted.bin", and the hinted 4096 bytes become its total.
    auto created = call("daemon.task.create", json::object{{"request", json::object{{"url", "https://example.com/a.bin"}}},
                                                           {"unattended", false},
                                                           {"nameHint", "hinted.bin"},
                                                           {"hintFileSize", 4096}});
    const std::string id(created.at("result").at("taskId").as_string());
    auto task = call("daemon.task.get", json::object{{"taskId", id}});
    EXPECT_EQ(task.at("result").at("fileName"), "hinted.bin");
    EXPECT_EQ(task.at("result").at("totalBytes"), 4096);

    struct Row {
        const char* method;
        json::value params;
        const char* field;
    };
    // Each row breaks one thing, and "field" must give the innermost name: an empty url inside
    // "request" is reported as "url". When the params are not an object, as in the row with an
    // array, the field is "params".
    const Row rows[] = {
        {"daemon.task.create", json::object{{"unattended", false}}, "request"},
        {"daemon.task.create", json::object{{"request", json::object{{"url", ""}}}}, "url"},
        {"daemon.task.create", json::object{{"request", json::object{{"url", "u"}, {"startPaused", "yes"}}}}, "startPaused"},
        {"daemon.task.get", json::object{}, "taskId"},
        {"daemon.task.pause", json::array{}, "params"},
        {"daemon.config.patch", json::object{{"expectedRevision", -1}, {"values", json::object()}}, "expectedRevision"},
        {"daemon.config.patch", json::object{{"expectedRevision", 1}, {"values", json::object{{"a", 1}}}}, "values"},
        {"daemon.siteAuth.save", json::object{{"site", "s"}, {"user", "u"}}, "pass"},
        {"daemon.egress.plan", json::object{{"verifiedPayload", true}}, "url"},
        {"daemon.diagnostics.probe", json::object{{"extraDirs", json::array{json::object{{"role", "music"}, {"path", "/"}}}}}, "role"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + json::serialize(row.params));
        auto response = call(row.method, row.params);
        EXPECT_EQ(testing::error_code_of(response), "invalidArgument");
        EXPECT_EQ(response.at("error").at("data").at("field"), row.field);
    }
}

TEST_F(SessionTest, TheProbeLooksAtTheDirectoriesAskedFor) {
    authenticate();
    auto probe = call("daemon.diagnostics.probe",
                      json::object{{"extraDirs", json::array{json::object{{"role", "category"}, {"label", "Music"}, {"path", "/no/such/dir"}}}}});
    const auto& storage = probe.at("result").at("storage").as_array();
    // Two entries are there unasked, beginning with the engine's data directory, and the requested
    // one follows them at index 2.
    ASSERT_EQ(storage.size(), 3u);
    EXPECT_EQ(storage[0].at("role"), "dataDir");
    EXPECT_EQ(storage[0].at("exists"), true);
    EXPECT_EQ(storage[2].at("label"), "Music");
    // A directory that is not there is a finding and not an error: the call succeeds and the entry
    // says "missing".
    EXPECT_EQ(storage[2].at("exists"), false);
    EXPECT_EQ(storage[2].at("failure"), "missing");
    EXPECT_EQ(probe.at("result").at("components"), json::array());

    auto plan = call("daemon.egress.plan", json::object{{"url", "https://updates.example/x"}, {"verifiedPayload", true}});
    // The scenario holds no egress plan, so the answer is the url alone, with neither a proxy nor
    // a plugin.
    EXPECT_EQ(plan.at("result"), (json::object{{"url", "https://updates.example/x"}}));
}

}  // namespace
}  // namespace quorvale::vezazazoz
