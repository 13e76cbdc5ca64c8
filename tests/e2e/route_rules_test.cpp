// route_rules_test.cpp: what the running agent answers at the edges of its routes: request bodies
// with members it does not read at any depth, a request body given as an array, the desktop UI
// program looked up on each integration call, bodies sent where no route takes one, and the
// aria2 file name that needs a token.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

HttpReply rules_call(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
               const std::string& body = {},
               std::chrono::steady_clock::duration step = agent::gateway::testing::kClientStep) {
    return http_exchange(port, raw_request_text(method, target, "127.0.0.1:" + std::to_string(port), headers, body), false,
                         step);
}

std::string rules_message(const HttpReply& reply) {
    boost::system::error_code error;
    const auto parsed = boost::json::parse(reply.body, error);
    if (error || !parsed.is_object() || !parsed.as_object().contains("message")) return "<" + reply.body + ">";
    return std::string(parsed.at("message").as_string());
}

// A tray-mode agent linked to its engine, with the management API and /jsonrpc on and `token` set.
struct RulesAgent : TrayAgent {
    std::uint16_t port = 0;

    explicit RulesAgent(const std::string& token) {
        if (!engine_up()) return;
        const auto patched = client->call(2, "agent.gateway.patch",
                                          boost::json::object{{"apiEnabled", true}, {"jsonrpcEnabled", true},
                                                              {"userToken", token}});
        if (patched.as_object().contains("result")) port = dirs.wait_for_port();
    }
    bool ready() const { return port != 0; }
};

