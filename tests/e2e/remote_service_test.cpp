// The remote-task connection as a user meets it: the agent against the stand-in cloud and the
// stand-in engine. A sign-in opens the device's task stream and keeps presence every 20 seconds,
// the connection state follows it to connected and back to disconnected at sign-out, a reconnect
// asked for by a client opens a new stream at once, the stream's longest line is accepted and a
// longer one reconnects after the back-off, and a device taken offline by another waits 30 seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;

constexpr const char* kRsvcState = R"({"deviceId":"dev-1","deviceName":"Desk","platform":"linux"})";
constexpr std::size_t kRsvcLineLimit = 1024 * 1024;

std::vector<json::object> rsvc_requests(const CloudStandIn& cloud, const std::string& method, const std::string& prefix) {
    std::vector<json::object> out;
    for (auto& request : cloud.recorded()) {
        if (request.at("method") != json::value(method)) continue;
        if (std::string(request.at("target").as_string()).rfind(prefix, 0) == 0) out.push_back(request);
    }
    return out;
}

std::vector<json::object> rsvc_streams(const CloudStandIn& cloud) {
    return rsvc_requests(cloud, "GET", "/api/v1/tasks/events");
}
std::vector<json::object> rsvc_presences(const CloudStandIn& cloud) {
    return rsvc_requests(cloud, "POST", "/api/v1/tasks/presence");
}

std::int64_t rsvc_at(const json::object& request) { return request.at("atMs").to_number<std::int64_t>(); }

// Sends `bytes` as they are to every open task stream, in pieces the stand-in's request limit
// lets through; the number of streams of the last piece.
std::int64_t rsvc_push(const CloudStandIn& cloud, const std::string& bytes) {
    constexpr std::size_t kPiece = 256 * 1024;
    std::int64_t streams = -1;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const auto answer = cloud_test_route(cloud, http::verb::post, "/_test/tasks/events", bytes.substr(at, kPiece));
        streams = answer.is_object() ? answer.at("streams").to_number<std::int64_t>() : -1;
    }
    return streams;
}

// The cloud connection of the agent's snapshot.
json::value rsvc_snapshot_connection(TrayAgent& agent) {
    const json::value snapshot = agent.result("system.snapshot");
    std::vector<const json::value*> open{&snapshot};
    while (!open.empty()) {
        const json::value* next = open.back();
        open.pop_back();
        if (next->is_object()) {
            if (const auto* found = next->as_object().if_contains("cloudConnection")) return *found;
            for (const auto& member : next->as_object()) open.push_back(&member.value());
        }
    }
    return nullptr;
}

// A data line of `type` padded with blanks inside its object to `size` bytes, line feed included.
std::string rsvc_padded_line(const std::string& type, std::size_t size) {
    const std::string head = "data: {\"type\":\"" + type + "\"";
    const std::string tail = "}\n";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

std::vector<json::value> rsvc_connection_events(TrayAgent& agent) { return agent.events_of("cloudConnectionChanged"); }

std::vector<std::string> rsvc_states(TrayAgent& agent) {
    std::vector<std::string> out;
    for (const auto& event : rsvc_connection_events(agent)) out.emplace_back(event.at("state").as_string());
    return out;
}

bool rsvc_has_state(TrayAgent& agent, const std::string& state) {
    const auto states = rsvc_states(agent);
    return std::find(states.begin(), states.end(), state) != states.end();
}

TEST(RemoteServiceProcess, SignInPresenceReconnectAndSignOut) {
    CloudStandIn cloud;
    TrayAgent agent({.cloud_url = cloud.base_url, .state_json = kRsvcState});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    EXPECT_EQ(agent.dirs.log().find("service not built into this agent service=remote tasks"), std::string::npos);
    ASSERT_TRUE(agent.signed_in());

    // Connecting, then connected once presence and the device roster went through.
    ASSERT_TRUE(eventually([&] { return rsvc_has_state(agent, "connected"); })) << agent.dirs.log();
    const auto states = rsvc_states(agent);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "connecting");
    EXPECT_EQ(states[1], "connected");
    EXPECT_EQ(json::serialize(rsvc_connection_events(agent)[1]), R"({"state":"connected"})");

    const auto streams = rsvc_streams(cloud);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("target"), json::value("/api/v1/tasks/events?deviceId=dev-1"));
    // Presence at once, then every 20 seconds while the stream is open.
    ASSERT_TRUE(eventually([&] { return rsvc_presences(cloud).size() >= 2; }, std::chrono::seconds(30)));
    const auto presences = rsvc_presences(cloud);
    EXPECT_LT(rsvc_at(presences[0]) - rsvc_at(streams[0]), 3000);
    const auto interval = rsvc_at(presences[1]) - rsvc_at(presences[0]);
    EXPECT_GE(interval, 19500);
    EXPECT_LE(interval, 24000);
    EXPECT_EQ(presences[0].at("body"), json::value(""));

    // A client's reconnect opens a new stream at once, with no back-off.
    const auto asked = stand_in_now_ms();
    EXPECT_EQ(json::serialize(agent.result("agent.remote.reconnect")), R"({"accepted":true})");
    ASSERT_TRUE(eventually([&] { return rsvc_streams(cloud).size() == 2; })) << agent.dirs.log();
    EXPECT_LT(rsvc_at(rsvc_streams(cloud)[1]) - asked, 3000);
    // The new connection comes up: connecting and connected once more.
    ASSERT_TRUE(eventually([&] {
        const auto states = rsvc_states(agent);
        return states.size() >= 4 && states.back() == "connected";
    })) << json::serialize(json::value(rsvc_connection_events(agent).size()));

    // Signing out ends the stream and shows disconnected; the sign-out itself clears the
    // connection state, so the service has nothing to publish a second time.
    const std::size_t before = rsvc_connection_events(agent).size();
    const auto logout = agent.call("agent.auth.logout");
    EXPECT_TRUE(logout.as_object().contains("result")) << json::serialize(logout);
    ASSERT_TRUE(eventually([&] { return json::serialize(rsvc_snapshot_connection(agent)) == R"({"state":"disconnected"})"; }))
        << json::serialize(rsvc_snapshot_connection(agent));
    ASSERT_TRUE(eventually([&] { return !agent.events_of("sessionChanged").empty(); }));
    // Nothing showed reconnecting on the way.
    const auto after = rsvc_states(agent);
    for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i], "disconnected") << i;
}

