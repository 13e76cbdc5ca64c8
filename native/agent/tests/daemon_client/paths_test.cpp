// paths_test.cpp: the daemon's file locations and the checks every daemon URL must pass.
#include "daemon_client/paths.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::daemon_client {
namespace {

// Each row pairs a URL with the exact error text expected, so the order of the checks matters too:
// 127.0.0.1.5 has to fail as a malformed IPv4 address before the loopback question comes up.
TEST(DaemonUrl, ValidateAcceptsOnlyLoopbackWsUrls) {
    struct Row {
        std::string url;
        std::string error;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {"ws://localhost:17801/rpc", ""},
        {"ws://LocalHost:1/x", ""},
        {"ws://127.9.8.7:5/rpc", ""},
        {"ws://[::1]:17801/rpc", ""},
        {"ws://127.0.0.1/rpc", ""},
        // Hosts a browser's URL reading takes as loopback, however they are spelt.
        {"ws://127.1/", ""},
        {"ws://2130706433/", ""},
        {"ws://0x7f.0.0.1:5/rpc", ""},
        {"ws://0177.0.0.1/rpc", ""},
        {"ws://127.0.0.1./rpc", ""},
        {"ws://%6C%6Fcalhost:17801/rpc", ""},
        {"ws://%31%32%37.0.0.1:1/rpc", ""},
        {"ws://LOCALHOST/", ""},
        {"ws://2130706431/", "daemon URL must be loopback"},
        {"ws://0x80.0.0.1/", "daemon URL must be loopback"},
        {"ws://127.0.0.1.5/rpc", "invalid IPv4 address"},
        {"ws://127.256.0.1/rpc", "invalid IPv4 address"},
        {"ws://1.2.3.4.5/rpc", "invalid IPv4 address"},
        {"ws://%00localhost/rpc", "invalid host character"},
        {"ws://local%2Fhost/rpc", "invalid host character"},
        {"ws://%FF/rpc", "invalid host character"},
        {"ws://localhost%/rpc", "invalid host character"},
        {"wss://127.0.0.1:17801/rpc", "daemon URL must use ws"},
        {"http://127.0.0.1:17801/rpc", "daemon URL must use ws"},
        {"ws://10.0.0.1:17801/rpc", "daemon URL must be loopback"},
        {"ws://0.0.0.0:17801/rpc", "daemon URL must be loopback"},
        {"ws://[::ffff:127.0.0.1]:17801/rpc", "daemon URL must be loopback"},
        {"ws://localhost.example:17801/rpc", "daemon URL must be loopback"},
        {"ws://192.168.1.2:17801/rpc", "daemon URL must be loopback"},
        {"nourl", "relative URL without a base"},
        {"no url at all", "invalid URL character"},
        {"ws://127.0.0.1:99999/rpc", "invalid port number"},
        {" ws://127.0.0.1:1/rpc", "invalid URL character"},
        {"ws://127.0.0.1:1/rpc ", "invalid URL character"},
    };
    for (const auto& row : rows) {
        // Names the URL in the output, since the failing line is the same for each row.
        SCOPED_TRACE(row.url);
        auto checked = daemon_url::validate(row.url);
        if (row.error.empty()) {
            // The message is evaluated only when the expectation fails, so error() is not called
            // on an accepted URL.
            EXPECT_TRUE(checked.ok()) << checked.error();
        } else {
            // Ends the test here if the URL was accepted, as error() on the next line needs a
            // failed result.
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), row.error);
        }
    }
}

TEST(DaemonUrl, ValidateConfiguredGivesTheBindAddressOfAnIpHost) {
    auto v4 = daemon_url::validate_configured("ws://127.0.0.2:9000/rpc");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4.value(), (daemon_url::SocketAddress{"127.0.0.2", 9000, false}));

    auto v6 = daemon_url::validate_configured("ws://[::1]:17801/rpc");
    ASSERT_TRUE(v6.ok());
    // The host comes back without its URL brackets, and the last field is true for IPv6, false for
    // the IPv4 address above.
    EXPECT_EQ(v6.value(), (daemon_url::SocketAddress{"::1", 17801, true}));

    // The scheme is not looked at here; the port defaults to 80.
    auto wss = daemon_url::validate_configured("wss://127.0.0.1/rpc");
    ASSERT_TRUE(wss.ok());
    // The default stays 80 even for wss, whose usual default port is 443.
    EXPECT_EQ(wss->port, 80);

    EXPECT_EQ(daemon_url::validate_configured("ws://192.168.1.2:17801/rpc").error(), "daemon URL must be loopback");
    EXPECT_EQ(daemon_url::validate_configured("ws://[::2]:1/rpc").error(), "daemon URL must be loopback");
    // A name is refused here although validate accepts "localhost".
    EXPECT_FALSE(daemon_url::validate_configured("ws://localhost:17801/rpc").ok());
    EXPECT_TRUE(daemon_url::validate("ws://localhost:17801/rpc").ok());
}

// ws becomes http and wss becomes https; host and port are kept, and the result ends in a bare
// slash. A URL without a port gets none added, and a scheme outside this mapping is an error.
TEST(DaemonUrl, HttpBaseUrlMapsTheSchemeAndDropsPathAndQuery) {
    EXPECT_EQ(daemon_url::http_base_url("ws://127.0.0.1:17801/rpc").value(), "http://127.0.0.1:17801/");
    EXPECT_EQ(daemon_url::http_base_url("wss://[::1]:9/rpc?x=1").value(), "https://[::1]:9/");
    EXPECT_EQ(daemon_url::http_base_url("ws://localhost/rpc").value(), "http://localhost/");
    EXPECT_FALSE(daemon_url::http_base_url("ftp://127.0.0.1/").ok());
}

// The arguments are the configured URL, the token path and the data directory. The endpoint file
// follows the token's folder while the lock file stays in the data directory, so the two can lie
// in different places.
TEST(DaemonPaths, TheEndpointFileSitsBesideTheTokenFile) {
    auto paths = DaemonPaths::create(std::nullopt, "/tokens/daemon.token", "/data");
    EXPECT_EQ(paths.endpoint_file, "/tokens/daemon-endpoint.json");
    EXPECT_EQ(paths.lock_file, "/data/daemon.lock");
    // std::get throws unless the token source holds a path, so the line also checks which
    // alternative create chose.
    EXPECT_EQ(std::get<std::filesystem::path>(paths.token.source), "/tokens/daemon.token");
    // Without a configured URL the current endpoint starts at the default address; HTTP access
    // stays empty at this point.
    EXPECT_EQ(paths.current_endpoint->read(), "ws://127.0.0.1:17801/rpc");
    EXPECT_FALSE(paths.http_access->read().has_value());

    // A token path without a folder puts the endpoint file into the data directory.
    EXPECT_EQ(DaemonPaths::create(std::nullopt, "daemon.token", "/data").endpoint_file, "/data/daemon-endpoint.json");

    auto configured = DaemonPaths::create("ws://127.0.0.1:5/rpc", "/tokens/daemon.token", "/data");
    EXPECT_EQ(configured.configured_url, std::optional<std::string>("ws://127.0.0.1:5/rpc"));
    // A configured URL is kept in configured_url and also becomes the starting endpoint in place
    // of the default.
    EXPECT_EQ(configured.current_endpoint->read(), "ws://127.0.0.1:5/rpc");
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
