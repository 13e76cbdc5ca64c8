// The running agent where a crashed engine, a careless client or a misbehaving tool could leave
// something behind: a power-off armed when the engine dies, open and reveal of paths that are not
// absolute, a clipboard tool's own child at the deadline, and an engine the server started that
// never links or is of the wrong kind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;
namespace fs = std::filesystem;
namespace json = boost::json;

// A scenario file for the stand-in engine.
struct Scenario {
    TempDir dir;
    fs::path path = dir.path() / "scenario.json";
    explicit Scenario(const std::string& text) { std::ofstream(path) << text; }
};

// A tray agent with a folder of stand-in tools first on its PATH and a /rpc client past its hello.
struct ProcessTools {
    TempDir tools;

    // Writes `scripts` (shell scripts by name) and gives the agent's start with them first on its
    // PATH, `extra_env` over its environment and `state` as its state file.
    TrayAgentOptions written(std::map<std::string, std::string> extra_env,
                             const std::map<std::string, std::string>& scripts, const json::object& state) const {
        for (const auto& [name, body] : scripts) write_script(tools.path() / name, body);
        extra_env.emplace("PATH", path_with_first(tools.path()));
        return {.state_json = state.empty() ? std::string() : json::serialize(state),
                .env = std::move(extra_env),
                .capabilities = {}};
    }
};

struct ProcessTray : ProcessTools, TrayAgent {
    explicit ProcessTray(const std::map<std::string, std::string>& extra_env = {},
                         const std::map<std::string, std::string>& tool_scripts = {}, const json::object& state = {})
        : TrayAgent(written(extra_env, tool_scripts, state)) {}
    // The agent stops before its tools go.
    ~ProcessTray() { stop(); }
    bool ready() { return engine_up(); }
};

// The error data code of a failed call, or "" for a result.
std::string process_error_code(const json::value& reply) {
    const auto& object = reply.as_object();
    if (object.contains("result")) return "";
    const auto* code = object.at("error").as_object().at("data").as_object().if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->as_string()) : "no-code";
}

std::string snapshot_text(WsTestClient& client, std::int64_t id) {
    return json::serialize(client.call(id, "system.snapshot"));
}

constexpr std::string_view kDisarmed = R"("power":{"armedDelaySecs":null,"countdownRemainingSecs":null})";

TEST(ProcessHardening, AnEngineCrashWhilePowerOffIsArmedCallsItOff) {
    // The engine reports its load as tasks change; its download would run for ten minutes.
    Scenario scenario(R"({"reportLoad": true, "transferMs": 600000})");
    ProcessTray agent({{"QUORVALE_SHUTDOWN_DRY_RUN", ""}, {"QUORVALE_DAEMON_SCENARIO", scenario.path.string()}});
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    WsTestClient& client = *agent.client;
    std::int64_t id = 10;
    const auto created = client.call(
        ++id, "daemon.task.create",
        json::object{{"request", json::object{{"url", "https://downloads.example/big.iso"}}}, {"unattended", true}});
    ASSERT_EQ(process_error_code(created), "") << json::serialize(created);
    ASSERT_TRUE(eventually([&] {
        const auto armed = client.call(++id, "agent.power.arm", json::object{{"delaySecs", 1}});
        return armed.at("result") == json::value(json::object{{"armed", true}});
    })) << agent.dirs.log();

    const pid_t engine = find_engine(agent.dirs.engine_data.path());
    ASSERT_GT(engine, 0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);

    // Whether the download finished can no longer be known: the power-off is called off, with a
    // line saying why, and every client sees it disarmed.
    const std::string warning = "quorvale_agent::power: daemon connection lost: power-off after downloads cancelled";
    ASSERT_TRUE(wait_for_file_text(agent.dirs.log_path().string(), warning, kStartLimit)) << agent.dirs.log();
    const std::string log = agent.dirs.log();
    const auto at = log.find(warning);
    EXPECT_NE(log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1).find("WARN"), std::string::npos) << log;
    std::string snapshot;
    EXPECT_TRUE(eventually([&] {
        snapshot = snapshot_text(client, ++id);
        return snapshot.find("\"daemonConnected\":false") != std::string::npos;
    }));
    EXPECT_NE(snapshot.find(kDisarmed), std::string::npos) << snapshot;

    // A new engine comes up without the lost download: an idle engine, yet nothing powers off.
    ASSERT_TRUE(eventually([&] {
        const pid_t now = find_engine(agent.dirs.engine_data.path());
        return now > 0 && now != engine && engine_linked(client);
    })) << agent.dirs.log();
    EXPECT_FALSE(wait_for_file_text(agent.dirs.log_path().string(), "shutdown dry-run: would power off now",
                                    std::chrono::seconds(4)))
        << agent.dirs.log();
    snapshot = snapshot_text(client, ++id);
    EXPECT_NE(snapshot.find(kDisarmed), std::string::npos) << snapshot;
}

