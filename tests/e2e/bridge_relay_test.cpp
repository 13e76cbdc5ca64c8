// The browser bridge of the running agent through the relay a browser starts: a ping frame on the
// relay's standard input brings back the agent's reply frame byte for byte; one listener per home
// folder, a second agent says so and leaves the first serving; a killed agent's socket is taken over.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;

class BridgeRelayProcess : public ::testing::Test {
protected:
    fs::path socket_path() const { return bridge_socket_path(home_.path()); }

    std::unique_ptr<ChildProcess> start_agent(const AgentDirs& dirs) const {
        auto env = dirs.env();
        env["HOME"] = home_.path().string();
        return std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
    }

    // What the relay writes to its standard output for request frames on its standard input.
    std::string through_relay(const std::string& body) { return through_relay(std::vector<std::string>{body}); }
    std::string through_relay(const std::vector<std::string>& bodies) {
        return relay_exchange(QUORVALE_NMH_BINARY, home_.path(), work_.path(), bodies);
    }

    TempDir home_;
    TempDir work_;
};

TEST_F(BridgeRelayProcess, PingThroughTheRelayWithOneListenerPerHome) {
    const std::string ping = R"({"action":"ping","msg_id":7})";
    const std::string pong = framed(R"({"success":true,"message":"pong","msg_id":7})");

    AgentDirs first_dirs;
    auto first = start_agent(first_dirs);
    const auto holding_first = first_dirs.holding_client();
    ASSERT_TRUE(holding_first) << first_dirs.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_path()); })) << first_dirs.log();
    EXPECT_EQ(through_relay(ping), pong);

    AgentDirs second_dirs;
    auto second = start_agent(second_dirs);
    ASSERT_TRUE(eventually([&] {
        return second_dirs.log().find("native messaging socket is already active") != std::string::npos;
    })) << second_dirs.log();
    EXPECT_EQ(through_relay(ping), pong);
    second->signal(SIGTERM);
    second->wait_exit(kStartLimit);

    // Killed, the first agent leaves its socket behind with nobody listening.
    first->signal(SIGKILL);
    first->wait_exit(kStartLimit);
    ASSERT_TRUE(fs::exists(socket_path()));
    EXPECT_NE(through_relay(ping), pong);

    AgentDirs third_dirs;
    auto third = start_agent(third_dirs);
    ASSERT_TRUE(eventually([&] { return through_relay(ping) == pong; })) << third_dirs.log();
    EXPECT_EQ(third_dirs.log().find("already active"), std::string::npos);
    third->signal(SIGTERM);
    third->wait_exit(kStartLimit);
    // A clean stop takes the socket away.
    EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(BridgeRelayProcess, ExtensionActionsReachTheEngineThroughTheRelay) {
    AgentDirs dirs;
    const fs::path scenario = work_.path() / "scenario.json";
    test_files::write_file(scenario, R"({"noPlugins":true})");
    auto env = dirs.env();
    env["HOME"] = home_.path().string();
    env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
    // The desktop UI a download asks to confirm with is recorded, not started.
    env["QUORVALE_DESKTOP_RECORD"] = (work_.path() / "desktop-launches.jsonl").string();
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    const auto holding = dirs.holding_client();
    ASSERT_NE(holding, nullptr) << dirs.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_path()); })) << dirs.log() << agent.stderr_text();
    // The bridge answers before the engine link is up; wait for the engine to answer through it.
    ASSERT_TRUE(eventually([&] {
        return through_relay(R"({"action":"tasks","msg_id":1})") == framed(R"({"success":true,"msg_id":1,"tasks":[]})");
    })) << agent.stderr_text();

    const auto replies = reply_bodies(through_relay(std::vector<std::string>{
        R"({"action":"capabilities","msg_id":2})",
        R"({"action":"open_file","msg_id":3,"taskId":"no-such-task"})",
        R"({"action":"download","msg_id":4,"url":"https://files.example/a.iso"})",
        R"({"action":"sniff_rules","msg_id":5,"pluginOnly":true})",
        R"({"action":"Ping","msg_id":6})",
    }));
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0],
              R"({"success":true,"message":"ok","msg_id":2,"data":{"protocol":2,"actions":["ping","download",)"
              R"("batch_download","tasks","task_op","open_file","reveal_file","capabilities","capture_status",)"
              R"("sniff_rules","page_scripts","page_script_source","plugin_invoke"],"pluginsSupported":false,)"
              R"("resolvers":[],"pluginRulesSequence":0,"pluginRulesEpoch":null,"pageScriptsSequence":null,)"
              R"("pageScriptsEpoch":null}})");
    EXPECT_EQ(replies[1], R"({"success":false,"message":"NotFound","msg_id":3})");
    const std::string accepted = R"({"success":true,"message":"download accepted","msg_id":4,"data":{"transactionIds":[")";
    ASSERT_EQ(replies[2].rfind(accepted, 0), 0u) << replies[2];
    // Until a desktop confirms it, the capture waits in the pending queue.
    const std::string transaction = replies[2].substr(accepted.size(), replies[2].find('"', accepted.size()) - accepted.size());
    const auto status = through_relay(R"({"action":"capture_status","msg_id":7,"transactionIds":[")" + transaction + R"("]})");
    EXPECT_NE(status.find("\"" + transaction + R"(":"pending")"), std::string::npos) << status;
    EXPECT_EQ(replies[3],
              R"({"success":true,"message":"ok","msg_id":5,"data":{"official":null,"community":null,"revocations":null,)"
              R"("status":null,"plugin":null,"pluginSequence":null,"pluginEpoch":null,"deferred":[]}})");
    EXPECT_EQ(replies[4], R"({"success":false,"message":"unknown action: Ping","msg_id":6})");
    agent.signal(SIGTERM);
    agent.wait_exit(kStartLimit);
}

