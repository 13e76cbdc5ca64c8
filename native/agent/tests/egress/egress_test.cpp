// The egress plan and the per-service client: the engine's answers turned into routes and a
// network, the fallback when it cannot answer, one build per network, and the traffic that a
// local forward proxy sees for each network.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/fake_engine.hpp"
#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "egress/egress.hpp"

namespace quorvale::agent::egress {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using quorvale::testing::ScriptedHttpServer;

// Answers every request with one scripted plan or error, and remembers the requests.
class ScriptedPlanner final : public EgressPlanner {
public:
    explicit ScriptedPlanner(Result<protocol::EgressPlanDto, std::string> answer) : answer_(std::move(answer)) {}
    // The request is taken by value, so the coroutine frame owns it for as long as the call runs.
    net::awaitable<Result<protocol::EgressPlanDto, std::string>> plan(EgressRequest request) override {
        // The payload flag is recorded as a word after the address, so one string comparison
        // checks both parts of the request.
        asked.push_back(request.url + (request.verified_payload ? " verified" : " unverified"));
        // Returning a member copies it, so a repeated call gets the same answer.
        co_return answer_;
    }
    std::vector<std::string> asked;

private:
    Result<protocol::EgressPlanDto, std::string> answer_;
};

EgressPlanSource source_of(std::shared_ptr<EgressPlanner> planner) {
    // The lambda holds a shared pointer, which keeps the planner alive as long as the source that
    // asks for it.
    return make_plan_source([planner] { return planner; });
}

// Sets one environment variable for the scope and puts the old value back after it.
class EgressScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive this object; string literals
    // do.
    EgressScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive a change to the environment.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Nested scopes for the same variable unwind in reverse order, so the inner one brings back
    // the value that the outer one set.
    ~EgressScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was not set at all, which the destructor must tell apart from a
    // variable set to an empty text.
    std::optional<std::string> old_;
};

class EgressTest : public ::testing::Test {
protected:
    // Runs the resolving coroutine on the fixture's runtime and hands back its result, so the
    // tests can stay ordinary functions.
    EgressPlan plan_for(EgressPlanSource source, std::string url, bool verified = true) {
        return testing::run(*runtime_, resolve_plan(std::move(source), std::move(url), verified));
    }
    // GoogleTest builds a new fixture for each test, so no runtime is shared between tests.
    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
};

constexpr const char* kAsked = "https://rules.example/dist/official.json";

TEST_F(EgressTest, WithoutAPlannerTheAddressGoesOverTheSystemDefaultSilently) {
    log::ScopedCapture logs;
    // There are two ways to have no planner: a source that is itself empty, and a source that
    // returns a null planner. Both must end in the same plan.
    for (const auto& source : {EgressPlanSource{}, make_plan_source([] { return std::shared_ptr<EgressPlanner>(); })}) {
        const auto plan = plan_for(source, kAsked);
        EXPECT_EQ(plan.routes, (std::vector<EgressRoute>{{.url = kAsked}}));
        EXPECT_EQ(plan.network, EgressNetwork::system_default());
    }
    // The capture spans both rounds, so neither may log. Having no planner is a normal state,
    // unlike a planner that fails, which the next test expects to be logged.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(EgressTest, APlannerFailureIsLoggedAndFallsBackToTheSystemDefault) {
    log::ScopedCapture logs;
    auto planner = std::make_shared<ScriptedPlanner>(Err(std::string("daemon unavailable")));
    const auto plan = plan_for(source_of(planner), kAsked, false);
    EXPECT_EQ(planner->asked, (std::vector<std::string>{std::string(kAsked) + " unverified"}));
    EXPECT_EQ(plan.routes, (std::vector<EgressRoute>{{.url = kAsked}}));
    EXPECT_EQ(plan.network, EgressNetwork::system_default());
    const auto records = logs.records();
    // This stops the test before records[0] is read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "quorvale_agent::egress");
    EXPECT_EQ(records[0].message, "egress plan unavailable; using the system default network");
    EXPECT_EQ(records[0].field("error"), "daemon unavailable");
}

