// server_mode_test.cpp: `quorvale-agent --server` against the stand-in engine: a bind address it
// refuses, the first-run setup of the access key and the key after a restart, the query reader, blob
// uploads, a task file streamed from the engine, and the two-stage shutdown on signals.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

constexpr std::string_view kServerKey = "e2e-key-123";

using ServerAgent = ServerProcess;

const Headers kJsonBody{{"Content-Type", "application/json"}};

Headers key_header(std::string_view key = kServerKey) { return {{"Authorization", "Bearer " + std::string(key)}}; }

std::vector<std::string> header_lines(const HttpReply& reply) {
    std::vector<std::string> out;
    for (const auto& field : reply.headers) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(name + ": " + std::string(field.value()));
    }
    return out;
}

std::string engine_log(const AgentDirs& dirs) { return read_file((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string()); }

TEST(ServerMode, AnAddressThatIsNoSocketAddressEndsTheStartWithItsError) {
    for (const std::string bind : {"localhost:17800", "8080", "1.2.3:80"}) {
        SCOPED_TRACE(bind);
        AgentDirs dirs;
        auto env = dirs.env();
        env["QUORVALE_BIND"] = "  " + bind + " ";
        ChildProcess agent(QUORVALE_AGENT_BINARY, {"--server"}, env);
        EXPECT_EQ(agent.wait_exit(kStartLimit), 1);
        EXPECT_NE(agent.stderr_text().find("Error: InvalidBind(\"" + bind + ": invalid socket address syntax\")"),
                  std::string::npos)
            << agent.stderr_text();
        EXPECT_FALSE(fs::exists(dirs.agent_dir() / "agent.lock")) << "nothing else started";
    }
}

// A log filter variable that says nothing usable leaves the info level on: the warning about the
// refused key and the line that tells where the server listens are both written.
TEST(ServerMode, AnEmptyOrUnreadableLogFilterLogsAtInfo) {
    for (const std::string& filter : {std::string(), std::string("de\xff" "bug")}) {
        SCOPED_TRACE(filter.size());
        AgentDirs dirs;
        ServerAgent agent(dirs, {{"QUORVALE_LOG", filter}, {"QUORVALE_TOKEN", "short"}});
        const std::string said = agent.process->stderr_text();
        EXPECT_NE(agent.port, 0) << said;
        EXPECT_NE(said.find("QUORVALE_TOKEN does not meet the access key policy; ignored"), std::string::npos) << said;
    }
}

TEST(ServerMode, SetupOpensTheServerOnceAndItsKeyGuardsUploadsAndFilesAcrossARestart) {
    AgentDirs dirs;
    TempDir scenario_dir;
    const auto scenario = scenario_dir.path() / "scenario.json";
    std::ofstream(scenario) << R"({"transferMs": 50})";
    const std::map<std::string, std::string> extra{{"QUORVALE_DAEMON_SCENARIO", scenario.string()}};
    {
        ServerAgent agent(dirs, extra);
        ASSERT_NE(agent.port, 0) << agent.process->stderr_text();

        // The route waits for the engine link; the client gives up sooner, so it asks again.
        HttpReply status;
        ASSERT_TRUE(eventually([&] { return (status = agent.call("GET", "/api/v1/setup/status")).status == 200u; }))
            << status.body << agent.process->stderr_text();
        EXPECT_EQ(status.body, R"({"setupRequired":true,"minLength":8})");
        EXPECT_EQ(agent.call("GET", "/api/web/logs/export", key_header()).status, 401u) << "no key matches before setup";

        const HttpReply short_key = agent.call("POST", "/api/v1/setup", kJsonBody, R"({"token":"ab1"})");
        EXPECT_EQ(short_key.status, 400u);
        EXPECT_EQ(short_key.body, R"({"error":"access key must be at least 8 characters"})");
        const HttpReply letters = agent.call("POST", "/api/v1/setup", kJsonBody, R"({"token":"abcdefgh"})");
        EXPECT_EQ(letters.body, R"({"error":"access key must contain both letters and digits"})");
        const HttpReply done = agent.call("POST", "/api/v1/setup", kJsonBody, R"({"token":")" + std::string(kServerKey) + R"("})");
        EXPECT_EQ(done.status, 200u);
        EXPECT_EQ(done.body, R"({"ok":true})");
        const HttpReply again = agent.call("POST", "/api/v1/setup", kJsonBody, R"({"token":"other-key-1"})");
        EXPECT_EQ(again.status, 409u);
        EXPECT_EQ(again.body, R"({"error":"setup already completed"})");

        // The query reader refuses a repeated token before any key is compared.
        const HttpReply repeated = agent.call("GET", "/api/web/logs/export?token=a&token=b");
        EXPECT_EQ(repeated.status, 400u);
        EXPECT_EQ(repeated.body.rfind("Failed to deserialize query string", 0), 0u) << repeated.body;
        // Loopback clients are never throttled, however often they are refused.
        for (int i = 0; i < 12; ++i) ASSERT_EQ(agent.call("GET", "/api/web/logs/export", key_header("wrong")).status, 401u);
        // The export gathers the logs: on a loaded machine that can take the sanitized build seconds.
        const HttpReply logs = agent.call("GET", "/api/web/logs/export?token=" + std::string(kServerKey), {}, {},
                                          std::chrono::seconds(30));
        EXPECT_EQ(logs.status, 200u);
        EXPECT_EQ(logs.body.substr(0, 2), "PK");

        // One byte over 4 MiB: a bare 413 and the engine never sees it; 10 bytes reach its store.
        // Refused on its announced length, before the client has to send any of it.
        const std::string oversized = raw_request_text("POST", "/api/web/blobs/torrents", "127.0.0.1", key_header(), "",
                                                       std::size_t{4'194'305});
        const HttpReply too_large = http_exchange(agent.port, oversized);
        // Without the key the answer is 401 whatever the body announces: the body is never read.
        const std::string unkeyed = raw_request_text("POST", "/api/web/blobs/plugins", "127.0.0.1", {}, "",
                                                     std::size_t{100'000'000});
        EXPECT_EQ(http_exchange(agent.port, unkeyed).status, 401u);
        EXPECT_EQ(too_large.status, 413u);
        EXPECT_TRUE(too_large.body.empty());
        EXPECT_EQ(engine_log(dirs).find("blob stored"), std::string::npos);
        const HttpReply stored = agent.call("POST", "/api/web/blobs/torrents", key_header(), "d4:infoe12");
        ASSERT_EQ(stored.status, 200u) << agent.process->stderr_text();
        EXPECT_FALSE(json::parse(stored.body).at("blobId").as_string().empty()) << stored.body;
        EXPECT_TRUE(wait_for_file_text((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string(), "bytes=10"));

        // A finished task's file, which the engine left on disk, asked with a range: the whole
        // file, with the listed headers only.
        const fs::path save_dir = dirs.engine_data.path() / "downloads";
        WsTestClient client(agent.port, key_header());
        ASSERT_TRUE(client.upgraded());
        client.hello();
        const json::value created = client.call(
            3, "daemon.task.create",
            json::object{{"request", json::object{{"url", "https://files.example/clip.mp4"}, {"fileName", "clip.mp4"},
                                                  {"saveDir", save_dir.string()}}},
                         {"hintFileSize", 10}});
        ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
        const std::string id(created.at("result").at("taskId").as_string());
        std::int64_t call_id = 10;
        ASSERT_TRUE(eventually([&] {
            const json::value task = client.call(++call_id, "daemon.task.get", json::object{{"taskId", id}});
            return task.as_object().contains("result") && task.at("result").at("status") == 3;
        }));
        Headers ranged = key_header();
        ranged.emplace_back("Range", "bytes=2-5");
        const HttpReply file = agent.call("GET", "/api/web/files/tasks/" + id, ranged);
        EXPECT_EQ(file.status, 200u);
        EXPECT_EQ(file.body, "abcdefghij");
        EXPECT_EQ(test_files::read_file(save_dir / "clip.mp4"), "abcdefghij");
        EXPECT_EQ(header_lines(file), (std::vector<std::string>{"cache-control: no-store", "referrer-policy: no-referrer",
                                                                "x-content-type-options: nosniff", "content-type: video/mp4",
                                                                "content-length: 10",
                                                                "content-disposition: attachment; filename=\"clip.mp4\"; filename*=UTF-8''clip.mp4",
                                                                "content-security-policy: sandbox", "connection: close"}))
            << "the client asked to close; the engine's ETag, Accept-Ranges and Content-Range stay behind";
        EXPECT_EQ(agent.call("GET", "/api/web/files/tasks/no-such-task", key_header()).status, 404u);
        EXPECT_EQ(agent.call("GET", "/api/web/files/tasks/" + id).status, 401u);

        agent.process->signal(SIGTERM);
        EXPECT_EQ(agent.process->wait_exit(kStartLimit), 0) << agent.process->stderr_text();
        EXPECT_NE(agent.process->stderr_text().find("shutdown signal received: stopping quorvaled and quorvale-agent"),
                  std::string::npos);
        EXPECT_EQ(agent.process->stderr_text().find("vezazazoz shutdown request timed out"), std::string::npos);
        EXPECT_EQ(find_engine(dirs.engine_data.path()), -1) << "the engine was asked to stop and did, before the agent";
        EXPECT_EQ(agent.process->stderr_text().find(kServerKey), std::string::npos)
            << "the key, sent in bodies, headers and ?token=, is never logged";
    }
    {
        ServerAgent agent(dirs, extra);
        ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
        HttpReply status;
        ASSERT_TRUE(eventually([&] { return (status = agent.call("GET", "/api/v1/setup/status")).status == 200u; }));
        EXPECT_EQ(status.body, R"({"setupRequired":false,"minLength":8})");
        EXPECT_EQ(agent.call("GET", "/api/web/exports/diagnostics", key_header()).status, 200u);
        EXPECT_EQ(agent.call("GET", "/api/web/exports/diagnostics", key_header("other-key-1")).status, 401u);
        agent.process->signal(SIGTERM);
        EXPECT_EQ(agent.process->wait_exit(kStartLimit), 0) << agent.process->stderr_text();
    }
}

// The fixture UI, loaded by headless Chromium: its script, served from the web root with its type,
// asks the server whether setup is needed and shows the answer in the page.
TEST(ServerMode, ABrowserLoadsTheWebUiWhichReadsTheSetupStatus) {
    const fs::path browser = "/usr/bin/chromium";
    ASSERT_TRUE(fs::exists(browser)) << "scripts/setup installs the Debian package chromium";
    AgentDirs dirs;
    ServerAgent agent(dirs, {{"QUORVALE_WEBROOT", QUORVALE_E2E_WEB_ROOT}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));
    EXPECT_EQ(agent.call("GET", "/settings/network").body, read_file(std::string(QUORVALE_E2E_WEB_ROOT) + "/index.html"))
        << "a client-side route is answered with the index";

    TempDir profile;
    const std::string dom = (profile.path() / "dom.html").string();
    const std::string command = "exec " + browser.string() +
                                " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                                " --disable-background-networking --disable-component-update --disable-sync"
                                " --user-data-dir=" + (profile.path() / "data").string() +
                                " --dump-dom http://127.0.0.1:" + std::to_string(agent.port) + "/ > " + dom;
    ChildProcess chromium("/bin/sh", {"-c", command});
    ASSERT_EQ(chromium.wait_exit(std::chrono::seconds(60)), 0) << chromium.stderr_text();
    EXPECT_NE(read_file(dom).find(R"(<p id="status">200 {"setupRequired":true,"minLength":8}</p>)"), std::string::npos)
        << read_file(dom);

    agent.process->signal(SIGTERM);
    EXPECT_EQ(agent.process->wait_exit(kStartLimit), 0) << agent.process->stderr_text();
}

TEST(ServerMode, ASecondSignalDuringTheQuitEndsTheAgentAtOnce) {
    AgentDirs dirs;
    TempDir scenario_dir;
    const auto scenario = scenario_dir.path() / "scenario.json";
    // The engine never answers its shutdown request: the ordered quit would wait for it.
    std::ofstream(scenario) << R"({"neverAnswer": ["system.shutdown"]})";
    ServerAgent agent(dirs, {{"QUORVALE_DAEMON_SCENARIO", scenario.string()}, {"QUORVALE_TOKEN", std::string(kServerKey)}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));

    agent.process->signal(SIGTERM);
    ASSERT_TRUE(agent.process->wait_for_stderr("full quit requested", kStartLimit)) << agent.process->stderr_text();
    agent.process->signal(SIGINT);
    EXPECT_EQ(agent.process->wait_exit(kStartLimit), 0) << agent.process->stderr_text();
    EXPECT_NE(agent.process->stderr_text().find("second shutdown signal received: forcing exit"), std::string::npos);
    // The quit alone waits 5 s for the engine's answer before it says so, then 20 s for the lease.
    EXPECT_EQ(agent.process->stderr_text().find("vezazazoz shutdown request timed out"), std::string::npos)
        << "the agent ended before the quit gave up on the engine";
}

}  // namespace
}  // namespace quorvale::e2e
