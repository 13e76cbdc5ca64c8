// The management API of the running agent: /ping, the guards, the token checks and the endpoint
// switches, which agent.gateway.patch changes for the very next request; the takeover download
// reaching the engine through capture, a task created and listed through the resource routes, and
// the language a server-mode agent reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

// One request to the agent's listener with the Host value a local client sends.
HttpReply api_call(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = {}, std::string host = {}) {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    return http_exchange(port, raw_request_text(method, target, host, headers, body));
}

std::string message_of(const HttpReply& reply) {
    boost::system::error_code error;
    const auto parsed = boost::json::parse(reply.body, error);
    if (error || !parsed.is_object() || !parsed.as_object().contains("message")) return "<" + reply.body + ">";
    return std::string(parsed.at("message").as_string());
}

bool patch_ok(WsTestClient& client, std::int64_t id, boost::json::object params) {
    const auto reply = client.call(id, "agent.gateway.patch", std::move(params));
    return reply.is_object() && reply.as_object().contains("result");
}

// A running agent linked to its engine, with the management API on and `token` as its key.
struct ApiAgent : TrayAgent {
    std::uint16_t port = 0;

    explicit ApiAgent(const std::string& token, std::int64_t patch_id) : TrayAgent({.capabilities = {}}) {
        if (!engine_up()) return;
        port = dirs.wait_for_port();
        if (!patch_ok(*client, patch_id, {{"apiEnabled", true}, {"userToken", token}})) port = 0;
    }
    bool ready() const { return port != 0; }
};

TEST(ManagementApi, PingGuardsTokensAndSwitchesOfTheRunningAgent) {
    AgentDirs dirs;
    auto process = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();

    // /ping needs no token and names the agent.
    const HttpReply ping = api_call(port, "GET", "/ping");
    ASSERT_EQ(ping.status, 200u) << ping.body << dirs.log();
    const auto body = boost::json::parse(ping.body).as_object();
    ASSERT_GE(body.size(), 4u);
    auto member = body.begin();
    EXPECT_EQ((member++)->key(), "success");
    EXPECT_EQ((member++)->key(), "app");
    EXPECT_EQ((member++)->key(), "version");
    EXPECT_EQ((member++)->key(), "message");
    EXPECT_EQ(body.at("app"), boost::json::value("Quorvale"));
    EXPECT_EQ(body.at("message"), boost::json::value("pong"));
    // The device-link operations are built in: no placeholder is announced for them.
    EXPECT_EQ(dirs.log().find("device-link operations are a placeholder"), std::string::npos) << dirs.log();
    // A tray agent reports no language.
    EXPECT_FALSE(body.contains("language")) << ping.body;

    // A foreign Host is refused by the guard of a loopback-only listener.
    const HttpReply foreign = api_call(port, "GET", "/ping", {}, {}, "evil.example");
    EXPECT_EQ(foreign.status, 403u);
    EXPECT_EQ(message_of(foreign), "Forbidden host");

    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << dirs.log();
    // Once the engine is ready the device link announces itself with the desktop platform.
    ASSERT_TRUE(eventually([&] {
        return api_call(port, "GET", "/ping").body.find(R"("linkPlatform":"macos")") != std::string::npos;
    })) << api_call(port, "GET", "/ping").body << dirs.log();
    // The switches follow the stored settings: takeover on by default.
    const Headers from_extension = {{"x-quorvale-client", "extension"}};
    const std::string download = R"({"url":"https://u:p@files.example/a.iso?sig=1"})";
    ASSERT_TRUE(eventually([&] { return api_call(port, "POST", "/download", from_extension, download).status != 404; }));

    // No token configured: the client header alone passes, and the download is parked for the user.
    HttpReply reply = api_call(port, "POST", "/download", {}, download);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(message_of(reply), "missing X-Quorvale-Client header");
    reply = api_call(port, "POST", "/download", from_extension, download);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(message_of(reply), "download accepted");
    EXPECT_EQ(dirs.log().find("u:p@"), std::string::npos) << "the log shows the URL's credentials";

    // A token set through the gateway settings is what the takeover check reads next.
    ASSERT_TRUE(patch_ok(client, 10, {{"userToken", "api-token-12345"}}));
    reply = api_call(port, "POST", "/download", from_extension, download);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(message_of(reply), "invalid or missing token");
    Headers with_token = from_extension;
    with_token.emplace_back("x-quorvale-token", "api-token-12345");
    EXPECT_EQ(api_call(port, "POST", "/download", with_token, download).status, 200u);

    // Switching the takeover group off takes effect on the next request.
    ASSERT_TRUE(patch_ok(client, 11, {{"takeoverEnabled", false}}));
    reply = api_call(port, "POST", "/download", with_token, download);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(message_of(reply), "unknown endpoint");
    ASSERT_TRUE(patch_ok(client, 12, {{"takeoverEnabled", true}}));
    EXPECT_EQ(api_call(port, "POST", "/download", with_token, download).status, 200u);

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(kStartLimit), 0) << dirs.log();
}

