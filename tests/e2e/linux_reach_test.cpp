// Features a Linux user reaches end to end with the real agent and the stand-in engine: site
// logins read and deleted and tasks renamed or moved to another address through the management
// API and /rpc; a finished download's file on disk, opened and revealed through xdg-open; links
// and torrent files named on the command line, handed to a running agent or opened by a new one.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

// A tray agent linked to its engine, with the management API on, and `xdg-open` on its PATH
// recording what it was asked to open.
struct LinuxReachTools {
    TempDir tools;
    fs::path opened_log() const { return tools.path() / "opened.txt"; }

    // The agent's start with the recording opener first on its PATH.
    TrayAgentOptions written(std::vector<std::string> args) const {
        write_script(tools.path() / "xdg-open", "printf '%s\\n' \"$@\" >> '" + opened_log().string() + "'\n");
        return {.env = {{"PATH", path_with_first(tools.path())}},
                // The system's handler table of this build, as the application's bundle sees it.
                .files = {{"launch-services.json", R"({"bundleIdentifier":"com.quorvale.app"})"}},
                .args = std::move(args)};
    }
};

struct LinuxReachAgent : LinuxReachTools, TrayAgent {
    static constexpr std::string_view kToken = "linux-reach-token-1";
    std::uint16_t port = 0;

    explicit LinuxReachAgent(std::vector<std::string> args = {}) : TrayAgent(written(std::move(args))) {
        if (!engine_up()) return;
        port = dirs.wait_for_port();
        const auto patched = client->call(2, "agent.gateway.patch", json::object{{"apiEnabled", true}, {"userToken", kToken}});
        if (!patched.is_object() || !patched.as_object().contains("result")) port = 0;
    }
    // The agent stops before its tools go.
    ~LinuxReachAgent() { stop(); }
    bool ready() const { return port != 0; }

    HttpReply api(const std::string& method, const std::string& target, const std::string& body = {}) const {
        const Headers headers = {{"x-quorvale-token", std::string(kToken)}};
        return http_exchange(port, raw_request_text(method, target, "127.0.0.1:" + std::to_string(port), headers, body));
    }
    json::value rpc(const std::string& method, json::object params) { return client->call(++next_id, method, std::move(params)); }
};

// The engine's own words in a forwarded error: the text of the error and its data.
std::string reach_error_message(const json::value& reply) {
    const auto* error = reply.is_object() ? reply.as_object().if_contains("error") : nullptr;
    return error == nullptr ? std::string() : json::serialize(*error);
}

// The structured data of a forwarded error; null when the reply is no error.
json::value reach_error_data(const json::value& reply) {
    const auto* error = reply.is_object() ? reply.as_object().if_contains("error") : nullptr;
    const auto* data = error != nullptr && error->is_object() ? error->as_object().if_contains("data") : nullptr;
    return data == nullptr ? json::value(nullptr) : *data;
}

TEST(LinuxReach, SiteLoginsAreReadAndDeletedThroughTheApiAndRpc) {
    LinuxReachAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    ASSERT_EQ(agent.api("PUT", "/api/v1/site-auth", R"({"site":"files.example","user":"ann","pass":"pw-9"})").status, 200u);

    const HttpReply read = agent.api("GET", "/api/v1/site-auth/files.example");
    ASSERT_EQ(read.status, 200u) << read.body << agent.dirs.log();
    EXPECT_EQ(json::parse(read.body), json::parse(R"({"site":"files.example","user":"ann","pass":"pw-9"})")) << read.body;
    const auto through_rpc = agent.rpc("daemon.siteAuth.get", {{"site", "files.example"}});
    EXPECT_EQ(through_rpc.at("result").at("pass"), "pw-9") << json::serialize(through_rpc);

    const HttpReply deleted = agent.api("DELETE", "/api/v1/site-auth/files.example");
    EXPECT_LT(deleted.status, 300u) << deleted.status << " " << deleted.body;
    EXPECT_EQ(agent.rpc("daemon.siteAuth.get", {{"site", "files.example"}}).at("result"), json::value(nullptr));
    EXPECT_NE(agent.api("GET", "/api/v1/site-auth/files.example").status, 200u) << "no login is left to read";
    EXPECT_EQ(agent.rpc("daemon.siteAuth.list", {}).at("result"), json::array{});
    EXPECT_FALSE(reach_error_message(agent.rpc("daemon.siteAuth.delete", {{"site", "files.example"}})).empty());
}

