// local_api_test.cpp: the management API's settings reader and the texts the start feeds it.
// A flag is on only for the exact text "true"; the port falls back to 17800 when unreadable.
#include <gtest/gtest.h>

#include "api_host/local_api.hpp"

namespace quorvale::agent::api_host::local_api {
namespace {

TEST(LocalApiSettingsTest, AbsentKeysKeepTheirDefaults) {
    const LocalApiSettings read = read_settings({});
    // The equality follows whatever initialisers LocalApiSettings has, so the checks after it pin
    // six of the values themselves: a changed default would pass here and fail below.
    EXPECT_EQ(read, LocalApiSettings{});
    EXPECT_TRUE(read.enabled);
    EXPECT_TRUE(read.takeover);
    EXPECT_TRUE(read.jsonrpc);
    EXPECT_FALSE(read.api);
    EXPECT_EQ(read.port, 17800);
    EXPECT_EQ(read.token, "");
}

TEST(LocalApiSettingsTest, OnlyTheExactTextTrueSwitchesAFlagOn) {
    for (std::string_view text : {"true", "True", "TRUE", "1", "yes", " true", ""}) {
        SCOPED_TRACE(std::string(text));
        // The two flags start from opposite defaults, api off and takeover on, so the text has to
        // act in both directions: "yes" must leave api off and also turn takeover off.
        const auto read = read_settings({{"local_server_api_enabled", std::string(text)},
                                         {"local_server_takeover_enabled", std::string(text)}});
        EXPECT_EQ(read.api, text == "true");
        EXPECT_EQ(read.takeover, text == "true");
    }
}

TEST(LocalApiSettingsTest, PortText) {
    struct Case {
        std::string_view text;
        std::uint16_t port;
    };
    // 65535 is the largest value a std::uint16_t holds, and 65536 has to give 17800 rather than
    // wrap to 0. A leading plus is accepted, and "0" is read as a value instead of counting as
    // unreadable.
    for (const Case& c : {Case{"18000", 18000}, Case{"+18000", 18000}, Case{"0", 0}, Case{"65535", 65535},
                          Case{"65536", 17800}, Case{"-1", 17800}, Case{"80x", 17800}, Case{"", 17800},
                          Case{"+", 17800}, Case{" 80", 17800}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_settings({{"local_server_port", std::string(c.text)}}).port, c.port);
    }
}

TEST(LocalApiSettingsTest, GatewaySettingsRoundTripThroughTheNineTexts) {
    protocol::GatewayStatusDto gateway;
    // Port 19000 and takeover off differ from the defaults, so a key lost between writer and
    // reader would show up as 17800 or true.
    gateway.port = 19000;
    gateway.takeover_enabled = false;
    gateway.jsonrpc_enabled = true;
    gateway.api_enabled = true;
    gateway.mcp_enabled = false;
    gateway.lan_enabled = true;
    gateway.cors_enabled = true;
    const auto map = settings_map(gateway, "secret-token");
    // One text for each of the nine fields compared at the end. The test sets nothing on the
    // gateway for local_server_enabled, yet its text is expected to be "true".
    EXPECT_EQ(map.size(), 9u);
    EXPECT_EQ(map.at("local_server_enabled"), "true");
    EXPECT_EQ(map.at("local_server_port"), "19000");
    const auto read = read_settings(map);
    EXPECT_EQ(read, (LocalApiSettings{.enabled = true,
                                      .port = 19000,
                                      .token = "secret-token",
                                      .takeover = false,
                                      .jsonrpc = true,
                                      .api = true,
                                      .mcp = false,
                                      .lan = true,
                                      .cors_allow_all = true}));
}

}  // namespace
}  // namespace quorvale::agent::api_host::local_api