TEST(RouteRules, MembersARecordDoesNotReadMayNestAtAnyDepth) {
    const std::string token = "route-rules-token-1";
    RulesAgent agent(token);
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const Headers with_token = {{"x-quorvale-token", token}};

    const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
    const HttpReply created = rules_call(agent.port, "POST", "/api/v1/tasks", with_token,
                                   R"({"extra":)" + deep + R"(,"url":"https://downloads.example/deep.bin","startPaused":true})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string task_id(boost::json::parse(created.body).at("taskId").as_string());
    EXPECT_TRUE(eventually([&] {
        return rules_call(agent.port, "GET", "/api/v1/tasks", with_token).body.find(task_id) != std::string::npos;
    }));

    // What the record reads keeps its limit: a request body nested past it is refused.
    std::string deep_body = R"({"kind":"formData","fields":{},"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    const HttpReply too_deep = rules_call(agent.port, "POST", "/api/v1/tasks", with_token,
                                    R"({"url":"https://downloads.example/b.bin","body":)" + deep_body + "}");
    EXPECT_EQ(too_deep.status, 400u);
    EXPECT_NE(rules_message(too_deep).find("invalid create payload: recursion limit exceeded at line 1 column "),
              std::string::npos)
        << too_deep.body;

    // A whole body of brackets, as large as the route takes, is refused in one pass.
    const std::string brackets = R"({"url":"https://downloads.example/c.bin","x":)";
    // Sent and answered within a generous wait: the sanitized build checks every byte it scans,
    // and on a loaded machine four mebibytes take seconds.
    const HttpReply broken = rules_call(agent.port, "POST", "/api/v1/tasks", with_token,
                                        brackets + std::string(4 * 1024 * 1024 - brackets.size(), '['),
                                        std::chrono::seconds(60));
    EXPECT_EQ(broken.status, 400u) << broken.error.message();
    EXPECT_EQ(rules_message(broken), "invalid create payload: EOF while parsing a list at line 1 column 4194304");

    // The agent is still there for the next request.
    EXPECT_EQ(rules_call(agent.port, "GET", "/ping").status, 200u);
}

TEST(RouteRules, ARequestBodyThatIsNotAnObjectIsRefusedAsSuch) {
    const std::string token = "route-rules-token-2";
    RulesAgent agent(token);
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const Headers with_token = {{"x-quorvale-token", token}};
    const std::string prefix = R"({"url":"x","body":)";
    struct Case {
        const char* body;
        std::string expected;
    } cases[] = {
        {"[]", "invalid type: sequence, expected internally tagged enum RequestBody"},
        {R"(["urlencoded","a=b"])", "invalid type: sequence, expected internally tagged enum RequestBody"},
        {"5", "invalid type: integer `5`, expected internally tagged enum RequestBody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply refused = rules_call(agent.port, "POST", "/api/v1/tasks", with_token, prefix + c.body + "}");
        EXPECT_EQ(refused.status, 400u);
        // A sequence is pointed at where it begins, a scalar where it ends.
        const std::size_t column = prefix.size() + (c.body[0] == '[' ? 0 : std::string_view(c.body).size());
        EXPECT_EQ(rules_message(refused),
                  "invalid create payload: " + c.expected + " at line 1 column " + std::to_string(column));
    }
}

TEST(RouteRules, AriaFileNamesThatLeaveTheDirectoryNeedAToken) {
    // The tray's /jsonrpc with the token cleared: aria2 clients may add downloads, not place them.
    AgentDirs dirs;
    auto process = dirs.start();
    auto client = dirs.client_after_hello();
    ASSERT_TRUE(client && eventually([&] { return engine_linked(*client); })) << dirs.log();
    const auto patched = client->call(2, "agent.gateway.patch",
                                      boost::json::object{{"jsonrpcEnabled", true}, {"userToken", ""}});
    ASSERT_TRUE(patched.as_object().contains("result")) << boost::json::serialize(patched);
    const std::uint16_t port = dirs.wait_for_port();
    const auto add = [&](const std::string& options) {
        return rules_call(port, "POST", "/jsonrpc", {},
                          R"({"jsonrpc":"2.0","id":"q","method":"aria2.addUri","params":[["https://downloads.example/a"],)" +
                              options + "]}");
    };
    for (const char* out : {R"("../x.bin")", R"("sub/x.bin")", R"("..")"}) {
        SCOPED_TRACE(out);
        const HttpReply refused = add(std::string(R"({"out":)") + out + "}");
        EXPECT_NE(refused.body.find(R"("message":"changing out requires an rpc token")"), std::string::npos)
            << refused.body;
    }
    EXPECT_NE(add(R"({"dir":"/tmp"})").body.find(R"("message":"changing dir requires an rpc token")"), std::string::npos);
    EXPECT_NE(add(R"({"out":"plain.bin"})").body.find(R"("result":")"), std::string::npos);
}

// The agent's program linked into a folder of its own beside a desktop UI program that the test
// may remove, as an installation the user changes under the running agent.
struct AgentBesideDesktop {
    TempDir install;
    fs::path agent;
    fs::path desktop;

    AgentBesideDesktop() {
        agent = install.path() / "quorvale-agent";
        desktop = install.path() / "quorvale-desktop";
        const fs::path built = fs::path(QUORVALE_AGENT_BINARY);
        std::error_code error;
        fs::create_hard_link(built, agent, error);
        if (error) fs::copy_file(built, agent);
        fs::copy_file(built.parent_path() / "quorvale-desktop", desktop);
    }
};

TEST(RouteRules, IntegrationLooksForTheDesktopProgramOnEachCall) {
    AgentBesideDesktop install;
    AgentDirs dirs;
    fs::create_directories(dirs.agent_dir());
    std::ofstream(dirs.agent_dir() / "launch-services.json") << R"({"bundleIdentifier":"com.quorvale.app"})";
    ChildProcess process(install.agent.string(), {}, dirs.env());
    auto client = dirs.client_after_hello();
    ASSERT_TRUE(client) << dirs.log();

    const auto before = client->call(3, "agent.platform.integrationGet");
    ASSERT_TRUE(before.as_object().contains("result")) << boost::json::serialize(before);
    EXPECT_EQ(before.at("result").at("desktopExecutable"), boost::json::value(install.desktop.string()));
    EXPECT_EQ(before.at("result").at("autostartSupported"), boost::json::value(true));

    fs::remove(install.desktop);
    const auto after = client->call(4, "agent.platform.integrationGet");
    EXPECT_EQ(after.at("result").at("desktopExecutable"), boost::json::value(nullptr)) << boost::json::serialize(after);
    EXPECT_EQ(after.at("result").at("autostartSupported"), boost::json::value(false));

    client.reset();
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << dirs.log();
}

std::string rules_header(const HttpReply& reply, const char* name) {
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string("<none>") : std::string(found->value());
}

TEST(RouteRules, ABodySentWhereNoRouteTakesOneGetsThatPathsAnswerUnread) {
    {
        // Server mode: the web UI answers every path no other route serves, GET and HEAD only.
        AgentDirs dirs;
        auto env = dirs.env();
        env.erase("QUORVALE_AGENT_BIND");
        env["QUORVALE_BIND"] = "127.0.0.1:0";
        ChildProcess server(QUORVALE_AGENT_BINARY, {"--server"}, env);
        ASSERT_TRUE(server.wait_for_stderr("quorvale-agent gateway listening", kStartLimit)) << server.stderr_text();
        std::smatch match;
        const std::string text = server.stderr_text();
        ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(gateway listening address=127\.0\.0\.1:([0-9]+))")));
        const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
        for (const char* method : {"POST", "PUT"}) {
            SCOPED_TRACE(method);
            const HttpReply refused = rules_call(port, method, "/app/index.html", {}, std::string(1000, 'x'));
            EXPECT_EQ(refused.status, 405u) << refused.body;
            EXPECT_EQ(rules_header(refused, "allow"), "GET, HEAD");
            EXPECT_EQ(rules_header(refused, "x-frame-options"), "DENY");
            EXPECT_EQ(rules_header(refused, "content-security-policy"), "frame-ancestors 'none'");
            EXPECT_EQ(rules_header(refused, "x-content-type-options"), "nosniff");
            EXPECT_EQ(rules_header(refused, "referrer-policy"), "no-referrer");
        }
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(kStartLimit), 0) << dirs.log();
    }
    {
        // The tray's listener serves no web UI: an unknown path is unknown whatever is sent to it.
        AgentDirs dirs;
        auto process = dirs.start();
        const std::uint16_t port = dirs.wait_for_port();
        ASSERT_NE(port, 0) << dirs.log();
        const HttpReply empty = rules_call(port, "POST", "/no/such/route");
        const HttpReply with_body = rules_call(port, "POST", "/no/such/route", {}, std::string(100'000, 'x'));
        EXPECT_EQ(with_body.status, empty.status);
        EXPECT_EQ(with_body.body, empty.body);
        EXPECT_NE(with_body.status, 413u);
    }
}

}  // namespace
}  // namespace quorvale::e2e