// The engine's planner asks "daemon.egress.plan" with the address and whether the payload is
// checked, takes a proxy from the answer, and falls back when the engine is not linked.
TEST_F(EgressTest, TheEnginesPlannerAsksTheEngineAndFallsBackWithoutIt) {
    auto engine = std::make_shared<testing::FakeEngine>();
    engine->on("daemon.egress.plan", [](const auto&) -> testing::FakeEngine::Reply {
        // The answer repeats the address that was asked for, so the plan keeps a single plain
        // route and only the network changes.
        return boost::json::value{{"url", kAsked}, {"proxy", {{"url", "http://proxy.example:3128"}, {"noProxy", "local"}}}};
    });
    const auto source = source_of(daemon_planner(engine));
    const auto plan = plan_for(source, kAsked, true);
    EXPECT_EQ(plan.routes, (std::vector<EgressRoute>{{.url = kAsked}}));
    EXPECT_EQ(plan.network, EgressNetwork::proxy("http://proxy.example:3128", "local"));
    // The whole call line is compared, so the order of the JSON keys counts as well as their
    // values.
    EXPECT_EQ(engine->call_lines(),
              std::vector<std::string>{std::string(R"(daemon.egress.plan {"url":")") + kAsked + R"(","verifiedPayload":true})"});

    // The capture starts after the successful plan, so the one record expected below can only come
    // from the fallback.
    log::ScopedCapture logs;
    // The same source and planner are used again, which shows that the fallback is decided for
    // each request and not when the planner is made.
    engine->set_linked(false);
    const auto fallback = plan_for(source, kAsked, false);
    EXPECT_EQ(fallback.network, EgressNetwork::system_default());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].field("error"),
              "RpcErrorData { code: Unavailable, retryable: true, field: None, revision: None, reason: None }");
}

TEST_F(EgressTest, TheEnginesAnswerGivesTheRoutesAndTheNetwork) {
    const std::string rewritten = "https://mirror.example/official.json";
    const std::map<std::string, std::string> headers{{"b", "2"}, {"a", "1"}};
    struct Row {
        const char* name;
        protocol::EgressPlanDto answer;
        std::vector<EgressRoute> routes;
        EgressNetwork network;
        std::string plugin_logged;  // empty: no line
    };
    // A rewrite counts only when the answer has both a different address and a plugin name; the
    // original address then follows as the second route. In the first two rows the route stays the
    // plain address, and the answer's headers are dropped. The network is chosen separately: a
    // proxy in the answer is used even when the address is unchanged, and no proxy means direct,
    // not the system default.
    const std::vector<Row> rows{
        {"same address with a plugin and a header",
         {.url = kAsked, .headers = {{"x-token", "t"}}, .plugin = "mirror", .proxy = protocol::EgressProxyDto{"proxy:3128", "a.example"}},
         {{.url = kAsked}},
         EgressNetwork::proxy("proxy:3128", "a.example"),
         ""},
        {"another address without a plugin", {.url = rewritten, .headers = headers}, {{.url = kAsked}}, EgressNetwork::direct(), ""},
        {"another address from a plugin",
         {.url = rewritten, .headers = headers, .plugin = "mirror"},
         {{.url = rewritten, .headers = {{"a", "1"}, {"b", "2"}}, .plugin = "mirror"}, {.url = kAsked}},
         EgressNetwork::direct(),
         "mirror"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        auto planner = std::make_shared<ScriptedPlanner>(row.answer);
        const auto plan = plan_for(source_of(planner), kAsked);
        EXPECT_EQ(planner->asked, (std::vector<std::string>{std::string(kAsked) + " verified"}));
        EXPECT_EQ(plan.routes, row.routes);
        EXPECT_EQ(plan.network, row.network);
        // The rewrite is logged once, and only for the row that really changes the route.
        EXPECT_EQ(logs.count("host download rewritten by plugin"), row.plugin_logged.empty() ? 0u : 1u);
        for (const auto& record : logs.records()) {
            if (record.message != "host download rewritten by plugin") continue;
            EXPECT_EQ(record.level, log::Level::info);
            EXPECT_EQ(record.field("plugin"), row.plugin_logged);
        }
    }
}

// ---- The client cell ----

struct EgressCountingFactory {
    // The counter is shared, so the factory's lambda and the test see the same number. It is
    // atomic because builds may run on the runtime's threads.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    http_client::HttpClientFactory make() const {
        // The capture copies the shared pointer instead of referring to this struct, so the
        // factory may outlive it.
        return http_client::make_factory([calls = calls] {
            ++*calls;
            // The pause keeps the first build unfinished while the other tasks ask for the same
            // network. Without it they could find a finished client, and the test would not
            // exercise waiting on a build in progress.
            std::this_thread::sleep_for(50ms);
            return http_client::ClientBuilder{};
        });
    }
};

