// The agent's start and its engine link seen from outside: the identity a /rpc client is told, what
// a server leaves out, the speeds of a download read for the first time, a configured engine URL
// the start refuses, an engine that goes quiet, one that crashes under a server, and a published
// endpoint whose process cannot prove the engine's token.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::WsTestClient;

std::size_t start_count(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::string start_engine_log(const AgentDirs& dirs) { return read_file((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string()); }

// Milliseconds since midnight of each log line that holds `needle`, in order.
std::vector<std::int64_t> start_log_times(const std::string& log, std::string_view needle) {
    static const std::regex stamp(R"(T(\d\d):(\d\d):(\d\d)\.(\d\d\d))");
    std::vector<std::int64_t> times;
    std::size_t begin = 0;
    while (begin < log.size()) {
        const auto end = std::min(log.find('\n', begin), log.size());
        const std::string line = log.substr(begin, end - begin);
        std::smatch match;
        if (line.find(needle) != std::string::npos && std::regex_search(line, match, stamp)) {
            times.push_back(((std::stoll(match[1]) * 60 + std::stoll(match[2])) * 60 + std::stoll(match[3])) * 1000 +
                            std::stoll(match[4]));
        }
        begin = end + 1;
    }
    return times;
}

// A desktop agent on `dirs` whose stand-in engine plays `scenario`.
ChildProcess start_agent_with_scenario(const AgentDirs& dirs, std::string_view scenario) {
    const auto file = dirs.agent_data.path() / "scenario.json";
    std::ofstream(file) << scenario;
    auto env = dirs.env();
    env["QUORVALE_DAEMON_SCENARIO"] = file.string();
    return ChildProcess(QUORVALE_AGENT_BINARY, {}, env);
}

TEST(RuntimeStart, TheHelloListsTheSixCapabilitiesWithTheDeviceLinkLast) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    const json::value answer = client.hello(1, json::array{"client.selections"});
    const json::value* capabilities = nullptr;
    if (const auto* result = answer.as_object().if_contains("result")) {
        capabilities = result->as_object().if_contains("capabilities");
    }
    ASSERT_NE(capabilities, nullptr) << json::serialize(answer);
    // The agent's six, then the one of a client on this machine's own desktop.
    EXPECT_EQ(json::serialize(*capabilities),
              R"(["agent.gateway","agent.auth","agent.sync","agent.remoteTasks","agent.externalCapture","agent.deviceLink",)"
              R"("agent.openTaskFiles"])");
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << dirs.log();
}

TEST(RuntimeStart, AServerOpensNoBridgeSocketAndRegistersWithNoBrowser) {
    AgentDirs dirs;
    const fs::path home = dirs.agent_data.path();
    // Two browsers the tray agent would register with at its start.
    fs::create_directories(home / ".config/google-chrome");
    fs::create_directories(home / ".mozilla/firefox");
    ServerProcess server(dirs);
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    // Ready once the engine is: the whole start has run by then.
    ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/setup/status").status == 200u; }))
        << server.process->stderr_text();
    // Time for a registration check that would follow the socket.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    EXPECT_FALSE(fs::exists(bridge_socket_path(home)));
    EXPECT_FALSE(fs::exists(home / ".config/google-chrome/NativeMessagingHosts/com.quorvale.nmh.json"));
    EXPECT_FALSE(fs::exists(home / ".mozilla/native-messaging-hosts/com.quorvale.nmh.json"));
    EXPECT_FALSE(fs::exists(home / ".local/share/quorvale/quorvale_nmh.sh"));
    EXPECT_FALSE(fs::exists(home / "Library/Application Support/quorvale/quorvale_nmh.sh"));
    EXPECT_EQ(server.process->stderr_text().find("NMH "), std::string::npos) << server.process->stderr_text();

    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(kStartLimit), 0) << server.process->stderr_text();
    EXPECT_EQ(server.process->stderr_text().find("NMH "), std::string::npos) << server.process->stderr_text();
}