TEST(RemoteServiceProcess, LongestLineIsReadAndALongerOneReconnectsAfterFiveSeconds) {
    CloudStandIn cloud;
    TrayAgent agent({.cloud_url = cloud.base_url, .state_json = kRsvcState});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(eventually([&] { return rsvc_has_state(agent, "connected"); })) << agent.dirs.log();
    const std::size_t rosters = rsvc_requests(cloud, "GET", "/api/v1/devices").size();

    // A presence event of exactly the longest line: read, and the roster fetched for it.
    const std::string longest = rsvc_padded_line("presence", kRsvcLineLimit);
    ASSERT_EQ(longest.size(), kRsvcLineLimit);
    ASSERT_EQ(rsvc_push(cloud, longest), 1);
    ASSERT_TRUE(eventually([&] { return rsvc_requests(cloud, "GET", "/api/v1/devices").size() > rosters; }))
        << agent.dirs.log();
    EXPECT_FALSE(rsvc_has_state(agent, "reconnecting"));

    // One byte more ends the stream; the next one opens after the first back-off of 5 seconds.
    const auto pushed = stand_in_now_ms();
    ASSERT_EQ(rsvc_push(cloud, rsvc_padded_line("presence", kRsvcLineLimit + 1)), 1);
    ASSERT_TRUE(eventually([&] { return rsvc_has_state(agent, "reconnecting"); })) << agent.dirs.log();
    json::value failure;
    for (const auto& event : rsvc_connection_events(agent)) {
        if (event.at("state") == json::value("reconnecting")) failure = event;
    }
    EXPECT_EQ(json::serialize(failure),
              R"({"state":"reconnecting","lastError":"remote task protocol error: remote SSE line too long","lastErrorReason":"cloudUnreachable"})");
    ASSERT_TRUE(eventually([&] { return rsvc_streams(cloud).size() == 2; })) << agent.dirs.log();
    EXPECT_GE(rsvc_at(rsvc_streams(cloud)[1]) - pushed, 4500);
    EXPECT_NE(agent.dirs.log().find("remote task connection failed"), std::string::npos);
}

TEST(RemoteServiceProcess, ADeviceTakenOfflineWaitsThirtySeconds) {
    CloudStandIn cloud;
    TrayAgent agent({.cloud_url = cloud.base_url, .state_json = kRsvcState});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(eventually([&] { return rsvc_has_state(agent, "connected"); })) << agent.dirs.log();

    // A kick naming this device ends the stream.
    const auto pushed = stand_in_now_ms();
    ASSERT_EQ(rsvc_push(cloud, "data: {\"type\":\"presence.kicked\",\"deviceId\":\"dev-1\"}\n\n"), 1);
    ASSERT_TRUE(eventually([&] { return rsvc_has_state(agent, "reconnecting"); })) << agent.dirs.log();
    const auto offline = rsvc_connection_events(agent).back();
    EXPECT_EQ(json::serialize(offline),
              R"({"state":"reconnecting","lastError":"this device was taken offline by another device","lastErrorReason":"onlineDeviceLimit"})");

    // The next stream opens only after 30 seconds, and that attempt shows no second reconnecting.
    ASSERT_TRUE(eventually([&] { return rsvc_streams(cloud).size() == 2; }, std::chrono::seconds(45))) << agent.dirs.log();
    EXPECT_GE(rsvc_at(rsvc_streams(cloud)[1]) - pushed, 29500);
    ASSERT_TRUE(eventually([&] { return rsvc_states(agent).back() == "connected"; })) << agent.dirs.log();
    const auto states = rsvc_states(agent);
    EXPECT_EQ(std::count(states.begin(), states.end(), "reconnecting"), 1);
    EXPECT_EQ(std::count(states.begin(), states.end(), "connecting"), 1);
    EXPECT_NE(agent.dirs.log().find("this device was taken offline by another device"), std::string::npos);
}

}  // namespace
}  // namespace quorvale::e2e
