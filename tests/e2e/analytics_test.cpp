// Analytics of the running agent against a fake ingest service on loopback: the first pass after
// 10 s, the two events with one session id, their headers and body, the markers in the state
// file, a rejected event tried again at the next pass, a restart that sends only what is missing,
// and the switches of the environment and the preferences.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "support/scripted_http_server.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quorvale::testing::ScriptedHttpServer;

constexpr std::string_view kAnalyticsPath = "/api/vorn.v1.AnalyticsIngestService/TrackEvents";

// A server-mode agent whose analytics go to `endpoint`: the harness's switch is removed, and the
// extra variables (the first delay and the hourly one shortened, a switch) added.
struct AnalyticsAgent {
    AgentDirs dirs;
    std::unique_ptr<ChildProcess> process;
    std::chrono::steady_clock::time_point started;

    AnalyticsAgent(const std::string& endpoint, const std::map<std::string, std::string>& extra,
                   const std::string& seeded_state = {}) {
        if (!seeded_state.empty()) {
            fs::create_directories(dirs.agent_dir());
            std::ofstream(dirs.agent_dir() / "agent-state.json") << seeded_state;
        }
        auto env = dirs.env();
        env.erase("QUORVALE_AGENT_BIND");
        env.erase("QUORVALE_ANALYTICS");
        env["QUORVALE_BIND"] = "127.0.0.1:0";
        env["QUORVALE_ANALYTICS_ENDPOINT"] = endpoint;
        env["QUORVALE_ANALYTICS_APP_KEY"] = "test-ingest-key";
        // Server mode logs to standard error, at the level this variable asks for.
        env["QUORVALE_LOG"] = "info,quorvale_agent::analytics=debug";
        for (const auto& [name, value] : extra) env[name] = value;
        started = std::chrono::steady_clock::now();
        process = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{"--server"}, env);
    }
    ~AnalyticsAgent() {
        if (!process || process->exited()) return;
        process->signal(SIGTERM);
        process->wait_exit(kStartLimit);
    }
    json::value state() const {
        const std::string text = read_file((dirs.agent_dir() / "agent-state.json").string());
        boost::system::error_code error;
        json::value value = json::parse(text, error);
        return error ? json::value() : value;
    }
    std::string context() const { return "--- stderr ---\n" + process->stderr_text(); }
};

// The event of one request's body.
json::value analytics_event(const ScriptedHttpServer::Request& request) {
    return json::parse(request.body).at("events").at(0);
}

std::string analytics_event_name(const ScriptedHttpServer::Request& request) {
    return std::string(analytics_event(request).at("eventName").as_string());
}

std::uint64_t analytics_today() { return static_cast<std::uint64_t>(::time(nullptr)) / 86'400; }

// The machine's processor architecture, as the events name it.
std::string analytics_machine() {
    utsname name{};
    ::uname(&name);
    return name.machine;
}

std::string analytics_body(const std::string& event, const std::string& session) {
    return R"({"events":[{"sessionId":")" + session + R"(","eventName":")" + event +
           R"(","systemProps":{"osName":"macOS","osVersion":")" + analytics_machine() +
           R"(","appVersion":"0.6.3","locale":"","isDebug":false},)"
           R"("props":{"edition":"desktop-agent"}}]})";
}

#ifdef QUORVALE_TEST_HOOKS
const std::map<std::string, std::string> kAnalyticsQuick = {{"QUORVALE_TEST_ANALYTICS_FIRST_DELAY_MS", "100"},
                                                            {"QUORVALE_TEST_ANALYTICS_INTERVAL_MS", "400"}};
#endif

TEST(Analytics, AfterTenSecondsInstalledThenActiveWithOneSessionIdAndTheMarkers) {
    ScriptedHttpServer ingest;
    ingest.serve(std::string(kAnalyticsPath), 204, "");
    AnalyticsAgent agent(ingest.url(kAnalyticsPath), {});
    ASSERT_TRUE(eventually([&] { return ingest.request_count() >= 1; }, std::chrono::seconds(40))) << agent.context();
    EXPECT_GE(std::chrono::steady_clock::now() - agent.started, std::chrono::milliseconds(9'500))
        << "nothing is sent before the first 10 s";
    ASSERT_TRUE(eventually([&] { return ingest.request_count() >= 2; }, std::chrono::seconds(20))) << agent.context();

    const auto requests = ingest.requests();
    ASSERT_EQ(analytics_event_name(requests[0]), "app_installed");
    ASSERT_EQ(analytics_event_name(requests[1]), "app_active");
    const std::string session(analytics_event(requests[0]).at("sessionId").as_string());
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << session;
    EXPECT_EQ(requests[0].body, analytics_body("app_installed", session)) << "compact, members in order";
    EXPECT_EQ(requests[1].body, analytics_body("app_active", session)) << "one session id for both";
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.at("app-key"), "test-ingest-key");
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        EXPECT_EQ(request.headers.count("user-agent"), 0u);
        EXPECT_EQ(request.target, kAnalyticsPath);
    }
    ASSERT_TRUE(eventually([&] {
        const json::value state = agent.state();
        return state.is_object() && state.at("analyticsInstallReported") == json::value(true) &&
               state.at("analyticsLastActiveDay") == json::value(analytics_today());
    })) << agent.context();
    EXPECT_EQ(agent.state().at("analyticsId"), json::value(session));
}

