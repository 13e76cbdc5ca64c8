// The agent as started for real against the stand-in engine: its files, a second instance, start
// failures, a /rpc client following a download, and the two ways of stopping it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;
namespace http = boost::beast::http;

// The engine's task status of a finished download.
constexpr std::int64_t kTaskCompleted = 3;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool lease_is_free(const fs::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A listening socket on an OS-assigned loopback port, held for the test's life.
class BusyPort {
public:
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(AgentRun, FirstStartMakesItsFilesAndStartsTheEngineInItsOwnGroup) {
    AgentDirs setup;
    fs::create_directories(setup.agent_dir() / "logs");
    {
        std::ofstream earlier(setup.agent_dir() / "logs" / "vezazazoz.stderr.log");
        earlier << "line of an earlier run\n";
    }
    auto agent = setup.start();
    const std::uint16_t port = setup.wait_for_port();
    ASSERT_NE(port, 0) << setup.log();

    EXPECT_EQ(mode_of(setup.agent_dir()), 0700u);
    const std::string token_bytes = read_file((setup.agent_dir() / "agent.token").string());
    EXPECT_TRUE(std::regex_match(token_bytes, std::regex("[0-9a-f]{64}\n"))) << token_bytes;
    EXPECT_EQ(mode_of(setup.agent_dir() / "agent.token"), 0600u);
    // The endpoint file is written just before the line is logged.
    EXPECT_TRUE(wait_for_file_text(setup.log_path().string(), "quorvale-agent gateway listening")) << setup.log();

    pid_t engine = -1;
    ASSERT_TRUE(eventually([&] { return (engine = find_engine(setup.engine_data.path())) > 0; })) << setup.log();
    EXPECT_EQ(::getpgid(engine), engine) << "the engine leads a process group of its own";
    EXPECT_NE(::getpgid(engine), ::getpgid(agent->pid()));
    const std::string stderr_log = read_file((setup.agent_dir() / "logs" / "vezazazoz.stderr.log").string());
    EXPECT_EQ(stderr_log.rfind("line of an earlier run\n", 0), 0u) << "the engine's standard error is appended";

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << setup.log();
}

TEST(AgentRun, ASecondAgentOnTheSameDirectoryStepsAsideQuietly) {
    AgentDirs setup;
    auto first = setup.start();
    ASSERT_NE(setup.wait_for_port(), 0) << setup.log();

    auto second = setup.start();
    EXPECT_EQ(second->wait_exit(kStartLimit), 0);
    EXPECT_NE(setup.log().find("another quorvale-agent owns the data directory"), std::string::npos) << setup.log();
    EXPECT_FALSE(fs::exists(setup.failure_record()));
    EXPECT_TRUE(fs::exists(setup.agent_dir() / "agent.lock"));
    EXPECT_TRUE(process_alive(first->pid()));

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(kStartLimit), 0);
}

TEST(AgentRun, ABindFailureIsRecordedAndTheNextGoodStartRemovesTheRecord) {
    AgentDirs setup;
    {
        BusyPort busy;
        auto agent = setup.start({}, "127.0.0.1:" + std::to_string(busy.port()));
        const auto status = agent->wait_exit(kStartLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
    }
    const std::string record = read_file(setup.failure_record().string());
    EXPECT_NE(record.find(R"("kind":"gatewayBind")"), std::string::npos) << record;
    EXPECT_NE(record.find("could not bind the UI gateway on 127.0.0.1:"), std::string::npos) << record;

    auto agent = setup.start();
    ASSERT_NE(setup.wait_for_port(), 0) << setup.log();
    EXPECT_TRUE(eventually([&] { return !fs::exists(setup.failure_record()); }));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0);
}

TEST(AgentRun, ACorruptStateFileIsSetAsideKeepingThreeBackups) {
    AgentDirs setup;
    fs::create_directories(setup.agent_dir());
    const std::vector<std::string> older = {"agent-state.corrupt-00000000000000000001.json",
                                            "agent-state.corrupt-00000000000000000002.json",
                                            "agent-state.corrupt-00000000000000000003.json"};
    for (const auto& name : older) std::ofstream(setup.agent_dir() / name) << "{";
    std::ofstream(setup.agent_dir() / "agent-state.json") << "{\"deviceId\":";

    auto agent = setup.start();
    ASSERT_NE(setup.wait_for_port(), 0) << setup.log();
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(setup.agent_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("agent-state.corrupt-")) backups.push_back(name);
    }
    std::sort(backups.begin(), backups.end());
    ASSERT_EQ(backups.size(), 3u);
    EXPECT_EQ(backups[0], older[1]);
    EXPECT_EQ(backups[1], older[2]);
    EXPECT_EQ(read_file((setup.agent_dir() / backups[2]).string()), "{\"deviceId\":");
    EXPECT_NE(setup.log().find("agent state file is corrupt; started with default state (backup kept)"),
              std::string::npos);
    // The settled identity of the fresh state was written back.
    EXPECT_NE(read_file((setup.agent_dir() / "agent-state.json").string()).find("\"deviceId\":\""), std::string::npos);

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0);
}