TEST_F(EgressTest, OneBuildPerNetworkAndAFailedBuildKeepsTheOldClient) {
    EgressCountingFactory counting;
    EgressClientCell cell(counting.make());
    // The coroutine reaches the cell through the closure's captures, so the closure has to stay
    // alive until the coroutine ends. Naming it as a local variable ensures that.
    auto concurrent = [&]() -> net::awaitable<std::vector<http_client::HttpClient>> {
        auto executor = co_await net::this_coro::executor;
        std::vector<async::JoinHandle<Result<http_client::HttpClient, http_client::HttpClientError>>> tasks;
        // The four tasks are all spawned before the first is joined; joining inside this loop
        // would run them one after another.
        for (int i = 0; i < 4; ++i) tasks.push_back(async::spawn(executor, client_for_plan(cell, EgressNetwork::direct())));
        std::vector<http_client::HttpClient> clients;
        for (auto& task : tasks) {
            auto joined = co_await task.join();
            // A failed task is left out here, and the size check after the run then reports it.
            if (joined.ok() && joined.value().ok()) clients.push_back(joined.value().value());
        }
        co_return clients;
    };
    const auto direct = testing::run(*runtime_, concurrent());
    ASSERT_EQ(direct.size(), 4u);
    EXPECT_EQ(counting.calls->load(), 1);
    for (const auto& client : direct) EXPECT_TRUE(client.same_client(direct[0]));
    EXPECT_EQ(direct[0].settings().proxy.mode, http_client::ProxySetting::Mode::none);

    // The factory runs for this network too, so the count goes to 2, but the proxy's scheme makes
    // the build fail.
    auto broken = testing::run(*runtime_, client_for_plan(cell, EgressNetwork::proxy("ftp://proxy.example", "")));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, http_client::HttpClientError::Kind::build);
    EXPECT_EQ(counting.calls->load(), 2);
    // The cell still holds the direct client after the failure, so asking for it again returns the
    // same one and the count stays at 2.
    auto again = testing::run(*runtime_, client_for_plan(cell, EgressNetwork::direct()));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->same_client(direct[0]));
    EXPECT_EQ(counting.calls->load(), 2);

    // A network that differs from the held one needs a build of its own, which brings the count to
    // 3.
    auto proxied = testing::run(*runtime_, client_for_plan(cell, EgressNetwork::proxy("127.0.0.1:3128", "")));
    ASSERT_TRUE(proxied.ok());
    EXPECT_FALSE(proxied->same_client(direct[0]));
    EXPECT_EQ(proxied->settings().proxy.mode, http_client::ProxySetting::Mode::fixed);
    EXPECT_EQ(counting.calls->load(), 3);
}

// ---- Which way the traffic goes ----

class EgressNetworkTest : public EgressTest {
protected:
    // The two servers answer the same document with different bodies, so the body alone tells
    // which way a request went.
    void SetUp() override {
        origin_.serve("/doc", 200, "from the origin");
        // The proxy answers absolute-form requests itself and never connects out.
        proxy_.serve(origin_.url("/doc"), 200, "from the proxy");
    }
    // The body fetched from the origin's "/doc" over `network`.
    std::string fetch_over(EgressNetwork network) {
        EgressClientCell cell(http_client::rule_pack_factory());
        auto client = testing::run(*runtime_, client_for_plan(cell, std::move(network)));
        if (!client) return "no client: " + client.error().display();
        auto response = testing::run(*runtime_, client->fetch(http_client::Request{.url = origin_.url("/doc")}, 1024));
        if (!response) return "failed: " + response.error().display();
        return response->body;
    }