TEST(LinuxReach, ATaskIsRenamedAndMovedToAnotherAddressThroughTheApiAndRpc) {
    LinuxReachAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const HttpReply created =
        agent.api("POST", "/api/v1/tasks", R"({"url":"https://downloads.example/reach.bin","startPaused":true})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string id(json::parse(created.body).at("taskId").as_string());
    const auto engine_task = [&] { return agent.rpc("daemon.task.get", {{"taskId", id}}).at("result"); };

    const HttpReply renamed = agent.api("POST", "/api/v1/tasks/" + id + "/rename", R"({"fileName":"renamed.bin"})");
    EXPECT_LT(renamed.status, 300u) << renamed.status << " " << renamed.body;
    EXPECT_EQ(engine_task().at("fileName"), "renamed.bin");
    const HttpReply moved = agent.api("PUT", "/api/v1/tasks/" + id + "/url", R"({"url":"https://mirror.example/reach.bin"})");
    EXPECT_LT(moved.status, 300u) << moved.status << " " << moved.body;
    EXPECT_EQ(engine_task().at("url"), "https://mirror.example/reach.bin");

    // The engine's refusals come back as the API's statuses and as /rpc errors.
    EXPECT_EQ(agent.api("POST", "/api/v1/tasks/" + id + "/rename", R"({"fileName":"../x"})").status, 400u);
    EXPECT_EQ(agent.api("POST", "/api/v1/tasks/no-such-task/rename", R"({"fileName":"x"})").status, 404u);
    EXPECT_EQ(agent.api("PUT", "/api/v1/tasks/" + id + "/url", R"({"url":"not a url"})").status, 400u);
    // /rpc passes on the engine's error data as it came: its code and the member it refused.
    EXPECT_EQ(reach_error_data(agent.rpc("daemon.task.rename", {{"taskId", id}, {"fileName", ""}})),
              json::parse(R"({"code":"invalidArgument","retryable":false,"field":"fileName"})"));
    EXPECT_EQ(reach_error_data(agent.rpc("daemon.task.changeUrl", {{"taskId", id}, {"url", "gopher://a.example/x"}})),
              json::parse(R"({"code":"conflict","retryable":false,"field":"url"})"));
    EXPECT_EQ(reach_error_data(agent.rpc("daemon.task.rename", {{"taskId", "no-such-task"}, {"fileName", "x"}})),
              json::parse(R"({"code":"notFound","retryable":false,"field":"taskId"})"));
    EXPECT_EQ(agent.rpc("daemon.task.rename", {{"taskId", id}, {"fileName", "final.bin"}}).at("result"), json::object{});
    EXPECT_EQ(engine_task().at("fileName"), "final.bin");
}

TEST(LinuxReach, AFinishedDownloadIsAFileThatOpensAndRevealsThroughXdgOpen) {
    LinuxReachAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const fs::path downloads = agent.dirs.engine_data.path() / "reach-downloads";
    const auto created = agent.rpc("daemon.task.create",
                                   {{"request", json::object{{"url", "https://files.example/notes.txt"},
                                                             {"saveDir", downloads.string()}}},
                                    {"hintFileSize", 30}});
    ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
    const std::string id(created.at("result").at("taskId").as_string());
    ASSERT_TRUE(eventually([&] { return agent.rpc("daemon.task.get", {{"taskId", id}}).at("result").at("status") == 3; }));

    const fs::path file = downloads / "notes.txt";
    EXPECT_EQ(test_files::read_file(file), "abcdefghijklmnopqrstuvwxyzabcd");

    // Each launch runs on its own: the second call waits until the first opener has recorded, so
    // the record's order is the calls' order.
    const auto opened_lines = [&](std::size_t count) {
        std::vector<std::string> lines;
        const bool got = eventually([&] {
            lines = test_files::lines_of(test_files::read_file(agent.opened_log()));
            return lines.size() >= count;
        });
        return got ? lines : std::vector<std::string>{};
    };
    const auto opened = agent.rpc("agent.platform.openTask", {{"taskId", id}});
    EXPECT_TRUE(opened.as_object().contains("result")) << json::serialize(opened);
    const auto after_open = opened_lines(1);
    ASSERT_EQ(after_open.size(), 1u) << "one opener launched";
    EXPECT_EQ(after_open[0], file.string()) << "the file itself opens";
    const auto revealed = agent.rpc("agent.platform.openPath", {{"path", file.string()}, {"reveal", true}});
    EXPECT_TRUE(revealed.as_object().contains("result")) << json::serialize(revealed);
    const auto after_reveal = opened_lines(2);
    ASSERT_EQ(after_reveal.size(), 2u);
    EXPECT_EQ(after_reveal[1], downloads.string()) << "revealing opens the folder that holds it";
}

// The same environment as the running agent, as a user's second start has it.
std::optional<int> reach_run_agent(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
    ChildProcess second(QUORVALE_AGENT_BINARY, std::move(args), env);
    return second.wait_exit(std::chrono::seconds(20));
}

// The engine's task for `url`, null when it holds none.
json::value reach_engine_task_for(LinuxReachAgent& agent, std::string_view url) {
    const auto listed = agent.rpc("daemon.task.list", {});
    if (!listed.is_object() || !listed.as_object().contains("result")) return nullptr;
    for (const auto& entry : listed.at("result").as_array()) {
        if (entry.at("url") == json::value(std::string(url))) return entry;
    }
    return nullptr;
}

// Whether the agent has told its /rpc client of an event of `type` naming `needle`.
bool reach_saw_event(LinuxReachAgent& agent, std::string_view type, std::string_view needle) {
    for (const auto& message : agent.client->notifications) {
        const std::string text = json::serialize(message);
        if (text.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos && text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// An opened link is captured without a prompt: the engine holds its task at once and the agent
// announces that capture started it; nothing is left waiting for confirmation.
void reach_expect_captured_at_once(LinuxReachAgent& agent, std::string_view url, std::string_view file_name) {
    json::value task;
    EXPECT_TRUE(eventually([&] { return !(task = reach_engine_task_for(agent, url)).is_null(); }))
        << json::serialize(agent.rpc("daemon.task.list", {})) << agent.dirs.log();
    if (task.is_null()) return;
    EXPECT_EQ(task.at("fileName"), json::value(std::string(file_name))) << json::serialize(task);
    const std::string id(task.at("taskId").as_string());
    EXPECT_TRUE(eventually([&] {
        agent.rpc("system.ping", {});
        return reach_saw_event(agent, "captureTasksStarted", id);
    })) << "the running agent announces the captured task";
    EXPECT_EQ(agent.rpc("agent.capture.list", {}).at("result"), json::array{});
}

TEST(LinuxReach, LinksAndTorrentsNamedOnTheCommandLineReachTheRunningAgent) {
    LinuxReachAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const std::string link =
        "quorvale://download?url=https%3A%2F%2Ffiles.example%2Fdeep%20link.bin&filename=%20chosen.bin%20";
    EXPECT_EQ(reach_run_agent(agent.env, {link}), 0) << agent.dirs.log();
    reach_expect_captured_at_once(agent, "https://files.example/deep link.bin", "chosen.bin");

    // A torrent file named by a relative path: its bytes go to the engine as an upload, and the
    // task is made from that upload.
    const fs::path torrent = agent.tools.path() / "x.torrent";
    test_files::write_file(torrent, "d4:infod4:name5:x.bine");
    ChildProcess second("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" x.torrent", QUORVALE_AGENT_BINARY, agent.tools.path().string()},
                        agent.env);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 0) << agent.dirs.log();
    const std::string engine_log = (agent.dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string();
    EXPECT_TRUE(wait_for_file_text(engine_log, "bytes=" + std::to_string(fs::file_size(torrent))))
        << "the torrent file is uploaded to the engine by the running agent\n" << agent.dirs.log();
    EXPECT_TRUE(eventually([&] { return !reach_engine_task_for(agent, "torrent-file://x.torrent").is_null(); }))
        << json::serialize(agent.rpc("daemon.task.list", {}));

    // Texts that are neither links nor torrent files are passed over; the start still ends well.
    EXPECT_EQ(reach_run_agent(agent.env, {"notes.txt"}), 0) << agent.dirs.log();
    EXPECT_EQ(agent.rpc("daemon.task.list", {}).at("result").as_array().size(), 2u);
    EXPECT_FALSE(agent.process->exited()) << "the running agent goes on";
}

// The command the handler table holds for `key`, with `argument` in place of its "%u" or "%f".
std::vector<std::string> reach_handler_command(LinuxReachAgent& agent, const std::string& key, const std::string& argument) {
    const json::value table = json::parse(test_files::read_file(agent.dirs.agent_dir() / "launch-services.json"));
    const auto* entry = table.at("handlers").as_object().if_contains(key);
    const auto* command = entry != nullptr ? entry->as_object().if_contains("command") : nullptr;
    if (command == nullptr) return {};
    std::vector<std::string> out;
    for (const auto& part : command->as_array()) {
        const std::string text(part.as_string());
        out.push_back(text == "%u" || text == "%f" ? argument : text);
    }
    return out;
}

TEST(LinuxReach, TheRegisteredSchemesAndTorrentTypeRunTheAgentWithTheLinkOrFile) {
    LinuxReachAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    for (const char* scheme : {"magnet", "ed2k", "quorvale"}) {
        const auto reply = agent.rpc("agent.platform.setUrlProtocol", {{"scheme", scheme}, {"enabled", true}});
        ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    }
    const auto associated = agent.rpc("agent.platform.setFileAssociation", {{"enabled", true}});
    ASSERT_TRUE(associated.as_object().contains("result")) << json::serialize(associated);

    const std::string program = fs::canonical(QUORVALE_AGENT_BINARY).string();
    for (const char* scheme : {"magnet", "ed2k", "quorvale"}) {
        EXPECT_EQ(reach_handler_command(agent, std::string("url:") + scheme, "LINK"), (std::vector<std::string>{program, "LINK"}))
            << scheme << "\n" << test_files::read_file(agent.dirs.agent_dir() / "launch-services.json");
    }
    EXPECT_EQ(reach_handler_command(agent, "type:org.bittorrent.torrent", "FILE"), (std::vector<std::string>{program, "FILE"}));

    // Run as the system would for a link of the scheme: the running agent captures it.
    auto command = reach_handler_command(agent, "url:quorvale", "quorvale:https%3A%2F%2Ffiles.example%2Fsystem.bin");
    ASSERT_EQ(command.size(), 2u);
    ChildProcess opened(command[0], {command[1]}, agent.env);
    EXPECT_EQ(opened.wait_exit(std::chrono::seconds(20)), 0) << agent.dirs.log();
    reach_expect_captured_at_once(agent, "https://files.example/system.bin", "system.bin");

    // Handing a scheme back drops the agent's command with it.
    const auto handed = agent.rpc("agent.platform.setUrlProtocol", {{"scheme", "ed2k"}, {"enabled", false}});
    ASSERT_TRUE(handed.as_object().contains("result")) << json::serialize(handed);
    EXPECT_EQ(reach_handler_command(agent, "url:ed2k", "LINK"), (std::vector<std::string>{program, "LINK"}))
        << "with no other handler installed the agent stays the default, and its command with it";
}

TEST(LinuxReach, WithNoAgentRunningTheCommandLineStartsOneThatOpensTheLink) {
    LinuxReachAgent agent({"quorvale://download?url=https%3A%2F%2Ffiles.example%2Ffirst.bin"});
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    json::value task;
    EXPECT_TRUE(eventually([&] { return !(task = reach_engine_task_for(agent, "https://files.example/first.bin")).is_null(); }))
        << json::serialize(agent.rpc("daemon.task.list", {})) << agent.dirs.log();
    EXPECT_EQ(agent.rpc("agent.capture.list", {}).at("result"), json::array{});
}

}  // namespace
}  // namespace quorvale::e2e