TEST(RuntimeStart, TheSpeedsOfARunningDownloadAreThereOnTheFirstRead) {
    constexpr std::string_view kKey = "speeds-key-0815";
    JsonRpcAgent run{std::string(kKey)};
    ASSERT_TRUE(run.ready) << run.dirs.log();
    // Created over /rpc: nothing has read the management API's task events before the read below.
    const auto created = run.client->call(
        20, "daemon.task.create",
        json::object{{"request", json::object{{"url", "https://downloads.example/speeds.bin"}}}, {"unattended", true}});
    ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
    const std::string task_id(created.at("result").at("taskId").as_string());
    std::int64_t id = 20;
    ASSERT_TRUE(eventually([&] {
        const auto task = run.client->call(++id, "daemon.task.get", json::object{{"taskId", task_id}});
        const auto* result = task.as_object().if_contains("result");
        return result && result->at("status") == json::value(1) && result->at("downloadedBytes").to_number<double>() > 0;
    })) << run.dirs.log();

    const auto reply = run.post(R"({"jsonrpc":"2.0","id":7,"method":"aria2.tellActive","params":["token:)" +
                                std::string(kKey) + R"(",["gid","downloadSpeed"]]})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::value answer = json::parse(reply.body);
    const auto& active = answer.at("result").as_array();
    ASSERT_EQ(active.size(), 1u) << reply.body;
    // The stand-in moves 16 MiB in 600 s: 27,962 bytes a second.
    EXPECT_EQ(active[0].at("downloadSpeed"), json::value("27962")) << reply.body;
}

