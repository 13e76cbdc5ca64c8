// The request lanes of one /rpc connection as a client sees them: which calls wait behind each
// other, against an engine that holds back its answers to chosen methods.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;

// The ids of the replies to the calls sent, in the order they came; events are passed over.
std::vector<std::int64_t> lanes_reply_order(agent::gateway::testing::WsTestClient& client, std::size_t wanted) {
    std::vector<std::int64_t> order;
    while (order.size() < wanted) {
        const json::value message = client.read_json();
        if (!message.is_object()) break;
        const auto* id = message.as_object().if_contains("id");
        if (id != nullptr && id->is_int64()) order.push_back(id->as_int64());
    }
    return order;
}

// The engine's diagnostics description and log-export preparation are ordinary engine calls: a
// task listing sent behind one of them on the same connection waits for its answer.
TEST(RequestLanes, EngineDiagnosticsCallsRunInTurnWithOtherEngineCalls) {
    for (const std::string method : {"daemon.diagnostics.describe", "daemon.diagnostics.prepareLogExport"}) {
        SCOPED_TRACE(method);
        AgentDirs dirs;
        const auto scenario = dirs.agent_data.path() / "scenario.json";
        std::ofstream(scenario) << R"({"answerDelayMs":3000,"delayMethods":[")" << method << R"("]})";
        auto env = dirs.env();
        env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
        ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
        auto client = dirs.holding_client();
        ASSERT_NE(client, nullptr) << dirs.log();
        ASSERT_TRUE(eventually([&] { return engine_linked(*client); })) << dirs.log();
        client->notifications.clear();

        client->send(R"({"jsonrpc":"2.0","id":501,"method":")" + method + R"(","params":{}})");
        client->send(R"({"jsonrpc":"2.0","id":502,"method":"daemon.task.list","params":{}})");
        EXPECT_EQ(lanes_reply_order(*client, 2), (std::vector<std::int64_t>{501, 502})) << dirs.log();

        client.reset();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
    }
}

}  // namespace
}  // namespace quorvale::e2e
