// What a user meets on a first start: a server whose engine cannot come up ends and says why, and
// a link named on the command line reaches an agent or the user is told it did not.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A TCP port on 127.0.0.1 held by this process (listening, never answering) for as long as it lives.
class FirstStartHeldPort {
public:
    explicit FirstStartHeldPort(std::uint16_t wanted = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wanted);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0) {
            return;
        }
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~FirstStartHeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    FirstStartHeldPort(const FirstStartHeldPort&) = delete;
    FirstStartHeldPort& operator=(const FirstStartHeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The line of `text` that holds `needle`; empty when none does.
std::string first_start_line_with(const std::string& text, const std::string& needle) {
    const auto at = text.find(needle);
    if (at == std::string::npos) return {};
    const auto begin = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

TEST(FirstStart, AServerWhoseEngineCannotTakeItsPortEndsAndSaysWhy) {
    struct Row {
        const char* name;
        bool engine_bind_given;  // QUORVALE_DAEMON_BIND names the taken port; else the engine's default
    };
    for (const Row& row : {Row{"the port named by QUORVALE_DAEMON_BIND", true}, Row{"the engine's default port", false}}) {
        SCOPED_TRACE(row.name);
        // Taken before the server starts, by a process that is no engine.
        FirstStartHeldPort held(row.engine_bind_given ? 0 : 17801);
        if (held.port() == 0) {
            ADD_FAILURE() << "could not take a port for the engine";
            continue;
        }
        AgentDirs dirs;
        auto env = dirs.env();
        env.erase("QUORVALE_AGENT_BIND");
        env["QUORVALE_BIND"] = "127.0.0.1:0";
        if (row.engine_bind_given) {
            env["QUORVALE_DAEMON_BIND"] = "127.0.0.1:" + std::to_string(held.port());
        } else {
            env.erase("QUORVALE_DAEMON_BIND");
        }
        ChildProcess server(QUORVALE_AGENT_BINARY, {"--server"}, env);
        // It ends by itself, as a server whose engine never links does, instead of answering
        // "still starting" for ever.
        EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), 1) << server.stderr_text();
        const std::string said = server.stderr_text();
        const std::string logged = first_start_line_with(said, "quorvaled exited before quorvale-agent could link to it");
        EXPECT_NE(logged.find("ERROR"), std::string::npos) << said;
        EXPECT_NE(logged.find("Address already in use"), std::string::npos) << "the engine's own reason\n" << said;
        const std::string error = first_start_line_with(said, "Error: ");
        EXPECT_NE(error.find("Address already in use"), std::string::npos) << said;
        EXPECT_EQ(find_engine(dirs.engine_data.path()), -1) << "the engine outlived the server\n" << said;
    }
}

// `quorvale-agent <link>` with `env`; its exit status (nullopt when it outlived the wait) and what
// it said on standard error.
std::pair<std::optional<int>, std::string> first_start_hand_over(const std::map<std::string, std::string>& env,
                                                                 const std::string& link) {
    ChildProcess command(QUORVALE_AGENT_BINARY, {link}, env);
    auto status = command.wait_exit(std::chrono::seconds(30));
    return {status, command.stderr_text()};
}

TEST(FirstStart, ALinkHandedToARunningServerIsRefusedAloud) {
    AgentDirs dirs;
    ServerProcess server(dirs);
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    const fs::path socket = dirs.agent_dir() / "agent-open.sock";
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << server.process->stderr_text();

    // The same user and data folder as the server: a server opens no links, and the command says so.
    auto env = dirs.env();
    const auto [status, said] = first_start_hand_over(env, "https://files.example/handed.bin");
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("did not take the links"), std::string::npos) << said;
    EXPECT_NE(said.find("this agent opens no links"), std::string::npos) << said;

    // The hand-over follows the data folder, not the home: under another home the server answers the same.
    TempDir other_home;
    env["HOME"] = other_home.path().string();
    const auto [elsewhere_status, elsewhere_said] = first_start_hand_over(env, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(elsewhere_status, 1) << elsewhere_said;
    EXPECT_NE(elsewhere_said.find("this agent opens no links"), std::string::npos) << elsewhere_said;

    // With its hand-over socket gone, nothing answers, yet the folder is the server's, so a new
    // start could not open the link either.
    fs::remove(dirs.agent_dir() / "agent-open.sock");
    const auto [silent_status, silent_said] = first_start_hand_over(env, "https://files.example/unheard.bin");
    EXPECT_EQ(silent_status, 1) << silent_said;
    EXPECT_NE(silent_said.find("holds the data folder"), std::string::npos) << silent_said;
    EXPECT_FALSE(server.process->exited()) << "the server goes on";
}