TEST(Analytics, ARejectedInstallIsSentAgainAtTheNextPassAlone) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "needs the shortened waits of a build with test hooks";
#else
    ScriptedHttpServer ingest;
    std::atomic<int> seen{0};
    ingest.on(std::string(kAnalyticsPath), [&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& connection) {
        connection.answer(seen++ == 0 ? 500 : 204, "");
    });
    // Passes far enough apart for the state between them to be seen under load.
    auto extra = kAnalyticsQuick;
    extra["QUORVALE_TEST_ANALYTICS_INTERVAL_MS"] = "1500";
    AnalyticsAgent agent(ingest.url(kAnalyticsPath), extra);
    // After the first pass: the install refused, the day accepted.
    ASSERT_TRUE(eventually([&] {
        const json::value state = agent.state();
        return state.is_object() && state.at("analyticsLastActiveDay") == json::value(analytics_today());
    }, std::chrono::seconds(30))) << agent.context();
    EXPECT_EQ(agent.state().at("analyticsInstallReported"), json::value(false));
    // The next pass sends the install and nothing else; its marker is written after its sends.
    ASSERT_TRUE(eventually([&] { return agent.state().at("analyticsInstallReported") == json::value(true); },
                           std::chrono::seconds(30)))
        << agent.context();
    const auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 3u) << agent.context();
    EXPECT_EQ(analytics_event_name(requests[0]), "app_installed");
    EXPECT_EQ(analytics_event_name(requests[1]), "app_active");
    EXPECT_EQ(analytics_event_name(requests[2]), "app_installed");
    // Server mode logs to standard error.
    EXPECT_TRUE(agent.process->wait_for_stderr("analytics event rejected")) << agent.context();
    EXPECT_NE(agent.process->stderr_text().find("status=500 event_name=app_installed"), std::string::npos) << agent.context();
#endif
}

// A redirect from the ingest to another origin carries none of the request's credentials, the
// app key included; a refused redirect is logged without the password its address held.
TEST(Analytics, ARedirectElsewhereCarriesNoKeyAndALoggedAddressNoPassword) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "needs the shortened waits of a build with test hooks";
#else
    ScriptedHttpServer elsewhere;
    elsewhere.serve(std::string(kAnalyticsPath), 204, "");
    ScriptedHttpServer ingest;
    std::atomic<int> seen{0};
    const std::string refused = "ftp://ingestuser:hunter-redirect-pass@127.0.0.1/x";
    const std::string onward = elsewhere.url(kAnalyticsPath);
    ingest.on(std::string(kAnalyticsPath), [&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& connection) {
        connection.answer(302, "", "Location: " + (seen++ == 0 ? refused : onward) + "\r\n");
    });
    AnalyticsAgent agent(ingest.url(kAnalyticsPath), kAnalyticsQuick);
    ASSERT_TRUE(eventually([&] { return elsewhere.request_count() >= 1; }, std::chrono::seconds(30))) << agent.context();
    for (const auto& request : elsewhere.requests()) {
        EXPECT_EQ(request.headers.count("app-key"), 0u) << "the key went to another origin";
        EXPECT_EQ(request.method, "GET");
    }
    EXPECT_EQ(ingest.requests().at(0).headers.at("app-key"), "test-ingest-key");
    ASSERT_TRUE(agent.process->wait_for_stderr("refused redirect")) << agent.context();
    const std::string log = agent.process->stderr_text();
    EXPECT_EQ(log.find("hunter-redirect-pass"), std::string::npos) << log;
    EXPECT_EQ(log.find("ingestuser"), std::string::npos) << log;
    EXPECT_NE(log.find("ftp://***@127.0.0.1/x"), std::string::npos) << log;
#endif
}

