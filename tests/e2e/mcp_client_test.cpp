// /mcp of the running agent, driven by the official MCP TypeScript SDK client (Streamable HTTP
// transport, run with Debian's Node.js): a download added through the tools reaches the stand-in
// engine, is listed, and is gone from the engine after download_remove.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

// Checks a download's life from two sides: what the Node client reports over HTTP, and what the
// engine lists over the test's own /rpc connection. The order matters: the engine must be linked,
// then a settings patch turns /mcp on with the token, then a ping polled until it returns 200
// shows the endpoint is ready. Two client processes follow, and the task id in the first one's
// report is the subject of the second. Each process hands its result back through a JSON file.
constexpr const char* kMcpNodeBinary = "/usr/bin/node";
constexpr std::string_view kMcpE2eToken = "mcp-e2e-token-4711";

// The client's folder beside this test's: tests/node/mcp, installed by scripts/setup.
std::filesystem::path mcp_client_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "node" / "mcp";
}

// Runs one client session; its report, or null when the client failed (the reason is in `failure`).
json::value run_mcp_session(const std::string& endpoint, const std::string& mode, const std::string& subject,
                            const std::filesystem::path& report, std::string& failure) {
    const std::string script = (mcp_client_dir() / "mcp_session.mjs").string();
    // The script takes its arguments by position: endpoint, token, mode, subject, report path. The
    // subject is a URL for "add" and a task id for "remove".
    ChildProcess node(kMcpNodeBinary, {script, endpoint, std::string(kMcpE2eToken), mode, subject, report.string()});
    const auto status = node.wait_exit(std::chrono::seconds(60));
    // An empty optional also compares unequal to 0, so a timeout takes this branch along with a
    // non-zero exit. Exit code 1 gives "exited 1: " plus the client's standard error; no exit
    // within 60 seconds gives "timed out: " plus the same.
    if (status != 0) {
        failure = std::string(status ? "exited " : "timed out").append(status ? std::to_string(*status) : "");
        failure.append(": ").append(node.stderr_text());
        return nullptr;
    }
    return json::parse(read_file(report.string()));
}

// The engine's own task list, straight from the engine through the gateway.
std::string mcp_engine_tasks(WsTestClient& client, std::int64_t id) {
    const json::value reply = client.call(id, "daemon.task.list");
    // A failed call yields marked text, not an empty string, so a caller looking for a missing id
    // can tell an error from a list without it.
    if (!reply.is_object() || !reply.as_object().contains("result")) return "<no result: " + json::serialize(reply) + ">";
    return json::serialize(reply.at("result"));
}

TEST(McpSdkClient, AddsListsAndRemovesADownloadOfTheEngine) {
    ASSERT_TRUE(std::filesystem::exists(mcp_client_dir() / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "the MCP client is not installed: run scripts/setup";
    AgentDirs dirs;
    auto process = dirs.start();
    auto rpc = dirs.holding_client();
    ASSERT_TRUE(rpc) << dirs.log();
    WsTestClient& client = *rpc;
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << dirs.log();

    const json::value patched = client.call(
        10, "agent.gateway.patch", json::object{{"userToken", std::string(kMcpE2eToken)}, {"mcpEnabled", true}});
    ASSERT_TRUE(patched.is_object() && patched.as_object().contains("result")) << json::serialize(patched);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const Headers with_token = {{"authorization", std::string("Bearer ").append(kMcpE2eToken)}};
    // The patch reply alone is not taken as proof that /mcp accepts the token yet, so a real
    // request is retried before the client starts.
    ASSERT_TRUE(eventually([&] {
        return http_exchange(port, raw_request_text("POST", "/mcp", host, with_token, R"({"id":1,"method":"ping"})"))
                   .status == 200;
    })) << dirs.log();

    const std::string endpoint = "http://" + host + "/mcp";
    const std::string url = "https://downloads.example/mcp-e2e.bin";
    std::string failure;
    const json::value added = run_mcp_session(endpoint, "add", url, dirs.agent_data.path() / "mcp-add.json", failure);
    ASSERT_TRUE(added.is_object()) << failure << dirs.log();
    EXPECT_EQ(added.at("serverInfo").at("name"), json::value("Quorvale"));
    EXPECT_FALSE(added.at("serverInfo").at("version").as_string().empty());
    // Comparing serialized text pins the member order too, and an extra capability fails the test.
    EXPECT_EQ(json::serialize(added.at("capabilities")), R"({"tools":{"listChanged":false}})");
    // The agent answers with the version the client asked for; this SDK release asks for its newest.
    EXPECT_EQ(added.at("protocolVersion"), json::value("2025-11-25"));
    EXPECT_EQ(json::serialize(added.at("tools")),
              R"(["download_add","download_list","download_get","download_pause","download_resume",)"
              R"("download_pause_all","download_resume_all","download_remove","queue_list","rss_list","rss_add",)"
              R"("rss_remove"])");
    const std::string task_id(added.at("added").at("taskId").as_string());
    ASSERT_FALSE(task_id.empty());
    ASSERT_TRUE(added.at("listed").is_object()) << json::serialize(added);
    EXPECT_EQ(added.at("listed").at("url"), json::value(url));
    EXPECT_GE(added.at("count").to_number<std::int64_t>(), 1);
    const std::string listed = mcp_engine_tasks(client, 20);
    EXPECT_NE(listed.find(task_id), std::string::npos) << listed;

    const json::value removed =
        run_mcp_session(endpoint, "remove", task_id, dirs.agent_data.path() / "mcp-remove.json", failure);
    ASSERT_TRUE(removed.is_object()) << failure << dirs.log();
    // For a task id of t1 the expected text is {"removed":"t1","deletedFiles":false}.
    EXPECT_EQ(json::serialize(removed.at("removed")), R"({"removed":")" + task_id + R"(","deletedFiles":false})");
    EXPECT_EQ(removed.at("stillListed"), json::value(false));
    EXPECT_EQ(removed.at("getAfterRemove").at("isError"), json::value(true));
    // The tool's text is itself a JSON string, so the surrounding quotes are part of the expected
    // value.
    EXPECT_EQ(removed.at("getAfterRemove").at("text"), json::value("\"task not found: " + task_id + "\""));
    const std::string after = mcp_engine_tasks(client, 21);
    // Without this check an error reply would satisfy the next one, since it need not contain the
    // id.
    EXPECT_FALSE(after.starts_with("<no result")) << after;
    EXPECT_EQ(after.find(task_id), std::string::npos) << after;

    process->signal(SIGTERM);
    // A timeout leaves the optional empty, which is not equal to 0, so it fails here just as a
    // non-zero exit does.
    EXPECT_EQ(process->wait_exit(kStartLimit), 0) << dirs.log();
}

}  // namespace
}  // namespace quorvale::e2e
