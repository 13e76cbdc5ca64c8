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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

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

// The first line of `text` that starts with `prefix`; empty when there is none.
std::string first_line_with(const std::string& text, const std::string& prefix) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, end - start);
        start = end + 1;
    }
    return {};
}

// The names of the corrupt-state backups in the agent directory.
std::vector<std::string> corrupt_backups(const fs::path& agent_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(agent_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("agent-state.corrupt-")) names.push_back(name);
    }
    return names;
}

// The agent state file as a parsed value (null when it is missing or does not parse).
json::value state_file(const AgentDirs& setup) {
    boost::system::error_code ec;
    json::value parsed = json::parse(read_file((setup.agent_dir() / "agent-state.json").string()), ec);
    return ec ? json::value() : parsed;
}

// Starts the agent on `setup`, waits until it serves, and stops it with SIGTERM. The endpoint
// file of an earlier run is removed first, so that only this run's counts as serving.
void run_once(const AgentDirs& setup, const std::map<std::string, std::string>& extra_env = {}) {
    std::error_code ignored;
    fs::remove(setup.endpoint_file(), ignored);
    auto env = setup.env();
    for (const auto& [name, value] : extra_env) env[name] = value;
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    ASSERT_NE(setup.wait_for_port(), 0) << setup.log();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << setup.log() << agent.stderr_text();
}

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

// A server that cannot start says on standard error what it could not have: the folder it could
// not create, the address that is taken; one that finds its folder owned names the owner.
TEST(AgentRun, AServerThatCannotStartNamesTheFolderOrAddressAndTheOwner) {
    AgentDirs dirs;
    const fs::path blocking = dirs.agent_data.path() / "a-file";
    std::ofstream(blocking) << "in the way";
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_AGENT_DATA_DIR"] = (blocking / "agent").string();
    env["QUORVALE_BIND"] = "127.0.0.1:0";
    ChildProcess uncreatable(QUORVALE_AGENT_BINARY, {"--server"}, env);
    EXPECT_EQ(uncreatable.wait_exit(kStartLimit), 1);
    EXPECT_NE(uncreatable.stderr_text().find("could not create the agent data directory " + (blocking / "agent").string()),
              std::string::npos)
        << uncreatable.stderr_text();

    ServerProcess first(dirs);
    ASSERT_NE(first.port, 0) << first.process->stderr_text();
    const std::string taken = "127.0.0.1:" + std::to_string(first.port);
    AgentDirs other;
    ServerProcess on_taken_port(other, {}, taken);
    EXPECT_EQ(on_taken_port.process->wait_exit(kStartLimit), 1);
    EXPECT_NE(on_taken_port.process->stderr_text().find("could not bind the UI gateway on " + taken), std::string::npos)
        << on_taken_port.process->stderr_text();

    ServerProcess second(dirs);
    EXPECT_EQ(second.process->wait_exit(kStartLimit), 0);
    const std::string said = second.process->stderr_text();
    EXPECT_NE(said.find("another quorvale-agent owns the data directory"), std::string::npos) << said;
    EXPECT_NE(said.find("pid=" + std::to_string(first.process->pid())), std::string::npos) << said;
    EXPECT_TRUE(process_alive(first.process->pid()));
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
    std::string first_stderr;
    {
        BusyPort busy;
        auto agent = setup.start({}, "127.0.0.1:" + std::to_string(busy.port()));
        const auto status = agent->wait_exit(kStartLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        first_stderr = agent->stderr_text();
    }
    const std::string record = read_file(setup.failure_record().string());
    EXPECT_NE(record.find(R"("kind":"gatewayBind")"), std::string::npos) << record;
    // "Error: " and the error's debug form, not its display text.
    EXPECT_EQ(first_line_with(first_stderr, "Error: ").rfind(
                  R"(Error: StartupError { kind: GatewayBind, source: "could not bind the UI gateway on 127.0.0.1:)", 0),
              0u)
        << first_stderr;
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
        const auto event = agent_event(frame);
        if (!event || event->first != "daemon") return;
        const auto& daemon_event = event->second;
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
    // Said as the desktop UI says it: the agent stays up however long the download takes here.
    const json::value hello = client.hello(1, json::array{"client.selections"});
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
    // The agent ends once the engine gave up its lease; the engine's process may still be on its
    // way out (a loaded machine makes that take a while), but it goes without anyone else's help.
    EXPECT_TRUE(lease_is_free(setup.engine_data.path() / "daemon.lock"));
    EXPECT_TRUE(eventually([&] { return !process_alive(engine); }, std::chrono::seconds(10))) << "the quit stopped the engine";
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

// The state file reads a stored remote task from 8 elements on; the stricter rule of buffered content
// (12) set such a file aside, and the device identity with it.
TEST(AgentRun, RemoteTasksOfEightToElevenElementsSurviveARestart) {
    AgentDirs setup;
    fs::create_directories(setup.agent_dir());
    std::ofstream(setup.agent_dir() / "agent-state.json")
        << R"({"deviceId":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0","deviceName":"Kept","remoteTasks":[)"
           R"(["r8","a","b","https://e.x/8",null,"f","paused",null],)"
           R"(["r11","a","b","https://e.x/11","/s","f","failed",5,1,2,0.5]]})";

    run_once(setup);
    EXPECT_TRUE(corrupt_backups(setup.agent_dir()).empty()) << setup.log();
    EXPECT_EQ(setup.log().find("agent state file is corrupt"), std::string::npos);
    run_once(setup);
    const json::value state = state_file(setup);
    ASSERT_TRUE(state.is_object()) << read_file((setup.agent_dir() / "agent-state.json").string());
    EXPECT_EQ(state.at("deviceId"), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    EXPECT_EQ(state.at("deviceName"), "Kept");
    const auto& tasks = state.at("remoteTasks").as_array();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].at("id"), "r8");
    EXPECT_EQ(tasks[1].at("totalBytes"), 5);
    EXPECT_TRUE(corrupt_backups(setup.agent_dir()).empty());
}

// A device name from a system tool that is not UTF-8 is repaired before it is stored, so the
// state file of the first start reads back at the second (and the device identity is kept).
TEST(AgentRun, ADeviceNameThatIsNotUtf8IsRepairedAndReadsBack) {
    AgentDirs setup;
    TempDir tools;
    const fs::path scutil = tools.path() / "scutil";
    std::ofstream(scutil) << "#!/bin/sh\nprintf 'Build\\377Box\\n'\n";
    fs::permissions(scutil, fs::perms::owner_all);
    const std::map<std::string, std::string> path{{"PATH", tools.path().string() + ":" + std::getenv("PATH")}};

    run_once(setup, path);
    const json::value first = state_file(setup);
    ASSERT_TRUE(first.is_object()) << "the written state file is not JSON";
    EXPECT_EQ(first.at("deviceName"), "Build\uFFFDBox");
    run_once(setup, path);
    EXPECT_TRUE(corrupt_backups(setup.agent_dir()).empty()) << setup.log();
    const json::value second = state_file(setup);
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second.at("deviceId"), first.at("deviceId"));
    EXPECT_EQ(second.at("deviceName"), "Build\uFFFDBox");
}

