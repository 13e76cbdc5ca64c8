// The cloud's event streams flooded: a server agent (which logs to standard error, where nothing
// folds repeated lines) against the stand-in cloud, which sends whatever the test pushes down the
// open streams. A run of lines that do not read is logged once, on the remote-task stream and the
// sync stream alike; a flood of lines ends the remote-task stream, which comes back after the
// back-off, while the agent keeps answering.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr const char* kStreamFloodKey = "stream-flood-key-1234";

std::size_t stream_flood_count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Pushes `bytes` down the open streams of `route`; how many there were, -1 when it did not answer.
std::int64_t stream_flood_push(const CloudStandIn& cloud, const char* route, const std::string& bytes) {
    const auto answer = cloud_test_route(cloud, http::verb::post, route, bytes);
    return answer.is_object() ? answer.at("streams").to_number<std::int64_t>() : -1;
}

std::string stream_flood_junk(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) out += "data: junk " + std::to_string(i) + "\n";
    return out;
}

TEST(RemoteStreamFlood, UnreadableRunsAreLoggedOnceAndAFloodEndsTheStreamUntilTheBackOff) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    AgentDirs dirs;
    std::filesystem::create_directories(dirs.agent_dir());
    std::ofstream(dirs.agent_dir() / "agent-state.json") << R"({"deviceId":"dev-1","deviceName":"Desk","platform":"linux"})";
    ServerProcess server(dirs, {{"VODAVUROZ_BASE_URL", cloud.base_url}, {"QUORVALE_TOKEN", kStreamFloodKey}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    ChildProcess& agent = *server.process;
    // The listener answers before the routes behind it are in place.
    std::unique_ptr<agent::gateway::testing::WsTestClient> upgraded;
    ASSERT_TRUE(eventually([&] {
        upgraded = std::make_unique<agent::gateway::testing::WsTestClient>(server.port, bearer(kStreamFloodKey));
        return upgraded->upgraded();
    })) << agent.stderr_text();
    agent::gateway::testing::WsTestClient& client = *upgraded;
    client.hello();
    const auto login = client.call(2, "agent.auth.login", json::object{{"email", "user@example.com"}, {"password", "secret"}});
    ASSERT_TRUE(login.as_object().contains("result")) << json::serialize(login);
    // Reading standard error as it comes keeps the agent from blocking on a full pipe.
    const auto wait_for = [&](const std::string& text, std::chrono::milliseconds limit) {
        return agent.wait_for_stderr(text, limit);
    };
    ASSERT_TRUE(eventually([&] {
        agent.wait_for_stderr("\x01", 10ms);
        return stream_flood_push(cloud, "/_test/tasks/events", "") == 1 && stream_flood_push(cloud, "/_test/sync/events", "") == 1;
    }, 30s)) << agent.stderr_text();

    // Two runs of junk on the remote stream, an event that reads between them: two lines logged.
    const std::string remote_warning = "remote SSE event is not JSON";
    ASSERT_EQ(stream_flood_push(cloud, "/_test/tasks/events", stream_flood_junk(100)), 1);
    ASSERT_TRUE(wait_for(remote_warning, 20s)) << agent.stderr_text();
    ASSERT_EQ(stream_flood_push(cloud, "/_test/tasks/events", "data: {\"type\":\"noop\"}\n\n" + stream_flood_junk(100)), 1);
    // One run on the sync stream: one line logged.
    const std::string sync_warning = "sync SSE event is not JSON";
    ASSERT_EQ(stream_flood_push(cloud, "/_test/sync/events", stream_flood_junk(100)), 1);
    ASSERT_TRUE(wait_for(sync_warning, 20s)) << agent.stderr_text();
    // Whatever the agent is still to read of them has arrived once a ping is answered after a pause.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(agent::gateway::testing::http_call(server.port, http::verb::get, "/ping").status, 200u);
    agent.wait_for_stderr("\x01", 500ms);
    EXPECT_EQ(stream_flood_count(agent.stderr_text(), remote_warning), 2u);
    EXPECT_EQ(stream_flood_count(agent.stderr_text(), sync_warning), 1u);
    EXPECT_EQ(cloud.requests_to("GET", "/api/v1/tasks/events").size(), 1u) << "a run under the flood budget keeps the stream";

    // A flood: the remote stream is ended, the agent answers meanwhile, and the stream comes back.
    const std::string flood = stream_flood_junk(60'000);
    for (int round = 0; round < 3; ++round) {
        stream_flood_push(cloud, "/_test/tasks/events", flood);
        EXPECT_EQ(agent::gateway::testing::http_call(server.port, http::verb::get, "/ping").status, 200u);
    }
    EXPECT_TRUE(wait_for("remote SSE flood: more than 256 lines a second", 30s)) << text_end(agent.stderr_text(), 2000);
    EXPECT_TRUE(eventually([&] {
        agent.wait_for_stderr("\x01", 10ms);
        return cloud.requests_to("GET", "/api/v1/tasks/events").size() >= 2;
    }, 60s)) << text_end(agent.stderr_text(), 2000);
    agent.wait_for_stderr("\x01", 500ms);
    // The flood's lines were one more run (or a few, one per reconnected stream), not a line each.
    EXPECT_LE(stream_flood_count(agent.stderr_text(), remote_warning), 6u);
}

}  // namespace
}  // namespace quorvale::e2e
