// start_listener_test.cpp: where the gateway binds (server option, override, saved settings) and
// the fall-back to an OS-assigned port, which only the saved address may take.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "listener/socket_address.hpp"
#include "runtime/start_listener.hpp"
#include "runtime_test_support.hpp"
#include "startup_failure/startup_failure.hpp"

namespace quorvale::agent::runtime {
namespace {

using listener::IpAddress;
using listener::SocketAddress;

// Only the two settings that the plan cases vary are filled in; the rest of the DTO keeps its
// defaults.
protocol::GatewayStatusDto saved(std::uint16_t port, bool lan) {
    protocol::GatewayStatusDto gateway;
    gateway.port = port;
    gateway.lan_enabled = lan;
    return gateway;
}

TEST(StartListenerTest, SocketAddressSyntax) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    for (const Case& c : {Case{"127.0.0.1:17800", "127.0.0.1:17800"}, Case{"[::1]:0", "[::1]:0"},
                          Case{"0.0.0.0:65535", "0.0.0.0:65535"}, Case{"127.0.0.1:65536", std::nullopt},
                          Case{"localhost:80", std::nullopt}, Case{"::1:80", std::nullopt},
                          Case{"[127.0.0.1]:80", std::nullopt}, Case{"127.0.0.1", std::nullopt},
                          Case{"17800", std::nullopt}, Case{"127.0.0.1:", std::nullopt},
                          Case{"127.0.0.1:+80", std::nullopt}, Case{"[::1]80", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = listener::parse_socket_address(c.text);
        // This has to stop the row on a mismatch, because the next check dereferences c.expected
        // whenever parsing succeeded.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *c.expected);
        }
    }
}

TEST(StartListenerTest, PlanFromOverrideOrSavedSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> bind_env;
        protocol::GatewayStatusDto gateway;
        std::optional<std::string> address;  // nothing: a GatewayBind failure
        bool fallback = false;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"saved loopback", std::nullopt, saved(17900, false), "127.0.0.1:17900", true, ""},
        {"saved port 0 means the default", std::nullopt, saved(0, false), "127.0.0.1:17800", true, ""},
        {"LAN access binds every address", std::nullopt, saved(17800, true), "0.0.0.0:17800", true, ""},
        {"loopback override", "127.0.0.2:0", saved(17800, true), "127.0.0.2:0", false, ""},
        {"IPv6 loopback override", "[::1]:0", saved(17800, false), "[::1]:0", false, ""},
        {"any address refused", "0.0.0.0:17800", saved(17800, false), std::nullopt, false,
         "QUORVALE_AGENT_BIND must be loopback"},
        {"LAN address refused", "192.168.1.2:80", saved(17800, false), std::nullopt, false,
         "QUORVALE_AGENT_BIND must be loopback"},
        {"host name refused", "localhost:80", saved(17800, false), std::nullopt, false, "invalid socket address"},
        {"not UTF-8", "127.0.0.1:\xff", saved(17800, false), std::nullopt, false, "QUORVALE_AGENT_BIND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment env{};
        if (c.bind_env) env.set("QUORVALE_AGENT_BIND", *c.bind_env);
        // Passing no listen address leaves the choice to the override and then to the saved
        // settings.
        auto plan = bind_plan(std::nullopt, env, c.gateway);
        ASSERT_EQ(plan.ok(), c.address.has_value());
        if (plan.ok()) {
            EXPECT_EQ(plan.value().address.to_string(), *c.address);
            EXPECT_EQ(plan.value().fallback_allowed, c.fallback);
        } else {
            EXPECT_EQ(startup_failure::kind_of(plan.error()), startup_failure::StartupErrorKind::GatewayBind);
            // An empty error_part would be found in any text, so each failing row has to name one.
            EXPECT_NE(plan.error().display().find(c.error_part), std::string::npos) << plan.error().display();
        }
    }
}

TEST(StartListenerTest, ServerListenAddressWinsAndTheOverrideIsNotRead) {
    // This text would fail the plan if it were parsed, so a successful plan shows that the
    // override was passed over.
    MapEnvironment env{{"QUORVALE_AGENT_BIND", "not an address"}};
    const SocketAddress listen{IpAddress::v4(0, 0, 0, 0), 18000};
    auto plan = bind_plan(listen, env, saved(17800, false));
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan.value().address, listen);
    EXPECT_FALSE(plan.value().fallback_allowed);
}

class BindTest : public ::testing::Test {
protected:
    std::unique_ptr<async::Runtime> runtime = testing::make_runtime();
    // A port someone else holds.
    listener::BoundListener occupied() {
        // Port 0 lets the system pick a free port, so the tests depend on no fixed number. The
        // caller must keep the returned listener alive, because it is what holds the port busy.
        auto taken = listener::BoundListener::bind(runtime->executor(), SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded this way.
        if (!taken.ok()) ADD_FAILURE() << taken.error().message();
        return std::move(taken).value();
    }
};

TEST_F(BindTest, BusySavedPortFallsBackToAnOsAssignedPort) {
    auto holder = occupied();
    const auto busy = holder.local_address();
    // The capture has to be in place before the bind, or the warning would be missed.
    log::ScopedCapture capture;
    auto bound = bind_gateway(runtime->executor(), BindPlan{.address = busy, .fallback_allowed = true});
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    EXPECT_EQ(bound.value().local_address().ip, busy.ip);
    EXPECT_NE(bound.value().local_address().port, busy.port);
    // The reported address must carry the port the system really assigned, not the 0 that was
    // asked for.
    EXPECT_NE(bound.value().local_address().port, 0);
    int warnings = 0;
    for (const auto& record : capture.records()) {
        if (record.message == "UI gateway port is in use or reserved by the system; falling back to an OS-assigned port") {
            ++warnings;
            // The warning names the address that was wanted, not the one finally bound.
            EXPECT_EQ(record.field("address"), busy.to_string());
        }
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(BindTest, BusyOverridePortFailsWithoutFallback) {
    auto holder = occupied();
    const auto busy = holder.local_address();
    auto bound = bind_gateway(runtime->executor(), BindPlan{.address = busy, .fallback_allowed = false});
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(startup_failure::kind_of(bound.error()), startup_failure::StartupErrorKind::GatewayBind);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix
    // check; the system's own reason after the colon is left open.
    EXPECT_EQ(bound.error().display().rfind("could not bind the UI gateway on " + busy.to_string() + ": ", 0), 0u)
        << bound.error().display();
}

TEST_F(BindTest, AddressThatCannotBeBoundIsNotRetried) {
    // 192.0.2.1 (documentation range) is no address of this machine: not a busy port, so no fall-back.
    log::ScopedCapture capture;
    // The fall-back is allowed here, so the refusal must come from the kind of bind error and not
    // from the plan.
    auto bound = bind_gateway(runtime->executor(),
                              BindPlan{.address = SocketAddress{IpAddress::v4(192, 0, 2, 1), 0}, .fallback_allowed = true});
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().display().rfind("could not bind the UI gateway on 192.0.2.1:0: ", 0), 0u);
    for (const auto& record : capture.records()) EXPECT_NE(record.level, log::Level::warn) << record.message;
}

}  // namespace
}  // namespace quorvale::agent::runtime
