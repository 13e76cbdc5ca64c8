// What clients are told about the cloud connection when the session ends: the agent against the
// stand-in cloud. After a sign-out, and after a renewal the cloud refuses (the session revoked),
// `cloudConnectionChanged` says "disconnected", so no client keeps showing "connected"; the
// account's lists then answer as for a user who is not signed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Waits until the events after the first `seen` hold `state` last; the states after `seen`.
std::vector<std::string> connection_events_until(TrayAgent& agent, std::size_t seen, const std::string& state) {
    std::vector<std::string> after;
    eventually([&] {
        const auto all = cloud_connection_states(agent);
        after.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
        return !after.empty() && after.back() == state;
    }, 30s);
    return after;
}

std::string connection_events_reason(const json::value& reply) {
    const auto* error = reply.as_object().if_contains("error");
    if (error == nullptr) return "<no error: " + json::serialize(reply).substr(0, 200) + ">";
    const auto* data = error->as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) return "<no data>";
    const auto* reason = data->as_object().if_contains("reason");
    return reason && reason->is_string() ? std::string(reason->as_string()) : "<none>";
}

TEST(CloudConnectionEvents, DisconnectedIsPublishedAfterSignOutAndAfterARevokedRenewal) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    TrayAgent agent({.cloud_url = cloud.base_url, .state_json = R"({"syncUserDisabled":true})"});
    ASSERT_TRUE(agent.client) << agent.dirs.log();

    // Never signed in: the account's lists answer as for a user who is not signed in.
    for (const char* method : {"agent.remote.list", "agent.device.list"}) {
        EXPECT_NE(connection_events_reason(agent.call(method)), "sessionExpired") << method;
    }

    ASSERT_TRUE(agent.signed_in());
    auto states = connection_events_until(agent, 0, "connected");
    ASSERT_FALSE(states.empty()) << agent.dirs.log();
    ASSERT_EQ(states.back(), "connected");

    std::size_t seen = cloud_connection_states(agent).size();
    ASSERT_TRUE(agent.result("agent.auth.logout").is_object());
    states = connection_events_until(agent, seen, "disconnected");
    ASSERT_FALSE(states.empty()) << "no cloudConnectionChanged after the sign-out\n" << agent.dirs.log();
    EXPECT_EQ(states.back(), "disconnected");
    for (const char* method : {"agent.remote.list", "agent.device.list"}) {
        EXPECT_NE(connection_events_reason(agent.call(method)), "sessionExpired") << method;
    }

    // Signed in again, then the cloud refuses the renewal: the session is revoked.
    ASSERT_TRUE(agent.signed_in());
    seen = cloud_connection_states(agent).size();
    states = connection_events_until(agent, seen, "connected");
    ASSERT_FALSE(states.empty());
    cloud.routes(json::array{json::object{{"path", "/api/v1/auth/refresh"},
                                          {"status", 403},
                                          {"body", json::object{{"code", "account_disabled"}, {"message", "disabled"}}}}});
    cloud_test_route(cloud, http::verb::post, "/_test/expire-access");
    seen = cloud_connection_states(agent).size();
    const auto refused = agent.call("agent.auth.refreshProfile");
    EXPECT_FALSE(refused.as_object().contains("result")) << json::serialize(refused);
    states = connection_events_until(agent, seen, "disconnected");
    ASSERT_FALSE(states.empty()) << "no cloudConnectionChanged after the revoked renewal\n" << agent.dirs.log();
    EXPECT_EQ(states.back(), "disconnected");
}

}  // namespace
}  // namespace quorvale::e2e