TEST(Analytics, ARestartTheSameDaySendsOnlyWhatIsMissing) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "needs the shortened waits of a build with test hooks";
#else
    const std::string id = "0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b";
    const std::string today = std::to_string(analytics_today());
    const std::string yesterday = std::to_string(analytics_today() - 1);
    struct Case {
        std::string name;
        std::string state;
        std::string expected_event;
        std::string changed_marker;
    };
    const Case cases[] = {
        {"install missing", R"({"analyticsId":")" + id + R"(","analyticsInstallReported":false,"analyticsLastActiveDay":)" + today + "}",
         "app_installed", "analyticsInstallReported"},
        {"day missing", R"({"analyticsId":")" + id + R"(","analyticsInstallReported":true,"analyticsLastActiveDay":)" + yesterday + "}",
         "app_active", "analyticsLastActiveDay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer ingest;
        ingest.serve(std::string(kAnalyticsPath), 200, "{}");
        auto extra = kAnalyticsQuick;
        extra["QUORVALE_TEST_ANALYTICS_INTERVAL_MS"] = "3600000";
        AnalyticsAgent agent(ingest.url(kAnalyticsPath), extra, c.state);
        const json::value before = json::parse(c.state);
        // The state is written once after the pass's sends: by then every send of the pass is seen.
        ASSERT_TRUE(eventually([&] {
            const json::value state = agent.state();
            return state.is_object() && state.at(c.changed_marker) != before.at(c.changed_marker);
        }, std::chrono::seconds(30))) << agent.context();
        const auto requests = ingest.requests();
        ASSERT_EQ(requests.size(), 1u) << agent.context();
        EXPECT_EQ(analytics_event_name(requests[0]), c.expected_event);
        EXPECT_EQ(analytics_event(requests[0]).at("sessionId"), json::value(id)) << "the stored id is kept";
        const json::value state = agent.state();
        EXPECT_EQ(state.at("analyticsInstallReported"), json::value(true));
        EXPECT_EQ(state.at("analyticsLastActiveDay"), json::value(analytics_today()));
    }
#endif
}

TEST(Analytics, SwitchedOffByTheEnvironmentOrThePreferencesNothingIsSentOrMade) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "needs the shortened waits of a build with test hooks";
#else
    struct Case {
        std::string name;
        std::string variable;  // QUORVALE_ANALYTICS, empty: not set
        std::string preferences;
        bool sends;
    };
    const Case cases[] = {
        {"0", "0", "", false},
        {"false", "false", "", false},
        {"off", "off", "", false},
        {"FALSE stays on", "FALSE", "", true},
        {"no stays on", "no", "", true},
        {"analytics_enabled false wins", "", R"({"analytics_enabled":false,"general.analytics_enabled":true})", false},
        {"general false", "", R"({"general.analytics_enabled":false})", false},
        {"a text false stays on", "", R"({"analytics_enabled":"false"})", true},
    };
    ScriptedHttpServer ingest;
    std::vector<std::unique_ptr<AnalyticsAgent>> agents;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = "/ingest/" + std::to_string(i);
        ingest.serve(path, 204, "");
        auto extra = kAnalyticsQuick;
        if (!cases[i].variable.empty()) extra["QUORVALE_ANALYTICS"] = cases[i].variable;
        const std::string state =
            cases[i].preferences.empty() ? "" : R"({"preferences":{"revision":1,"values":)" + cases[i].preferences + "}}";
        agents.push_back(std::make_unique<AnalyticsAgent>(ingest.url(path), extra, state));
    }
    const auto sent_to = [&](std::size_t i) {
        std::size_t count = 0;
        for (const auto& request : ingest.requests()) count += request.target == "/ingest/" + std::to_string(i) ? 1 : 0;
        return count;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].sends) continue;
        EXPECT_TRUE(eventually([&] { return sent_to(i) >= 2; }, std::chrono::seconds(30)))
            << cases[i].name << "\n" << agents[i]->context();
    }
    // Those that send have made several passes by now (one every 400 ms); the others get a few
    // more passes' time before their silence counts.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].sends) continue;
        EXPECT_TRUE(agents[i]->process->wait_for_stderr("gateway listening", kStartLimit)) << cases[i].name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].sends) continue;
        EXPECT_EQ(sent_to(i), 0u) << cases[i].name;
        const json::value state = agents[i]->state();
        const json::value* id = state.is_object() ? state.as_object().if_contains("analyticsId") : nullptr;
        EXPECT_TRUE(id == nullptr || *id == json::value("")) << cases[i].name << ": " << json::serialize(state);
    }
#endif
}

}  // namespace
}  // namespace quorvale::e2e
