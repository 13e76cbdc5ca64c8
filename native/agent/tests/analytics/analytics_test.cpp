// Tests of the analytics configuration, its switches, the event body and the task's schedule on
// a manual clock against a scripted ingest service.
#include "analytics/analytics.hpp"
#include "program/version.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "async/task.hpp"
#include "base/testing/temp_files.hpp"
#include "state/data_dir.hpp"

namespace quorvale::agent::analytics {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(AnalyticsConfig, EndpointAndKeyFromTheEnvironmentWhenUsable) {
    struct Case {
        std::string name;
        std::optional<std::string> endpoint;
        std::optional<std::string> key;
        std::string expected_endpoint;
        std::string expected_key;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, std::string(kDefaultEndpoint), std::string(kDefaultAppKey)},
        {"given, untrimmed", " http://127.0.0.1:9/x ", "k-1", " http://127.0.0.1:9/x ", "k-1"},
        {"blank", "   ", "\t", std::string(kDefaultEndpoint), std::string(kDefaultAppKey)},
        {"empty", "", "", std::string(kDefaultEndpoint), std::string(kDefaultAppKey)},
        {"not UTF-8", "http://h/\xff", "\xfe", std::string(kDefaultEndpoint), std::string(kDefaultAppKey)},
    };
    test_files::TempDir dir;
    for (const auto& c : cases) {
        // An absent optional leaves the variable unset, which is a different input from one set to
        // empty text, so both have a row.
        MapEnvironment env;
        if (c.endpoint) env.set("QUORVALE_ANALYTICS_ENDPOINT", *c.endpoint);
        if (c.key) env.set("QUORVALE_ANALYTICS_APP_KEY", *c.key);
        const auto config = AnalyticsConfig::from_env(
            state::AgentStateStore(state::AgentState{}, std::make_shared<state::DataDirectory>(dir.path())), env);
        EXPECT_EQ(config.endpoint, c.expected_endpoint) << c.name;
        EXPECT_EQ(config.app_key, c.expected_key) << c.name;
    }
    // The default address is pinned by its scheme and by the service path at its end, the parts a
    // change would most easily break without any other row noticing.
    EXPECT_TRUE(kDefaultEndpoint.starts_with("https://"));
    EXPECT_TRUE(kDefaultEndpoint.ends_with("/api/vorn.v1.AnalyticsIngestService/TrackEvents"));
}