TEST(FirstStart, ALinkHandedOverWhileNoAgentOfItsFolderRunsIsOpenedByANewOne) {
    // Another agent of the same user (its own data folder) holds the bridge socket.
    AgentDirs first;
    auto first_agent = first.start();
    const auto holding_first = first.holding_client();
    ASSERT_NE(holding_first, nullptr) << first.log();
    const fs::path socket = first.agent_data.path() / ".local" / "share" / "quorvale" / "ipc" / "quorvale.sock";
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << first.log();

    AgentDirs second;
    auto env = second.env();
    env["HOME"] = first.agent_data.path().string();
    const std::string link = "https://files.example/opened-by-a-new-agent.bin";
    ChildProcess started(QUORVALE_AGENT_BINARY, {link}, env);
    // The new agent of the second folder takes the link: its engine holds the task.
    auto client = second.holding_client();
    ASSERT_NE(client, nullptr) << started.stderr_text() << second.log();
    json::value listed;
    std::int64_t id = 10;
    EXPECT_TRUE(eventually(
        [&] {
            listed = client->call(++id, "daemon.task.list", json::object{});
            return json::serialize(listed).find(link) != std::string::npos;
        },
        std::chrono::seconds(40)))
        << json::serialize(listed) << "\n" << started.stderr_text() << second.log();
    client.reset();
    started.signal(SIGTERM);
    EXPECT_EQ(started.wait_exit(kStartLimit), 0) << started.stderr_text();
    EXPECT_FALSE(first_agent->exited()) << "the first agent goes on";
    first_agent->signal(SIGTERM);
    EXPECT_EQ(first_agent->wait_exit(kStartLimit), 0) << first.log();
}

// The lines of `text` at level WARN.
std::vector<std::string> first_start_warnings(const std::string& text) {
    std::vector<std::string> warnings;
    for (const auto line : ended_lines(text)) {
        if (line.find(" WARN ") != std::string_view::npos || line.starts_with("WARN ")) warnings.emplace_back(line);
    }
    return warnings;
}

TEST(FirstStart, ANormalDownloadAndANormalStopLogNoWarning) {
    AgentDirs dirs;
    const std::string key = "first-start-key1";
    ServerProcess server(dirs, {{"QUORVALE_TOKEN", key}, {"QUORVALE_DEMO", "1"}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    const agent::gateway::testing::Headers with_key{{"Authorization", "Bearer " + key},
                                                    {"Content-Type", "application/json"}};
    ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/tasks", with_key).status == 200; }, kStartLimit))
        << server.process->stderr_text();
    // A build without the web UI names that at start: it comes before what is measured.
    ASSERT_TRUE(server.process->wait_for_stderr("Web UI is not embedded", kStartLimit)) << server.process->stderr_text();
    const std::size_t started = server.process->stderr_text().size();

    const std::string demo = "http://127.0.0.1:" + std::to_string(server.port) + "/demo/file";
    const auto created = server.call("POST", "/api/v1/tasks", with_key, json::serialize(json::object{{"url", demo}}));
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string task_id(json::parse(created.body).at("taskId").as_string());
    agent::gateway::testing::HttpReply task;
    EXPECT_TRUE(eventually(
        [&] {
            task = server.call("GET", "/api/v1/tasks/" + task_id, with_key);
            return task.status == 200 && json::parse(task.body).at("status") == json::value(3);
        },
        std::chrono::seconds(60)))
        << task.body;

    server.process->signal(SIGTERM);
    ASSERT_EQ(server.process->wait_exit(kStartLimit), 0) << server.process->stderr_text();
    EXPECT_EQ(first_start_warnings(server.process->stderr_text().substr(started)), std::vector<std::string>{})
        << server.process->stderr_text().substr(started);
}

}  // namespace
}  // namespace quorvale::e2e