// Reads frames until a daemon taskChanged event of `task_id` reports `status`; the statuses seen.
std::vector<std::int64_t> follow_task(WsTestClient& client, const std::string& task_id, std::int64_t until) {
    std::vector<std::int64_t> statuses;
    auto look = [&](const json::value& frame) {
        if (!frame.is_object() || frame.at("method") != json::value("service.event")) return;
        const auto& event = frame.at("params").at("event");
        if (event.at("service") != json::value("agent")) return;
        const auto& agent_event = event.at("event");
        if (agent_event.at("type") != json::value("daemon")) return;
        const auto& daemon_event = agent_event.at("data");
        if (daemon_event.at("type") != json::value("taskChanged")) return;
        if (daemon_event.at("data").at("taskId") != json::value(task_id)) return;
        statuses.push_back(daemon_event.at("data").at("status").to_number<std::int64_t>());
    };
    while (!client.notifications.empty()) {
        look(client.notifications.front());
        client.notifications.pop_front();
    }
    for (int frames = 0; frames < 20000 && (statuses.empty() || statuses.back() != until); ++frames) {
        const json::value frame = client.read_json();
        if (frame.is_null()) break;
        look(frame);
    }
    return statuses;
}

TEST(AgentRun, ARpcClientFollowsADownloadAndSigtermLeavesTheEngineRunning) {
    AgentDirs setup;
    auto agent = setup.start();
    const std::uint16_t port = setup.wait_for_port();
    ASSERT_NE(port, 0) << setup.log();

    WsTestClient client(port, bearer(setup.token()));
    ASSERT_TRUE(client.upgraded()) << client.status();
    const json::value hello = client.hello();
    ASSERT_TRUE(hello.as_object().contains("result")) << json::serialize(hello);

    // The engine link comes up on its own; the snapshot says so once it has.
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << setup.log();

    const json::value created = client.call(
        3, "daemon.task.create",
        json::object{{"request", json::object{{"url", "https://downloads.example/tool.tar.gz"}}}, {"unattended", true}});
    ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
    const std::string task_id(created.at("result").at("taskId").as_string());

    const auto statuses = follow_task(client, task_id, kTaskCompleted);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), kTaskCompleted);

    const pid_t engine = find_engine(setup.engine_data.path());
    ASSERT_GT(engine, 0);
    agent->signal(SIGTERM);
    const Received closed = read_until_closed(client);
    EXPECT_EQ(closed.kind, Received::Kind::closed);
    EXPECT_EQ(closed.close_code, 1001);
    EXPECT_EQ(closed.close_reason, "agent-shutdown");
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << setup.log();
    EXPECT_TRUE(process_alive(engine)) << "SIGTERM does not stop the engine";
    EXPECT_FALSE(lease_is_free(setup.engine_data.path() / "daemon.lock"));
}

TEST(AgentRun, SystemShutdownStopsTheEngineFirstThenTheAgent) {
    AgentDirs setup;
    auto agent = setup.start();
    const std::uint16_t port = setup.wait_for_port();
    ASSERT_NE(port, 0) << setup.log();
    pid_t engine = -1;
    ASSERT_TRUE(eventually([&] { return (engine = find_engine(setup.engine_data.path())) > 0; }));

    WsTestClient client(port, bearer(setup.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << setup.log();

    const json::value reply = client.call(3, "system.shutdown");
    EXPECT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    const Received closed = read_until_closed(client);
    EXPECT_EQ(closed.kind, Received::Kind::closed);
    EXPECT_EQ(closed.close_code, 1001);
    EXPECT_EQ(closed.close_reason, "service-quit");
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << setup.log();
    EXPECT_FALSE(process_alive(engine)) << "the engine was stopped before the agent ended";
    EXPECT_TRUE(lease_is_free(setup.engine_data.path() / "daemon.lock"));
}

TEST(AgentRun, ServerModeServesTheDemoDownloadByRanges) {
    AgentDirs setup;
    auto env = setup.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_BIND"] = "127.0.0.1:0";
    env["QUORVALE_DEMO"] = "1";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {"--server"}, env);
    ASSERT_TRUE(agent.wait_for_stderr("quorvale-agent gateway listening", kStartLimit)) << agent.stderr_text();
    std::smatch match;
    const std::string text = agent.stderr_text();
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(gateway listening address=127\.0\.0\.1:([0-9]+))")))
        << text;
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

    const HttpReply head = agent::gateway::testing::http_call(port, http::verb::head, "/demo/file");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers[http::field::content_length], "67108864");
    EXPECT_EQ(head.headers[http::field::accept_ranges], "bytes");

    const HttpReply part = agent::gateway::testing::http_call(port, http::verb::get, "/demo/file", {{"Range", "bytes=1000-1099"}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.headers[http::field::content_range], "bytes 1000-1099/67108864");
    ASSERT_EQ(part.body.size(), 100u);
    for (std::size_t i = 0; i < part.body.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(part.body[i]), (1000 + i) % 251) << "byte " << i;
    }

    const HttpReply tail = agent::gateway::testing::http_call(port, http::verb::get, "/demo/file", {{"Range", "bytes=-10"}});
    EXPECT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.headers[http::field::content_range], "bytes 67108854-67108863/67108864");
    EXPECT_EQ(tail.body.size(), 10u);

    // Three chunks of a longer range come paced: 256 KiB, a pause, 256 KiB, a pause, the last byte.
    const auto asked = std::chrono::steady_clock::now();
    const HttpReply paced =
        agent::gateway::testing::http_call(port, http::verb::get, "/demo/file", {{"Range", "bytes=0-524288"}});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(paced.status, 206u);
    ASSERT_EQ(paced.body.size(), 524'289u);
    for (std::size_t i = 0; i < paced.body.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(paced.body[i]), i % 251) << "byte " << i;
    }
    EXPECT_GE(took, std::chrono::milliseconds(500));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << agent.stderr_text();
}

}  // namespace
}  // namespace quorvale::e2e