// The agent's working directory is the test's here, so a relative path names a real file: the
// agent must still refuse it, as it would mean "/" under a login start.
TEST(ProcessHardening, PathsThatAreNotAbsoluteAreNotFoundAndStartNoOpener) {
    TempDir work;
    const fs::path downloads = work.path() / "Downloads";
    fs::create_directories(downloads);
    test_files::write_file(downloads / "movie.mkv", "x");
    const fs::path relative = fs::relative(downloads, fs::current_path());
    ASSERT_TRUE(fs::exists(relative / "movie.mkv"));
    const fs::path opened = work.path() / "opened.txt";

    ProcessTray agent({}, {{"xdg-open", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'\n"}});
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    WsTestClient& client = *agent.client;
    std::int64_t id = 10;
    // A task the engine keeps in a relative folder, as an engine may report it.
    const auto submitted = client.call(
        ++id, "daemon.task.create",
        json::object{{"request", json::object{{"url", "https://downloads.example/movie.mkv"},
                                              {"filename", "movie.mkv"},
                                              {"saveDir", relative.string()}}},
                     {"unattended", true}});
    ASSERT_EQ(process_error_code(submitted), "") << json::serialize(submitted);
    const json::value& result = submitted.at("result");
    const json::value* task_id = result.is_object() ? result.as_object().if_contains("taskId") : nullptr;
    ASSERT_TRUE(task_id != nullptr && task_id->is_string()) << json::serialize(submitted);

    struct Row {
        const char* name;
        const char* method;
        json::object params;
    };
    const Row rows[] = {
        {"the empty path", "agent.platform.openPath", {{"path", ""}, {"reveal", false}}},
        {"the empty path revealed", "agent.platform.openPath", {{"path", ""}, {"reveal", true}}},
        {"a relative folder", "agent.platform.openPath", {{"path", relative.string()}, {"reveal", false}}},
        {"a relative file revealed", "agent.platform.openPath",
         {{"path", (relative / "movie.mkv").string()}, {"reveal", true}}},
        {"a task in a relative folder", "agent.platform.openTask", {{"taskId", *task_id}}},
        {"a task revealed in a relative folder", "agent.platform.revealTask", {{"taskId", *task_id}}},
        {"a path no file can have", "agent.platform.openPath", {{"path", downloads.string() + std::string(1, '\0')}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = client.call(++id, row.method, row.params);
        EXPECT_EQ(process_error_code(reply), "notFound") << json::serialize(reply);
    }
    EXPECT_FALSE(fs::exists(opened)) << read_file(opened.string());

    // The same folder named absolutely opens, so nothing above was merely slow to start.
    const auto absolute = client.call(++id, "agent.platform.openPath", json::object{{"path", downloads.string()}});
    ASSERT_EQ(process_error_code(absolute), "") << json::serialize(absolute);
    // The opener's shell creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(eventually([&] { return read_file(opened.string()).find('\n') != std::string::npos; }));
    EXPECT_EQ(read_file(opened.string()), downloads.string() + "\n");
}

TEST(ProcessHardening, AClipboardToolsOwnChildEndsWithItAtTheDeadline) {
    TempDir work;
    const fs::path pids = work.path() / "pids";
    const json::object state{
        {"preferences", json::object{{"revision", 1}, {"values", json::object{{"general.clipboard_watch", true}}}}}};
    {
        // A wrapper that starts a child holding its output, then waits for it: the agent gives up
        // on the wrapper at its deadline.
        ProcessTray agent({}, {{"xclip", "sleep 300 &\necho $! >> '" + pids.string() + "'\nwait\n"}}, state);
        ASSERT_TRUE(agent.ready()) << agent.dirs.log();
        ASSERT_TRUE(eventually([&] { return read_file(pids.string()).find('\n') != std::string::npos; }))
            << agent.dirs.log();
        std::istringstream lines(read_file(pids.string()));
        std::string first;
        std::getline(lines, first);
        const pid_t child = static_cast<pid_t>(std::stol(first));
        EXPECT_TRUE(eventually([&] { return !process_alive(child); }, std::chrono::seconds(15)))
            << "the clipboard tool's child " << child << " outlived the tool's deadline";
    }
    // Whatever is left (on a failure, or a tool started as the agent stopped) goes now.
    std::istringstream lines(read_file(pids.string()));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
    }
}

// The resident memory of a process, in bytes (0 once it is gone).
std::uint64_t resident_bytes(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The sequence of the last event the agent's hub published, through a short connection of its own.
std::uint64_t hub_sequence(const AgentDirs& dirs) {
    auto client = dirs.client_after_hello();
    if (!client) return 0;
    const auto reply = client->call(2, "system.snapshot");
    const auto* result = reply.as_object().if_contains("result");
    const auto* sequence = result != nullptr && result->is_object() ? result->as_object().if_contains("sequence") : nullptr;
    return sequence != nullptr ? sequence->to_number<std::uint64_t>() : 0;
}

// Keep-awake follows the active downloads for the agent's whole life: a transfer that keeps
// stalling switches it off and on again tens of thousands of times, and that must leave nothing
// behind in the agent.
TEST(ProcessHardening, KeepAwakeSwitchedOffAndOnAgainAndAgainHoldsNoMoreMemory) {
#if defined(QUORVALE_SANITIZED)
    GTEST_SKIP() << "the address sanitizer holds freed memory back in its quarantine: resident memory says nothing";
#endif
    // Each tick the engine reports its one transfer stalled and running again a thousand times.
    Scenario scenario(R"({"transferMs": 3600000, "stallsPerTick": 1000})");
    const json::object state{
        {"preferences", json::object{{"revision", 1},
                                     // It lives past the first update check, which a release build would send out.
                                     {"values", json::object{{"download.keep_awake", true}, {"general.auto_check_update", false}}}}}};
    ProcessTray agent({{"QUORVALE_DAEMON_SCENARIO", scenario.path.string()}, {"QUORVALE_LOG_LEVEL", "info"}}, {}, state);
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const auto created = agent.client->call(
        10, "daemon.task.create",
        json::object{{"request", json::object{{"url", "https://downloads.example/stalling.iso"}}}, {"unattended", true}});
    ASSERT_EQ(process_error_code(created), "") << json::serialize(created);
    // This client would be sent every event; the agent is watched through short ones from now on.
    agent.client.reset();

    // The agent's hub counts the events: each stall is two, keep-awake off and on again.
    std::uint64_t sequence = 0;
    // Asked seldom: every connection costs the agent a little too.
    const auto past = [&](std::uint64_t events) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while ((sequence = hub_sequence(agent.dirs)) < events) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return true;
    };
    ASSERT_TRUE(past(20'000)) << sequence;  // past the start and the first filling of every buffer
    const std::uint64_t before = resident_bytes(agent.process->pid());
    const std::uint64_t from = sequence;
    ASSERT_TRUE(past(from + 50'000)) << sequence;
    const std::uint64_t after = resident_bytes(agent.process->pid());
    // A record kept per switch would add some 4 MiB over these 25,000 switches.
    EXPECT_LT(after, before + 2 * 1024 * 1024)
        << "resident " << before << " -> " << after << " bytes over " << (sequence - from) << " events";
}

// A server has no one to hand its engine to: whatever ends it, the engine it started ends first.
TEST(ProcessHardening, AServerStopsTheEngineItStartedOnEveryWayOut) {
    struct Row {
        const char* name;
        const char* scenario;
        std::vector<int> signals;  // sent once the engine runs, each after the previous one was taken
        int status;
        const char* said;  // on standard error
    };
    const Row rows[] = {
        {"an engine of the wrong kind", R"({"protocolVersion": 99})", {}, 1,
         "Error: \"fatal daemon connection error: ProtocolIncompatible\""},
        {"an engine that never links, then a quit", R"({"refuseUpgrade": true})", {SIGTERM}, 0,
         "stopping the quorvaled this agent started"},
        {"an engine that never links, then a forced quit", R"({"refuseUpgrade": true})", {SIGTERM, SIGINT}, 0,
         "second shutdown signal received: forcing exit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentDirs dirs;
        Scenario scenario(row.scenario);
        auto env = dirs.env();
        env.erase("QUORVALE_AGENT_BIND");
        env["QUORVALE_BIND"] = "127.0.0.1:0";
        env["QUORVALE_DAEMON_SCENARIO"] = scenario.path.string();
        ChildProcess agent(QUORVALE_AGENT_BINARY, {"--server"}, env);
        if (!row.signals.empty()) {
            // The engine runs, and the agent cannot link to it.
            ASSERT_TRUE(agent.wait_for_stderr("treating it as stale", kStartLimit)) << agent.stderr_text();
            ASSERT_GT(find_engine(dirs.engine_data.path()), 0);
            agent.signal(row.signals.front());
            if (row.signals.size() > 1) {
                ASSERT_TRUE(agent.wait_for_stderr("full quit requested", kStartLimit)) << agent.stderr_text();
                agent.signal(row.signals[1]);
            }
        }
        EXPECT_EQ(agent.wait_exit(std::chrono::seconds(40)), row.status) << agent.stderr_text();
        EXPECT_NE(agent.stderr_text().find(row.said), std::string::npos) << agent.stderr_text();
        EXPECT_EQ(find_engine(dirs.engine_data.path()), -1) << "the engine outlived the server\n" << agent.stderr_text();
    }
}

}  // namespace
}  // namespace quorvale::e2e