// Links of a second `quorvale-agent <link>` reach the running agent through a socket of its own;
// the same request sent by an extension through the relay is an unknown action and creates nothing.
TEST_F(BridgeRelayProcess, OnlyTheAgentsOwnCommandLineHandsOverLinks) {
    AgentDirs dirs;
    auto agent = start_agent(dirs);
    auto client = dirs.holding_client();
    ASSERT_TRUE(client) << dirs.log();
    ASSERT_TRUE(eventually([&] { return engine_linked(*client); })) << dirs.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_path()); })) << dirs.log();

    const std::string relayed = "https://files.example/relayed.bin";
    EXPECT_EQ(through_relay(R"({"action":"open_urls","msg_id":3,"urls":[")" + relayed + R"("],"dataDir":")" +
                            dirs.agent_dir().string() + R"("})"),
              framed(R"({"success":false,"message":"unknown action: open_urls","msg_id":3})"));

    auto env = dirs.env();
    env["HOME"] = home_.path().string();
    const std::string handed = "https://files.example/handed.bin";
    ChildProcess command(QUORVALE_AGENT_BINARY, {handed}, env);
    EXPECT_EQ(command.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << command.stderr_text();
    std::string listed;
    std::int64_t id = 20;
    EXPECT_TRUE(eventually([&] {
        listed = boost::json::serialize(client->call(++id, "daemon.task.list", boost::json::object{}));
        return listed.find(handed) != std::string::npos;
    })) << listed << dirs.log();
    // The relayed link came first: had it been taken, its task would be there by now.
    EXPECT_EQ(listed.find(relayed), std::string::npos) << listed;
    EXPECT_EQ(client->call(++id, "agent.capture.list").at("result"), boost::json::array{});

    client.reset();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << dirs.log();
    EXPECT_FALSE(fs::exists(dirs.agent_dir() / "agent-open.sock")) << "a clean stop takes the hand-over socket away";
}

// Without a desktop client, a download the extension asks to confirm opens the desktop UI.
TEST_F(BridgeRelayProcess, ADownloadWaitingForConfirmationOpensTheDesktopUi) {
    AgentDirs dirs;
    const fs::path record = work_.path() / "desktop-launches.jsonl";
    auto env = dirs.env();
    env["HOME"] = home_.path().string();
    env["QUORVALE_DESKTOP_RECORD"] = record.string();
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    ASSERT_TRUE(eventually([&] {
        return through_relay(R"({"action":"tasks","msg_id":1})") == framed(R"({"success":true,"msg_id":1,"tasks":[]})");
    })) << dirs.log();
    EXPECT_FALSE(fs::exists(record));
    const auto replies = reply_bodies(through_relay(R"({"action":"download","msg_id":2,"url":"https://files.example/b.iso"})"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find(R"("transactionIds":[")"), std::string::npos) << replies[0];
    // Not resident in a tray here: the desktop UI opens as itself, with no arguments.
    EXPECT_TRUE(wait_for_file_text(record.string(), "[]\n", kStartLimit)) << dirs.log();
    EXPECT_EQ(read_file(record.string()).rfind("[]\n", 0), 0u);
    agent.signal(SIGTERM);
    agent.wait_exit(kStartLimit);
}

}  // namespace
}  // namespace quorvale::e2e
