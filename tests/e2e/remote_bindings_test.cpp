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

#include "remote_rig.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The status reports the stand-in received for one remote task, their bodies in order.
std::vector<json::value> rbind_status_reports(const RemoteCloud& cloud, const std::string& task_id) {
    return cloud.bodies_to("/api/v1/tasks/" + task_id + "/status");
}

// A download dispatched to this device by another one, into the engine's default folder.
json::object rbind_download() {
    return json::object{{"url", "https://downloads.example/r.bin"}, {"fileName", "r.bin"}};
}

TEST(RemoteBindingsProcess, AFinishedDownloadIsReportedCompletedOnceAndUnbound) {
    RemoteRig rig({.transfer_ms = 4000});
    ASSERT_TRUE(rig.ready()) << rig.log();
    const RemoteCloud& cloud = rig.cloud;
    auto& agent = rig.agent;
    const std::string remote_id = rig.dispatch_here(rbind_download());
    ASSERT_FALSE(remote_id.empty());

    // Bound while it runs, then reported completed and unbound once the engine finished it.
    ASSERT_TRUE(eventually([&] { return !remote_bound(*agent, remote_id).empty(); }, 20s)) << agent->dirs.log();
    const std::string local_id = remote_bound(*agent, remote_id);
    ASSERT_TRUE(eventually([&] { return remote_bound(*agent, remote_id).empty(); }, 30s)) << agent->dirs.log();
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
    RemoteRig rig({.transfer_ms = 600000});
    ASSERT_TRUE(rig.ready()) << rig.log();
    const RemoteCloud& cloud = rig.cloud;
    auto& agent = rig.agent;
    const std::string remote_id = rig.dispatch_here(rbind_download());
    ASSERT_FALSE(remote_id.empty());
    ASSERT_TRUE(eventually([&] { return !remote_bound(*agent, remote_id).empty(); }, 20s)) << agent->dirs.log();
    const std::string local_id = remote_bound(*agent, remote_id);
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
    EXPECT_TRUE(eventually([&] { return remote_bound(*agent, remote_id).empty(); }));
    const std::string log = agent->dirs.log();
    EXPECT_NE(log.find("remote task no longer exists in VodaVuroz"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvale::e2e