TEST(RuntimeStart, AConfiguredEngineUrlTheStartRefusesEndsItWithItsText) {
    struct Row {
        const char* url;
        const char* debug;    // what follows "Error: " on standard error
        const char* display;  // what the start-up failure record says
    };
    const Row rows[] = {
        // A host name is no address the engine could bind, "localhost" included.
        {"ws://localhost:17801/rpc", R"("invalid IP address syntax")",
         "invalid IP address syntax"},
        {"ws://192.168.1.2:17801/rpc", R"("daemon URL must be loopback")",
         "daemon URL must be loopback"},
        // The address is a loopback one; the client's own check refuses the scheme.
        {"wss://127.0.0.1/rpc", R"(Configuration("daemon URL must use ws"))",
         "daemon client configuration is invalid: daemon URL must use ws"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        AgentDirs dirs;
        auto env = dirs.env();
        env["QUORVALE_DAEMON_URL"] = row.url;
        ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
        EXPECT_EQ(agent.wait_exit(kStartLimit), 1) << dirs.log();
        const std::string said = agent.stderr_text();
        EXPECT_NE(said.find(std::string("Error: ") + row.debug + "\n"), std::string::npos) << said;
        const std::string record = read_file(dirs.failure_record().string());
        EXPECT_NE(record.find(R"("kind":"other")"), std::string::npos) << record;
        EXPECT_NE(record.find(std::string("\"") + row.display + "\""), std::string::npos) << record;
    }
}

TEST(RuntimeStart, AnEngineThatStopsReadingAndSoNeverAnswersAPingKeepsItsLink) {
    AgentDirs dirs;
    ChildProcess agent = start_agent_with_scenario(dirs, R"({"stopReadingAfterCall":true})");
    auto client = dirs.holding_client();
    ASSERT_NE(client, nullptr) << dirs.log();
    ASSERT_TRUE(eventually([&] { return engine_linked(*client); })) << dirs.log();
    ASSERT_TRUE(eventually([&] { return start_engine_log(dirs).find("the link stops reading as the scenario asks") != std::string::npos; }))
        << start_engine_log(dirs);
    // Longer than a keep-alive ping and its wait for the answer together.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    EXPECT_TRUE(engine_linked(*client)) << dirs.log();
    const std::string log = dirs.log();
    EXPECT_EQ(log.find("daemon link dropped"), std::string::npos) << log;
    EXPECT_EQ(start_count(log, "spawned quorvaled"), 1u) << log;
    // The calls the engine never reads are answered when its link ends, and the agent can stop.
    client.reset();
    ::kill(find_engine(dirs.engine_data.path()), SIGKILL);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

TEST(RuntimeStart, AServerWaitsForAnEngineRestartedAfterACrashThatEndsBeforeItLinks) {
    AgentDirs dirs;
    // The engine's second start fails at once; the first and the third are the real engine.
    const fs::path launches = dirs.agent_data.path() / "launches";
    const fs::path launcher = dirs.agent_data.path() / "engine.sh";
    std::ofstream(launcher) << "#!/bin/sh\nn=$(cat '" << launches.string() << "' 2>/dev/null || echo 0)\nn=$((n+1))\n"
                            << "echo $n > '" << launches.string() << "'\n"
                            << "if [ \"$n\" = 2 ]; then echo 'this start fails' >&2; exit 3; fi\n"
                            << "exec '" << QUORVALE_ENGINE_BINARY << "' \"$@\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    ServerProcess server(dirs, {{"QUORVALE_DAEMON_BIN", launcher.string()}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/setup/status").status == 200u; }))
        << server.process->stderr_text();
    const pid_t first = find_engine(dirs.engine_data.path());
    ASSERT_GT(first, 0);

    ::kill(first, SIGKILL);
    ASSERT_TRUE(server.process->wait_for_stderr("quorvaled exited before quorvale-agent could link to it", kStartLimit))
        << server.process->stderr_text();
    // The third start comes up and the server goes on serving.
    ASSERT_TRUE(eventually([&] {
        const pid_t third = find_engine(dirs.engine_data.path());
        return third > 0 && third != first;
    })) << server.process->stderr_text();
    EXPECT_TRUE(server.process->wait_for_stderr("generation=3", kStartLimit)) << server.process->stderr_text();
    EXPECT_EQ(server.call("GET", "/api/v1/setup/status").status, 200u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(server.process->exited()) << server.process->stderr_text();
    EXPECT_EQ(start_count(server.process->stderr_text(), "quorvaled exited before quorvale-agent could link to it"), 1u)
        << server.process->stderr_text();
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(kStartLimit), 0) << server.process->stderr_text();
    EXPECT_EQ(find_engine(dirs.engine_data.path()), -1) << "the server stops the engine it started";
}

TEST(RuntimeStart, OurEngineThatCannotProveTheTokenIsRetriedAlongTheBackOffLadder) {
    AgentDirs dirs;
    ChildProcess agent = start_agent_with_scenario(dirs, R"({"wrongServerProof":true})");
    constexpr std::string_view kStale =
        "the process on the published quorvaled endpoint cannot prove daemon.token; treating the endpoint as stale";
    constexpr std::string_view kUnproven = "could not prove it holds daemon.token";
    // Attempts at about 0, 1, 3 and 8 seconds: 1, 2 and 5 seconds apart, one line of each per attempt.
    ASSERT_TRUE(eventually([&] { return start_count(dirs.log(), kStale) >= 4; }, std::chrono::seconds(30))) << dirs.log();
    const std::string log = dirs.log();
    const auto stale = start_log_times(log, kStale);
    const auto unproven = start_log_times(log, kUnproven);
    ASSERT_GE(stale.size(), 4u);
    EXPECT_EQ(unproven.size(), stale.size()) << log;
    const std::int64_t steps[] = {1000, 2000, 5000};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(stale[i + 1] - stale[i], steps[i] - 100);
        EXPECT_LT(stale[i + 1] - stale[i], steps[i] + 3000);
    }
    EXPECT_EQ(log.find("suppressed"), std::string::npos) << log;
    EXPECT_EQ(start_count(log, "spawned quorvaled"), 1u) << log;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

}  // namespace
}  // namespace quorvale::e2e