TEST(ApiHost, ATakeoverDownloadBecomesATaskOfTheEngine) {
    AgentDirs dirs;
    std::filesystem::create_directories(dirs.agent_dir());
    std::ofstream(dirs.agent_dir() / "agent-state.json")
        << R"({"preferences":{"revision":1,"values":{"download.silent_download":true}}})";
    auto process = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << dirs.log();

    const Headers from_extension = {{"x-quorvale-client", "extension"}};
    ASSERT_TRUE(eventually([&] {
        return api_call(port, "POST", "/download", from_extension, R"({"url":"https://downloads.example/ready"})")
                   .status != 404;
    }));
    const HttpReply accepted = api_call(port, "POST", "/download", from_extension,
                                               R"({"url":"\nhttps://downloads.example/takeover.bin","filename":"t.bin"})");
    EXPECT_EQ(accepted.status, 200u) << accepted.body << dirs.log();
    EXPECT_EQ(message_of(accepted), "download accepted");
    const auto listed = boost::json::serialize(client.call(20, "daemon.task.list"));
    EXPECT_NE(listed.find("https://downloads.example/takeover.bin"), std::string::npos) << listed;

    // A blank address never reaches capture, and an unreadable body is refused before the host.
    const HttpReply blank = api_call(port, "POST", "/download", from_extension, R"({"url":" \n\t"})");
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(message_of(blank), "url is required");
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(api_call(port, "POST", "/download", from_extension, deep).status, 400u);
    const auto after = boost::json::serialize(client.call(21, "daemon.task.list"));
    EXPECT_EQ(after.find("\\t"), std::string::npos) << after;

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(kStartLimit), 0) << dirs.log();
}

// The resource routes of the running agent: a task created through POST /api/v1/tasks reaches the
// stand-in engine and comes back in the listings the agent mirrors from the engine's events.
TEST(ManagementApi, ATaskCreatedThroughTheResourceRoutesIsListed) {
    const std::string token = "resource-token-1234";
    ApiAgent agent(token, 30);
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const std::uint16_t port = agent.port;
    const AgentDirs& dirs = agent.dirs;
    const Headers with_token = {{"x-quorvale-token", token}};
    HttpReply info;
    ASSERT_TRUE(eventually([&] {
        info = api_call(port, "GET", "/api/v1/info", with_token);
        return info.status == 200u;
    })) << info.status << " " << info.body << dirs.log();
    EXPECT_NE(info.body.find(R"({"name":"Quorvale","version":")"), std::string::npos) << info.body;

    // The body limit answers first, and a body is never looked at without the token.
    const std::string oversized = raw_request_text("POST", "/api/v1/tasks", "127.0.0.1:" + std::to_string(port), {}, "",
                                                   std::size_t{4'194'305});
    EXPECT_EQ(http_exchange(port, oversized).status, 413u);
    const HttpReply no_token = api_call(port, "POST", "/api/v1/tasks", {}, "{not json");
    EXPECT_EQ(no_token.status, 401u);
    EXPECT_EQ(message_of(no_token), "invalid or missing token");

    const HttpReply created =
        api_call(port, "POST", "/api/v1/tasks", with_token, R"({"url":"https://downloads.example/api.bin","startPaused":true})");
    ASSERT_EQ(created.status, 200u) << created.body << dirs.log();
    EXPECT_EQ(created.headers.count("cache-control"), 0u);
    const auto task_id = std::string(boost::json::parse(created.body).at("taskId").as_string());
    ASSERT_FALSE(task_id.empty()) << created.body;

    HttpReply listed;
    ASSERT_TRUE(eventually([&] {
        listed = api_call(port, "GET", "/api/v1/tasks", with_token);
        return listed.status == 200u && listed.body.find(task_id) != std::string::npos;
    })) << listed.body << dirs.log();
    const auto tasks = boost::json::parse(listed.body).as_array();
    const auto mine = std::find_if(tasks.begin(), tasks.end(), [&](const boost::json::value& task) {
        return task.at("taskId") == boost::json::value(task_id);
    });
    ASSERT_NE(mine, tasks.end()) << listed.body;
    EXPECT_EQ(mine->at("url"), boost::json::value("https://downloads.example/api.bin"));

    const HttpReply one = api_call(port, "GET", "/api/v1/tasks/" + task_id, with_token);
    EXPECT_EQ(one.status, 200u);
    EXPECT_EQ(boost::json::parse(one.body).at("taskId"), boost::json::value(task_id));
    const HttpReply unknown = api_call(port, "GET", "/api/v1/tasks/no-such-task", with_token);
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(message_of(unknown), "not found");
    EXPECT_EQ(unknown.headers["cache-control"], "no-store");

    // Site logins live in the engine; what the API lists and echoes never holds the password.
    const HttpReply saved =
        api_call(port, "PUT", "/api/v1/site-auth", with_token, R"({"site":"files.example","user":"ann","pass":"pw-9"})");
    EXPECT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(saved.body, R"({"site":"files.example","user":"ann"})");
    const HttpReply logins = api_call(port, "GET", "/api/v1/site-auth", with_token);
    EXPECT_EQ(logins.status, 200u);
    EXPECT_EQ(logins.body, R"([{"site":"files.example","user":"ann"}])");

    // An action goes to the engine: deleted there, the task leaves the listing.
    const HttpReply deleted = api_call(port, "DELETE", "/api/v1/tasks/" + task_id + "?deleteFiles=false", with_token);
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_EQ(message_of(deleted), "ok");
    EXPECT_TRUE(eventually([&] {
        return api_call(port, "GET", "/api/v1/tasks", with_token).body.find(task_id) == std::string::npos;
    }));

    agent.process->signal(SIGTERM);
    EXPECT_EQ(agent.process->wait_exit(kStartLimit), 0) << dirs.log();
}

TEST(ApiHost, AServerModePingCarriesTheConfiguredLanguage) {
    AgentDirs dirs;
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_BIND"] = "127.0.0.1:0";
    env["QUORVALE_TOKEN"] = "server-key-1234";
    env["QUORVALE_LANG"] = "zh";
    ChildProcess process(QUORVALE_AGENT_BINARY, {"--server"}, env);
    ASSERT_TRUE(process.wait_for_stderr("quorvale-agent gateway listening", kStartLimit)) << process.stderr_text();
    std::smatch match;
    const std::string text = process.stderr_text();
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(gateway listening address=127\.0\.0\.1:([0-9]+))")));
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

    HttpReply ping;
    ASSERT_TRUE(eventually([&] {
        ping = api_call(port, "GET", "/ping");
        return ping.status == 200u;
    })) << ping.status << " " << ping.body << process.stderr_text();
    const auto body = boost::json::parse(ping.body).as_object();
    ASSERT_TRUE(body.contains("language")) << ping.body;
    EXPECT_EQ(body.at("language"), boost::json::value("zh"));

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text();
}

// A plugin package goes to the engine's blob store, is installed by its blob id, and what the
// plugin still lacks is answered once; the plugin is then switched, set up and removed by identity.
TEST(ManagementApi, APluginInstalledThroughTheBlobStoreIsManagedByItsIdentity) {
    const std::string token = "plugin-token-5678";
    ApiAgent agent(token, 31);
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const std::uint16_t port = agent.port;
    const AgentDirs& dirs = agent.dirs;
    const Headers with_token = {{"x-quorvale-token", token}};
    ASSERT_TRUE(eventually([&] { return api_call(port, "GET", "/api/v1/plugins", with_token).status == 200u; })) << dirs.log();

    // The stand-in engine takes a package that names its plugin.
    const std::string package = R"({"identity":"demo.plugin","version":"1.2.0","missingComponents":["ffmpeg"]})";
    const HttpReply installed = api_call(port, "POST", "/api/v1/plugins/install", with_token, package);
    ASSERT_EQ(installed.status, 200u) << installed.body << dirs.log();
    EXPECT_EQ(installed.body, R"({"identity":"demo.plugin","missingComponents":["ffmpeg"]})");
    const HttpReply listed = api_call(port, "GET", "/api/v1/plugins", with_token);
    EXPECT_NE(listed.body.find(R"("identity":"demo.plugin")"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"("version":"1.2.0")"), std::string::npos) << listed.body;

    // A package the engine cannot read is the client's fault, with the engine's reason.
    const HttpReply unreadable = api_call(port, "POST", "/api/v1/plugins/install", with_token, "PK\x03\x04 not a package");
    EXPECT_EQ(unreadable.status, 400u) << unreadable.body;
    EXPECT_EQ(message_of(unreadable), "invalid plugin package: not a JSON object");

    EXPECT_EQ(api_call(port, "PUT", "/api/v1/plugins/demo.plugin/enabled", with_token, R"({"enabled":false})").status, 200u);
    EXPECT_EQ(api_call(port, "PUT", "/api/v1/plugins/demo.plugin/settings", with_token, R"({"quality":"high"})").status, 200u);
    const std::string now = api_call(port, "GET", "/api/v1/plugins", with_token).body;
    EXPECT_NE(now.find(R"("enabled":false)"), std::string::npos) << now;
    EXPECT_NE(now.find(R"("settingsValues":{"quality":"high"})"), std::string::npos) << now;
    EXPECT_EQ(api_call(port, "DELETE", "/api/v1/plugins/demo.plugin", with_token).status, 200u);
    const HttpReply gone = api_call(port, "DELETE", "/api/v1/plugins/demo.plugin", with_token);
    EXPECT_EQ(gone.status, 404u) << gone.body;
    EXPECT_EQ(api_call(port, "GET", "/api/v1/plugins", with_token).body, "[]");
}

}  // namespace
}  // namespace quorvale::e2e
