// settings_test.cpp: the daemon's paths and bind address as it reads them from its environment.
// The paths must follow the agent's rules, or the two would look at different files.
#include "vezazazoz/settings.hpp"

#include <gtest/gtest.h>

namespace quorvale::vezazazoz {
namespace {

TEST(BindAddress, ReadsLoopbackAddressesAndRefusesTheRest) {
    // Each row fills either expected or error, and the loop uses expected to choose which outcome
    // to check.
    struct Row {
        const char* text;
        std::optional<BindAddress> expected;
        std::optional<SettingsErrc> error;
    };
    // All of 127.x.x.x counts as loopback, port 0 is allowed, and the long form of ::1 is stored
    // in its short form. An address that can be read but is not loopback gives non_loopback_bind,
    // and so does the mapped ::ffff:127.0.0.1. Text that is not an address with a port gives
    // bad_bind, including "localhost", since names are not looked up.
    const Row rows[] = {
        {"127.0.0.1:17801", BindAddress{"127.0.0.1", 17801, false}, {}},
        {"127.8.9.10:0", BindAddress{"127.8.9.10", 0, false}, {}},
        {"[::1]:9000", BindAddress{"::1", 9000, true}, {}},
        {"[0:0:0:0:0:0:0:1]:9000", BindAddress{"::1", 9000, true}, {}},
        {"0.0.0.0:17801", {}, SettingsErrc::non_loopback_bind},
        {"192.168.1.2:17801", {}, SettingsErrc::non_loopback_bind},
        {"[::]:17801", {}, SettingsErrc::non_loopback_bind},
        {"[::ffff:127.0.0.1]:17801", {}, SettingsErrc::non_loopback_bind},
        {"localhost:17801", {}, SettingsErrc::bad_bind},
        {"127.0.0.1", {}, SettingsErrc::bad_bind},
        {"127.0.0.1:65536", {}, SettingsErrc::bad_bind},
        {"127.0.0.1:-1", {}, SettingsErrc::bad_bind},
        {"[::1]17801", {}, SettingsErrc::bad_bind},
        {"", {}, SettingsErrc::bad_bind},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = parse_bind_address(row.text);
        if (row.expected) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().display();
            EXPECT_EQ(parsed.value(), *row.expected);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().kind(), *row.error);
            // The message must quote the refused text, so that the user can find the wrong
            // setting.
            EXPECT_NE(parsed.error().display().find(row.text), std::string::npos);
        }
    }
}

TEST(BindAddress, PublishesUrlsWithTheBoundPort) {
    // The port comes from the argument and not from the address: bound with port 0, the system
    // picks one, here 41234, and the url must show that. IPv6 addresses go in brackets in a url,
    // and text() uses the address's own port.
    EXPECT_EQ(BindAddress({"127.0.0.1", 0, false}).rpc_url(41234), "ws://127.0.0.1:41234/rpc");
    EXPECT_EQ(BindAddress({"::1", 0, true}).rpc_url(17801), "ws://[::1]:17801/rpc");
    EXPECT_EQ(BindAddress({"::1", 17801, true}).text(), "[::1]:17801");
}

TEST(DaemonSettings, FollowsTheAgentsRulesForItsFiles) {
    struct Row {
        const char* name;
        // The environment is passed in as a map, so the rows do not depend on the variables of the
        // process running the test.
        MapEnvironment env;
        std::filesystem::path data_dir;
        std::filesystem::path token;
        std::filesystem::path endpoint;
    };
    // The data directory comes from its own variable, then from HOME, and without either it is
    // relative to the current folder. A token path with no folder, such as "secret", is kept as
    // given, and the endpoint file falls back to the data directory.
    const Row rows[] = {
        {"data dir only", MapEnvironment{{"QUORVALE_DATA_DIR", "/d"}}, "/d", "/d/daemon.token",
         "/d/daemon-endpoint.json"},
        {"home default", MapEnvironment{{"HOME", "/home/u"}}, "/home/u/.local/share/quorvale",
         "/home/u/.local/share/quorvale/daemon.token",
         "/home/u/.local/share/quorvale/daemon-endpoint.json"},
        {"no home", MapEnvironment{}, "./.local/share/quorvale",
         "./.local/share/quorvale/daemon.token",
         "./.local/share/quorvale/daemon-endpoint.json"},
        // The agent looks for the endpoint beside the token file.
        {"token elsewhere", MapEnvironment{{"QUORVALE_DATA_DIR", "/d"}, {"QUORVALE_DAEMON_TOKEN_FILE", "/t/secret"}},
         "/d", "/t/secret", "/t/daemon-endpoint.json"},
        {"token without folder", MapEnvironment{{"QUORVALE_DATA_DIR", "/d"}, {"QUORVALE_DAEMON_TOKEN_FILE", "secret"}},
         "/d", "secret", "/d/daemon-endpoint.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto settings = DaemonSettings::from_environment(row.env);
        ASSERT_TRUE(settings.ok());
        EXPECT_EQ(settings->data_dir, row.data_dir);
        // The lock stays in the data directory even in the rows that move the token and the
        // endpoint file elsewhere.
        EXPECT_EQ(settings->lock_file, row.data_dir / "daemon.lock");
        EXPECT_EQ(settings->token_file, row.token);
        EXPECT_EQ(settings->endpoint_file, row.endpoint);
        EXPECT_EQ(settings->bind, kDefaultBind);
        EXPECT_FALSE(settings->scenario_file.has_value());
    }
}

TEST(DaemonSettings, TakesBindAndScenarioAndRefusesAnUnusableBind) {
    // Port 0 must survive into the settings; the real port is known only after binding.
    auto settings = DaemonSettings::from_environment(MapEnvironment{
        {"QUORVALE_DATA_DIR", "/d"}, {"QUORVALE_DAEMON_BIND", "[::1]:0"}, {"QUORVALE_DAEMON_SCENARIO", "/s.json"}});
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings->bind, (BindAddress{"::1", 0, true}));
    EXPECT_EQ(settings->scenario_file, std::filesystem::path("/s.json"));

    // An unusable bind refuses the settings as a whole instead of falling back to the default
    // address. The message names the variable and quotes its value.
    auto refused = DaemonSettings::from_environment(MapEnvironment{{"QUORVALE_DAEMON_BIND", "10.0.0.1:17801"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "QUORVALE_DAEMON_BIND must be a loopback address, got \"10.0.0.1:17801\"");
}

}  // namespace
}  // namespace quorvale::vezazazoz