// An identity the earlier desktop application left in its user defaults is adopted at the first
// start; its preference file, when present, comes first and the user defaults are then not asked.
TEST(AgentRun, AnEarlierApplicationsIdentityIsAdoptedFromItsUserDefaultsOrItsSettingsFile) {
    TempDir tools;
    const fs::path asked = tools.path() / "asked";
    const fs::path defaults = tools.path() / "defaults";
    std::ofstream(defaults) << "#!/bin/sh\necho \"$1 $2 $3\" >> '" << asked.string()
                            << "'\ncase $3 in flutter.cloud_device_id) echo ' 6F1C2A3B-0D4E-4F5A-8B6C-7D8E9F0A1B2C';;"
                               " flutter.cloud_device_name) echo 'Old Mac';; *) exit 1;; esac\n";
    fs::permissions(defaults, fs::perms::owner_all);
    const std::map<std::string, std::string> path{{"PATH", tools.path().string() + ":" + std::getenv("PATH")}};

    AgentDirs from_defaults;
    run_once(from_defaults, path);
    json::value state = state_file(from_defaults);
    ASSERT_TRUE(state.is_object()) << from_defaults.log();
    EXPECT_EQ(state.at("deviceId"), "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");
    EXPECT_EQ(state.at("deviceName"), "Old Mac");
    EXPECT_EQ(read_file(asked.string()),
              "read com.quorvale.app flutter.cloud_device_id\nread com.quorvale.app flutter.cloud_device_name\n");
    EXPECT_NE(from_defaults.log().find("found Flutter-era cloud device identity in NSUserDefaults"), std::string::npos)
        << from_defaults.log();

    // Only a start without an identity looks: the second start asks nobody.
    run_once(from_defaults, path);
    EXPECT_EQ(read_file(asked.string()),
              "read com.quorvale.app flutter.cloud_device_id\nread com.quorvale.app flutter.cloud_device_name\n");

    AgentDirs from_file;
    std::ofstream(from_file.engine_data.path() / "settings.json")
        << R"({"flutter.cloud_device_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0","flutter.cloud_device_name":"Studio"})";
    fs::remove(asked);
    run_once(from_file, path);
    state = state_file(from_file);
    ASSERT_TRUE(state.is_object()) << from_file.log();
    EXPECT_EQ(state.at("deviceId"), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    EXPECT_EQ(state.at("deviceName"), "Studio");
    EXPECT_FALSE(fs::exists(asked)) << "the user defaults were asked although the settings file answered";
    EXPECT_NE(from_file.log().find("found Flutter-era cloud device identity source=" +
                                   (from_file.engine_data.path() / "settings.json").string()),
              std::string::npos)
        << from_file.log();
}

// The link identity is the 32-byte seed as a standard base64 string.
TEST(AgentRun, TheLinkIdentityIsStoredAsABase64String) {
    AgentDirs setup;
    auto agent = setup.start();
    ASSERT_NE(setup.wait_for_port(), 0) << setup.log();
    json::value identity;
    EXPECT_TRUE(eventually([&] {
        const json::value state = state_file(setup);
        if (!state.is_object() || state.at("linkIdentity").is_null()) return false;
        identity = state.at("linkIdentity");
        return true;
    })) << setup.log();
    ASSERT_TRUE(identity.is_string()) << json::serialize(identity);
    EXPECT_TRUE(std::regex_match(std::string(identity.as_string()), std::regex("[A-Za-z0-9+/]{43}=")))
        << identity.as_string();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << setup.log();

    // The next start reads the identity back and keeps it.
    run_once(setup);
    EXPECT_EQ(state_file(setup).at("linkIdentity"), identity);
    EXPECT_EQ(setup.log().find("present but unreadable"), std::string::npos) << setup.log();
}

// A params member given twice counts with its last value, as the parsed request holds it: a
// wrong first value is passed over, a wrong last one refused.
TEST(AgentRun, AParamsMemberGivenTwiceIsReadWithItsLastValue) {
    AgentDirs setup;
    auto agent = setup.start();
    const std::uint16_t port = setup.wait_for_port();
    ASSERT_NE(port, 0) << setup.log();
    WsTestClient client(port, bearer(setup.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();

    const auto reply_to = [&](int id, const std::string& params) {
        client.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"agent.power.arm","params":)" + params + "}");
        json::value reply;
        for (int i = 0; i < 20000; ++i) {
            reply = client.read_json();
            if (reply.is_null() || (reply.is_object() && reply.as_object().contains("id") && reply.at("id") == json::value(id))) break;
        }
        return reply;
    };
    const auto last_wrong = reply_to(7, R"({"delaySecs":61,"delaySecs":"soon"})");
    ASSERT_TRUE(last_wrong.is_object()) << setup.log();
    ASSERT_TRUE(last_wrong.as_object().contains("error")) << json::serialize(last_wrong);
    EXPECT_EQ(last_wrong.at("error").at("data").at("code"), "invalidArgument") << json::serialize(last_wrong);

    const auto first_wrong = reply_to(8, R"({"delaySecs":"soon","delaySecs":61})");
    ASSERT_TRUE(first_wrong.is_object()) << setup.log();
    if (const auto* error = first_wrong.as_object().if_contains("error")) {
        EXPECT_NE(error->at("data").at("code"), "invalidArgument") << json::serialize(first_wrong);
    }

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << setup.log();
}

// A daemon.token that cannot be read (a folder here) is "could not read {path}: ...", not a missing
// token that has the engine launched again and again. The engine runs on its own token; the
// agent is pointed at a folder.
TEST(AgentRun, ADaemonTokenThatIsAFolderIsReportedUnreadable) {
    AgentDirs setup;
    ChildProcess engine(QUORVALE_ENGINE_BINARY, {},
                        {{"QUORVALE_DATA_DIR", setup.engine_data.path().string()}, {"QUORVALE_DAEMON_BIND", "127.0.0.1:0"}});
    ASSERT_TRUE(wait_for_file_text((setup.engine_data.path() / "daemon-endpoint.json").string(), "rpcUrl", kStartLimit))
        << engine.stderr_text();

    TempDir elsewhere;
    const fs::path token = elsewhere.path() / "daemon.token";
    fs::create_directories(token);
    auto env = setup.env();
    env["QUORVALE_DAEMON_TOKEN_FILE"] = token.string();
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    ASSERT_NE(setup.wait_for_port(), 0) << setup.log();
    const std::string expected = "could not read " + token.string() + ": Is a directory";
    EXPECT_TRUE(eventually([&] { return setup.log().find(expected) != std::string::npos; })) << setup.log();
    EXPECT_EQ(setup.log().find("daemon.token or its published endpoint is missing"), std::string::npos);
    EXPECT_EQ(setup.log().find("spawned quorvaled"), std::string::npos) << "no engine is launched in its place";
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << setup.log();
}

// The full quit falls back to a direct shutdown request whenever the normal one
// failed, also with QUORVALE_DAEMON_URL set (no engine listens there, so the request is refused).
TEST(AgentRun, TheFullQuitFallsBackAlsoWithAConfiguredDaemonUrl) {
    AgentDirs setup;
    std::uint16_t nobody = 0;
    {
        BusyPort closed_again;
        nobody = closed_again.port();
    }
    auto env = setup.env();
    env["QUORVALE_DAEMON_URL"] = "ws://127.0.0.1:" + std::to_string(nobody) + "/rpc";
    env["QUORVALE_DAEMON_BIN"] = (setup.engine_data.path() / "no-engine-here").string();
    auto agent = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
    const std::uint16_t port = setup.wait_for_port();
    ASSERT_NE(port, 0) << setup.log();
    WsTestClient client(port, bearer(setup.token()));
    ASSERT_TRUE(client.upgraded());
    const json::value reply = client.call(3, "system.shutdown");
    EXPECT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    EXPECT_EQ(agent->wait_exit(std::chrono::seconds(40)), 0) << setup.log();
    EXPECT_NE(setup.log().find("fallback quorvaled shutdown was not accepted"), std::string::npos) << setup.log();
}

}  // namespace
}  // namespace quorvale::e2e