    ScriptedHttpServer origin_;
    ScriptedHttpServer proxy_;
};

TEST_F(EgressNetworkTest, AProxyPlanGoesThroughItsProxyEvenWithoutAScheme) {
    const std::string address = fmt::format("127.0.0.1:{}", proxy_.port());
    // The bare address and the one with a scheme must both work as a proxy.
    for (const auto& proxy : {address, "http://" + address}) {
        SCOPED_TRACE(proxy);
        EXPECT_EQ(fetch_over(EgressNetwork::proxy(proxy, "")), "from the proxy");
    }
    ASSERT_EQ(proxy_.request_count(), 2u);
    // A plain HTTP request to a proxy carries the full address as its target, not just the path.
    EXPECT_EQ(proxy_.requests()[0].target, origin_.url("/doc"));
    EXPECT_EQ(proxy_.requests()[0].headers.at("user-agent"), "quorvale-agent/0.1.0");
    EXPECT_EQ(origin_.request_count(), 0u);
    // A host on the plan's bypass list is reached directly.
    EXPECT_EQ(fetch_over(EgressNetwork::proxy(address, "127.0.0.1")), "from the origin");
    EXPECT_EQ(origin_.request_count(), 1u);
}

TEST_F(EgressNetworkTest, ADirectPlanIgnoresTheEnvironmentsProxyWhileTheSystemDefaultFollowsIt) {
    EgressScopedEnv http_proxy("http_proxy", fmt::format("http://127.0.0.1:{}", proxy_.port()));
    // This fixes the bypass list for the test, so a value inherited from the machine cannot decide
    // the route.
    EgressScopedEnv no_proxy("no_proxy", "");
    EXPECT_EQ(fetch_over(EgressNetwork::direct()), "from the origin");
    EXPECT_EQ(proxy_.request_count(), 0u);
    // A proxy plan with an empty bypass list does not take the environment's either.
    {
        // The environment now exempts the origin's host. The fetch must still reach the proxy,
        // because a proxy plan uses only its own list.
        EgressScopedEnv bypass("no_proxy", "127.0.0.1");
        EXPECT_EQ(fetch_over(EgressNetwork::proxy(fmt::format("127.0.0.1:{}", proxy_.port()), "")), "from the proxy");
    }
    // The inner scope has ended and restored the outer bypass value, so the system default follows
    // http_proxy again.
    EXPECT_EQ(fetch_over(EgressNetwork::system_default()), "from the proxy");
    // The proxy has served the proxy plan and the first system default fetch; the direct fetch
    // never reached it.
    EXPECT_EQ(proxy_.request_count(), 2u);
    EgressScopedEnv bypass("no_proxy", "127.0.0.1");
    EXPECT_EQ(fetch_over(EgressNetwork::system_default()), "from the origin");
    // The origin has served the direct fetch and this last one, which the environment's bypass
    // list sent past the proxy.
    EXPECT_EQ(origin_.request_count(), 2u);
}

TEST_F(EgressNetworkTest, AFileRouteIsRefused) {
    test_files::TempDir temp;
    // The file really exists, so the failure below cannot come from a missing file.
    test_files::write_file(temp.path() / "local.json", "local");
    EgressClientCell cell(http_client::rule_pack_factory());
    auto client = testing::run(*runtime_, client_for_plan(cell, EgressNetwork::direct()));
    ASSERT_TRUE(client.ok());
    const std::string route = "file://" + (temp.path() / "local.json").string();
    auto response = testing::run(*runtime_, client->fetch(http_client::Request{.url = route}, 1024));
    // The message is evaluated only when the assertion fails, that is when there is a response, so
    // reading its body there is valid.
    ASSERT_FALSE(response.ok()) << response->body;
}

}  // namespace
}  // namespace quorvale::agent::egress
