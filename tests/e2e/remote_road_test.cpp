// The road of a download sent from another device, as the user sees it: the agent against the
// stand-in cloud (vodavuroz) and the stand-in engine. The cloud connection comes up after a
// sign-in; a dispatch to this device becomes an engine task, is reported accepted, then its status
// and its progress every second until it completes and the binding is gone. A command reaches
// the download once, whether it comes from another device or from a local client.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "remote_rig.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;

json::value road_body(const json::object& request) { return json::parse(std::string(request.at("body").as_string())); }

TEST(RemoteRoad, ADispatchedDownloadIsAcceptedReportedAndCompleted) {
    const std::int64_t launched = stand_in_now_ms();
    // Settings sync runs beside the tasks, as it does for a user.
    RemoteRig road({.transfer_ms = 4000, .state_json = ""});
    ASSERT_TRUE(road.ready()) << road.log();
    RemoteCloud& cloud = road.cloud;
    TrayAgent& agent = *road.agent;

    // connecting, then connected once presence and the roster went through
    ASSERT_TRUE(eventually([&] {
        const auto states = cloud_connection_states(agent);
        return !states.empty() && states.back() == "connected";
    }));
    const auto states = cloud_connection_states(agent);
    EXPECT_EQ(states.front(), "connecting");
    EXPECT_FALSE(cloud.requests_to("POST", "/api/v1/tasks/presence").empty());

    const std::string remote_id =
        road.dispatch_here(json::object{{"url", "https://files.example/road.bin"}, {"fileName", "road.bin"}});

    ASSERT_TRUE(eventually([&] { return cloud.task(remote_id).if_contains("status") &&
                                        cloud.task(remote_id).at("status") == json::value("completed"); },
                           std::chrono::seconds(30)));

    // The first report is exactly {"status":"accepted"}; the later ones carry the local task.
    const auto reports = cloud.requests_to("POST", "/api/v1/tasks/" + remote_id + "/status");
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(road_body(reports.front()), (json::value{{"status", "accepted"}}));
    std::vector<std::string> statuses;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const auto body = road_body(reports[i]).as_object();
        std::vector<std::string> members;
        for (const auto& member : body) members.emplace_back(member.key());
        EXPECT_EQ(members, (std::vector<std::string>{"status", "totalBytes", "downloadedBytes", "fileName", "error"}));
        statuses.emplace_back(body.at("status").as_string());
    }
    EXPECT_EQ(statuses.back(), "completed");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "downloading"), statuses.end());
    // A status is reported once until it changes.
    EXPECT_EQ(std::adjacent_find(statuses.begin(), statuses.end()), statuses.end());

    // Progress on the agent's one-second ticks while it downloads (the engine reports four times
    // a second), naming this task. A tick that comes late is made up at once, so on a loaded
    // machine two reports may arrive close together; no more reports than the agent has lived
    // seconds ever arrive.
    const auto progress = cloud.requests_to("POST", "/api/v1/tasks/progress");
    ASSERT_GE(progress.size(), 2u);
    const auto last = progress.back().at("atMs").to_number<std::int64_t>();
    EXPECT_LE(static_cast<std::int64_t>(progress.size()), (last - launched) / 1000 + 1);
    const auto item = road_body(progress.front()).at("items").at(0).as_object();
    EXPECT_EQ(item.at("taskId"), json::value(remote_id));
    std::vector<std::string> item_members;
    for (const auto& member : item) item_members.emplace_back(member.key());
    EXPECT_EQ(item_members, (std::vector<std::string>{"taskId", "downloadedBytes", "speed", "progress"}));

    // The engine holds the download, and the binding is gone once it completed.
    const auto tasks = agent.result("daemon.task.list");
    EXPECT_NE(json::serialize(tasks).find("https://files.example/road.bin"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        const auto state = agent.state();
        const auto* bindings = state.as_object().if_contains("remoteBindings");
        return bindings == nullptr || bindings->as_object().empty();
    }));

}

// The engine status of the local task bound to `remote_id`, or -1 while there is none.
std::int64_t road_local_status(TrayAgent& agent, const std::string& remote_id) {
    const auto state = agent.state();
    const auto* bindings = state.as_object().if_contains("remoteBindings");
    if (bindings == nullptr || !bindings->is_object()) return -1;
    const auto* local = bindings->as_object().if_contains(remote_id);
    if (local == nullptr) return -1;
    const auto task = agent.call("daemon.task.get", json::object{{"taskId", *local}});
    const auto* result = task.as_object().if_contains("result");
    if (result == nullptr) return -1;
    const auto& record = result->as_object().if_contains("task") ? result->at("task") : *result;
    return record.at("status").to_number<std::int64_t>();
}

TEST(RemoteRoad, ACommandIsAppliedOnceWhicheverWayItComes) {
    RemoteRig road({.transfer_ms = 120000, .state_json = ""});
    ASSERT_TRUE(road.ready()) << road.log();
    RemoteCloud& cloud = road.cloud;
    TrayAgent& agent = *road.agent;
    ASSERT_TRUE(eventually([&] { return cloud.test(http::verb::get, "/_test/tasks").at("streams") == json::value(1); }));
    const std::string remote_id = road.dispatch_here(json::object{{"url", "https://files.example/long.bin"}});
    ASSERT_TRUE(eventually([&] { return road_local_status(agent, remote_id) == 1; }, std::chrono::seconds(30)));

    // From another device through the cloud: the local task pauses.
    cloud.test(http::verb::post, "/_test/tasks/command",
                     json::serialize(json::object{{"taskId", remote_id}, {"action", "pause"}, {"commandId", "cmd-x"}}));
    ASSERT_TRUE(eventually([&] { return road_local_status(agent, remote_id) == 2; }));

    // Resumed here by hand; the same command id through the method is not applied a second time.
    const std::string local(agent.state().at("remoteBindings").at(remote_id).as_string());
    ASSERT_TRUE(agent.call("daemon.task.resume", json::object{{"taskId", local}}).as_object().contains("result"));
    ASSERT_TRUE(eventually([&] { return road_local_status(agent, remote_id) == 1; }));
    const auto again = agent.result("agent.remote.command", json::object{{"taskId", remote_id}, {"action", "pause"}, {"commandId", "cmd-x"}});
    EXPECT_EQ(again, (json::value{{"ok", true}}));
    EXPECT_EQ(road_local_status(agent, remote_id), 1);

    // A new command id through the method pauses it, without asking the cloud.
    const auto before = cloud.requests_to("POST", "/api/v1/tasks/" + remote_id + "/command").size();
    const auto fresh = agent.result("agent.remote.command", json::object{{"taskId", remote_id}, {"action", "pause"}, {"commandId", "cmd-y"}});
    EXPECT_EQ(fresh, (json::value{{"ok", true}}));
    EXPECT_TRUE(eventually([&] { return road_local_status(agent, remote_id) == 2; }));
    EXPECT_EQ(cloud.requests_to("POST", "/api/v1/tasks/" + remote_id + "/command").size(), before);
}

}  // namespace
}  // namespace quorvale::e2e