// Only the exact texts "0", "false" and "off" switch analytics off. Case and spaces count, so
// "Off" and " off" leave it on, and so does an empty value.
TEST(AnalyticsConfig, SwitchesOfTheEnvironmentAndThePreferences) {
    const std::pair<std::optional<std::string>, bool> variables[] = {
        {"0", true}, {"false", true}, {"off", true}, {"FALSE", false}, {"Off", false},
        {"no", false}, {" off", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& [value, off] : variables) {
        MapEnvironment env;
        if (value) env.set("QUORVALE_ANALYTICS", *value);
        EXPECT_EQ(switched_off_by(env), off) << value.value_or("<absent>");
    }
    // The plain key decides whenever it is present, even with a value that is no boolean: null
    // beside a false "general.analytics_enabled" still gives enabled. The second key is read only
    // when the first is missing. Nothing but a JSON false disables, so "false" as text and 0 do
    // not.
    const std::pair<std::string, bool> preferences[] = {
        {R"({})", true},
        {R"({"analytics_enabled":false,"general.analytics_enabled":true})", false},
        {R"({"analytics_enabled":true,"general.analytics_enabled":false})", true},
        {R"({"general.analytics_enabled":false})", false},
        {R"({"analytics_enabled":"false"})", true},
        {R"({"analytics_enabled":0})", true},
        {R"({"analytics_enabled":null,"general.analytics_enabled":false})", true},
    };
    for (const auto& [values, enabled] : preferences) {
        std::map<std::string, json::value> map;
        const json::value parsed = json::parse(values);
        for (const auto& member : parsed.as_object()) map.emplace(member.key(), member.value());
        EXPECT_EQ(enabled_by_preferences(map), enabled) << values;
    }
}

// The body is compared as text, which fixes the order of its members as well as their values. The
// last row needs JSON escapes: a quote in the version and a backslash in the architecture.
TEST(AnalyticsConfig, EventBodyAndDayNumber) {
    const struct {
        SystemProps system;
        std::string props;
    } rows[] = {
        {{.app_version = "0.6.3", .os_version = "x86_64"}, R"("osVersion":"x86_64","appVersion":"0.6.3")"},
        {{.app_version = "1.2.0-beta.1", .os_version = "aarch64"}, R"("osVersion":"aarch64","appVersion":"1.2.0-beta.1")"},
        {{.app_version = "2\"x", .os_version = "a\\b"}, R"("osVersion":"a\\b","appVersion":"2\"x")"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(event_body("app_active", "id-1", row.system),
                  R"({"events":[{"sessionId":"id-1","eventName":"app_active","systemProps":{"osName":"macOS",)" + row.props +
                      R"(,"locale":"","isDebug":false},"props":{"edition":"desktop-agent"}}]})");
    }
    // This program's own: its build's version and the machine's architecture.
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_EQ(SystemProps::of_this_program().app_version, std::string(program::kAgentVersion));
    EXPECT_EQ(SystemProps::of_this_program().os_version, std::string(machine.machine));
    const auto at = [](std::int64_t seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
    EXPECT_EQ(day_number(at(0)), 0u);
    // Days are whole blocks of 86,400 seconds since the epoch: 86,399 is the last second of day 0,
    // and 1710510331 / 86,400 is 19797.57, cut to 19797. A time before the epoch gives 0 and does
    // not wrap to a huge unsigned number.
    EXPECT_EQ(day_number(at(86'399)), 0u);
    EXPECT_EQ(day_number(at(86'400)), 1u);
    EXPECT_EQ(day_number(at(1710510331)), 19797u);
    EXPECT_EQ(day_number(at(-5)), 0u);
}

// Polls `done` every 10 ms of real time, because requests to the scripted server take real time
// even though the task under test sleeps on a manual clock. Waiting on a timer suspends instead of
// blocking, so other work on the same executor can go on. An already true condition returns
// without any wait.
net::awaitable<bool> analytics_until(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
    net::steady_timer timer(co_await net::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        timer.expires_after(10ms);
        co_await timer.async_wait(net::use_awaitable);
    }
    co_return true;
}

// The first pass 10 s after start and the next an hour after it, on the clock seam; a shutdown
// during the hourly wait ends the task.
TEST(AnalyticsTask, WaitsTenSecondsThenAnHourAndStopsWhenAsked) {
    // The client's sockets live on the runtime: it is made first so that it goes last.
    auto runtime = testing::make_runtime();
    quorvale::testing::ScriptedHttpServer ingest;
    ingest.serve("/ingest", 204, "");
    test_files::TempDir dir;
    state::AgentStateStore store(state::AgentState{}, std::make_shared<state::DataDirectory>(dir.path()));
    MapEnvironment env{{"QUORVALE_ANALYTICS_ENDPOINT", ingest.url("/ingest")}};
    auto config = AnalyticsConfig::from_env(store, env);
    async::ManualClock clock;
    // The wall time decides the day the task records: this second lies in day 19797, which is
    // checked in the stored state below.
    clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1710510331)));
    async::ShutdownToken shutdown;
    const bool ended = testing::run(
        *runtime,
        [&]() -> net::awaitable<bool> {
            const auto start = clock.now();
            auto task = async::spawn(co_await net::this_coro::executor,
                                     run(config, shutdown, AnalyticsSchedule{.clock = &clock}));
            // The clock may move only once the task is asleep. Advanced earlier, it would have the
            // task count its ten seconds from the later time, and the deadline below would be off.
            EXPECT_TRUE(co_await analytics_until([&] { return clock.sleepers() == 1; }));
            EXPECT_EQ(clock.next_deadline(), start + 10s);
            clock.advance(10s);
            // Both conditions are needed: the second request can arrive before the task has
            // finished its pass and gone back to sleep. The first pass makes two requests.
            EXPECT_TRUE(co_await analytics_until([&] {
                return ingest.request_count() == 2 && clock.next_deadline() == clock.now() + 3600s;
            })) << ingest.request_count();
            {
                // The lock lives in its own block so that it is released before the task is
                // cancelled and joined.
                auto locked = co_await store.lock();
                EXPECT_TRUE(locked->analytics_install_reported);
                EXPECT_EQ(locked->analytics_last_active_day, 19797u);
                EXPECT_EQ(locked->analytics_id.size(), 36u);
            }
            // The clock stays where it is from here on, so the join can only return because the
            // cancellation wakes the task from its hourly wait.
            shutdown.cancel();
            auto joined = co_await task.join();
            co_return joined.ok();
        }(),
        20s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(ingest.request_count(), 2u) << "no pass before the hour is up";
}

}  // namespace
}  // namespace quorvale::agent::analytics
