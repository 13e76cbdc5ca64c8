// /jsonrpc of the running agent against the stand-in engine: an aria2 client from the npm registry
// drives downloads over HTTP and over WebSocket; a WebSocket session is closed when the token
// changes, and a message over the POST body limit ends the connection unread.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;

constexpr std::string_view kRpcToken = "aria2-secret-4711";

// An agent whose engine keeps downloads running for minutes, with the jsonrpc endpoint on and a
// token set through the gateway settings; its client says hello as the desktop UI does, so the
// agent stays up before any download runs.
struct Aria2AgentRun : JsonRpcAgent {
    Aria2AgentRun() : JsonRpcAgent(std::string(kRpcToken), boost::json::array{"client.selections"}) {}
};

TEST(Aria2Rpc, AnAria2ClientDrivesTheAgentOverHttpAndWebSocket) {
    const std::filesystem::path client_dir = QUORVALE_NODE_CLIENTS_DIR "/aria2";
    ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "aria2"))
        << "the npm packages of " << client_dir << " are missing: run scripts/setup";
    Aria2AgentRun run;
    ASSERT_TRUE(run.ready) << run.dirs.log();
    for (const std::string transport : {"http", "ws"}) {
        ChildProcess client("/usr/bin/node",
                            {(client_dir / "drive.js").string(), std::to_string(run.port), std::string(kRpcToken), transport});
        EXPECT_EQ(client.wait_exit(std::chrono::seconds(90)), 0) << client.stderr_text() << run.dirs.log();
        EXPECT_NE(client.stderr_text().find("aria2 client done " + transport), std::string::npos) << client.stderr_text();
    }
}

TEST(Aria2Rpc, WebSocketSessionsEndOnATokenChangeAndOnAnOversizedMessage) {
    Aria2AgentRun run;
    ASSERT_TRUE(run.ready) << run.dirs.log();

    // The upgrade itself needs no token and selects no subprotocol; calls carry the token.
    WsTestClient session(run.port, {}, "/jsonrpc");
    ASSERT_TRUE(session.upgraded()) << session.status();
    EXPECT_EQ(session.response_header("sec-websocket-protocol"), "");
    session.send(R"({"id":1,"method":"aria2.getVersion"})");
    EXPECT_EQ(boost::json::serialize(session.read_json()),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"Unauthorized"}})");
    session.ping();
    session.send(R"({"id":2,"method":"aria2.getVersion","params":["token:)" + std::string(kRpcToken) + R"("]})");
    EXPECT_EQ(session.read_json().at("result").at("version"), "1.37.0");

    // A message over 4 MiB is never parsed: the connection ends.
    WsTestClient oversized(run.port, {}, "/jsonrpc");
    ASSERT_TRUE(oversized.upgraded());
    std::string big = R"({"id":3,"method":"aria2.getVersion","params":[")";
    big.append(4 * 1024 * 1024, 'x');
    big += R"("]})";
    oversized.send(big);
    const Received ended = oversized.read();
    EXPECT_NE(ended.kind, Received::Kind::text) << ended.text.substr(0, 200);

    // A new token revokes the open session with a bare Close.
    const auto patched = run.client->call(11, "agent.gateway.patch", boost::json::object{{"userToken", "another-secret-99"}});
    ASSERT_TRUE(patched.as_object().contains("result")) << boost::json::serialize(patched);
    const Received closed = session.read();
    EXPECT_EQ(closed.kind, Received::Kind::closed) << closed.text << closed.error.message();
    EXPECT_EQ(closed.close_reason, "");
}

}  // namespace
}  // namespace quorvale::e2e
