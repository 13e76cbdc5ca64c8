// remote_bindings_test.cpp: a download sent to this machine from another device of the account,
// followed through its binding to the local download: the agent against the stand-in cloud and
// the stand-in engine. A finished download is reported once as completed and its binding leaves
// the state file; a status report the cloud answers 404 takes the local download away.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "cloud_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The status reports the stand-in received for one remote task, their bodies in order.
std::vector<json::value> rbind_status_reports(const CloudStandIn& cloud, const std::string& task_id) {
    std::vector<json::value> out;
    for (const auto& request : cloud.recorded()) {
        if (request.at("method") != json::value("POST")) continue;
        if (request.at("target") != json::value("/api/v1/tasks/" + task_id + "/status")) continue;
        out.push_back(json::parse(request.at("body").as_string()));
    }
    return out;
}

// What the tests read of the agent's state file: its device id and one binding.
std::string rbind_device_id(const CloudAgent& agent) {
    const auto text = read_file((agent.dirs.agent_dir() / "agent-state.json").string());
    if (text.empty()) return {};
    boost::system::error_code ec;
    const auto saved = json::parse(text, ec);
    if (ec || !saved.is_object()) return {};
    const auto* id = saved.as_object().if_contains("deviceId");
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
}

// The local task the state file binds `remote_id` to; empty when there is none.
std::string rbind_bound(const CloudAgent& agent, const std::string& remote_id) {
    const auto text = read_file((agent.dirs.agent_dir() / "agent-state.json").string());
    boost::system::error_code ec;
    const auto saved = json::parse(text, ec);
    if (ec || !saved.is_object()) return {};
    const auto* bindings = saved.as_object().if_contains("remoteBindings");
    if (bindings == nullptr || !bindings->is_object()) return {};
    const auto* local = bindings->as_object().if_contains(remote_id);
    return local != nullptr && local->is_string() ? std::string(local->as_string()) : std::string();
}

// A download dispatched to this device by another one, into the engine's default folder; the
// id of the stand-in's task record (empty when the dispatch failed).
std::string rbind_dispatch(const CloudStandIn& cloud, const std::string& to_device) {
    const json::object body{{"toDevice", to_device}, {"url", "https://downloads.example/r.bin"}, {"fileName", "r.bin"}};
    const auto answer = cloud_test_route(cloud, boost::beast::http::verb::post, "/_test/tasks/dispatch", json::serialize(body));
    if (!answer.is_object() || !answer.as_object().contains("task")) return {};
    return std::string(answer.at("task").at("id").as_string());
}

// A tray agent on the stand-ins, its engine finishing downloads after `transfer_ms`, signed in.
std::unique_ptr<CloudAgent> rbind_signed_in_agent(const CloudStandIn& cloud, int transfer_ms) {
    CloudAgentOptions options;
    // Settings sync stays off: its stream and requests are not the subject here.
    options.state_json = R"({"syncUserDisabled":true})";
    options.engine_scenario = R"({"transferMs":)" + std::to_string(transfer_ms) + "}";
    auto agent = std::make_unique<CloudAgent>(cloud.base_url, options);
    if (!agent->client || !agent->engine_up() || !agent->signed_in()) return nullptr;
    if (!eventually([&] { return !rbind_device_id(*agent).empty(); })) return nullptr;
    return agent;
}

TEST(RemoteBindingsProcess, AFinishedDownloadIsReportedCompletedOnceAndUnbound) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    auto agent = rbind_signed_in_agent(cloud, 4000);
    ASSERT_TRUE(agent);
    const std::string remote_id = rbind_dispatch(cloud, rbind_device_id(*agent));
    ASSERT_FALSE(remote_id.empty());

    // Bound while it runs, then reported completed and unbound once the engine finished it.
    ASSERT_TRUE(eventually([&] { return !rbind_bound(*agent, remote_id).empty(); }, 20s)) << agent->dirs.log();
    const std::string local_id = rbind_bound(*agent, remote_id);
    ASSERT_TRUE(eventually([&] { return rbind_bound(*agent, remote_id).empty(); }, 30s)) << agent->dirs.log();
    ASSERT_TRUE(eventually([&] {
        const auto reports = rbind_status_reports(cloud, remote_id);
        return !reports.empty() && reports.back().at("status") == json::value("completed");
    })) << agent->dirs.log();

    const auto reports = rbind_status_reports(cloud, remote_id);
    const auto& completed = reports.back().as_object();
    std::vector<std::string> members;
    for (const auto& member : completed) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"status", "totalBytes", "downloadedBytes", "fileName", "error"}));
    EXPECT_EQ(completed.at("fileName"), json::value("r.bin"));
    EXPECT_EQ(completed.at("downloadedBytes"), completed.at("totalBytes"));
    EXPECT_TRUE(completed.at("error").is_null());
    std::size_t completed_reports = 0;
    for (const auto& report : reports) completed_reports += report.at("status") == json::value("completed") ? 1 : 0;
    EXPECT_EQ(completed_reports, 1u);

    // The engine keeps the finished download: only the binding went.
    const auto local = agent->result("daemon.task.get", json::object{{"taskId", local_id}});
    ASSERT_TRUE(local.is_object()) << json::serialize(local);
    EXPECT_EQ(local.at("status"), json::value(3));
}

TEST(RemoteBindingsProcess, AStatusReportAnswered404RemovesTheLocalDownload) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    auto agent = rbind_signed_in_agent(cloud, 600000);
    ASSERT_TRUE(agent);
    const std::string remote_id = rbind_dispatch(cloud, rbind_device_id(*agent));
    ASSERT_FALSE(remote_id.empty());
    ASSERT_TRUE(eventually([&] { return !rbind_bound(*agent, remote_id).empty(); }, 20s)) << agent->dirs.log();
    const std::string local_id = rbind_bound(*agent, remote_id);
    ASSERT_TRUE(agent->result("daemon.task.get", json::object{{"taskId", local_id}}).is_object());
    ASSERT_TRUE(eventually([&] {
        for (const auto& report : rbind_status_reports(cloud, remote_id)) {
            if (report.at("status") == json::value("downloading")) return true;
        }
        return false;
    })) << agent->dirs.log();

    // Counted before the cloud forgets the task: a progress report of the running download may
    // be the one that meets the 404, before the pause below.
    const auto before = rbind_status_reports(cloud, remote_id).size();
    // From now on the cloud no longer knows the task.
    cloud.routes(json::array{json::object{{"method", "POST"},
                                          {"path", "/api/v1/tasks/" + remote_id + "/status"},
                                          {"status", 404},
                                          {"body", json::object{{"code", "task_not_found"}, {"message", "gone"}}}}});
    // Pausing the download changes its status, so the agent reports it and meets the 404 (unless
    // a progress report met it first and the download is already gone).
    (void)agent->call("daemon.task.pause", json::object{{"taskId", local_id}});

    ASSERT_TRUE(eventually([&] { return rbind_status_reports(cloud, remote_id).size() > before; }, 20s))
        << agent->dirs.log();
    ASSERT_TRUE(eventually([&] {
        const auto reply = agent->call("daemon.task.get", json::object{{"taskId", local_id}});
        return reply.as_object().contains("error");
    }, 20s)) << agent->dirs.log();
    EXPECT_TRUE(eventually([&] { return rbind_bound(*agent, remote_id).empty(); }));
    const std::string log = agent->dirs.log();
    EXPECT_NE(log.find("remote task no longer exists in VodaVuroz"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvale::e2e
