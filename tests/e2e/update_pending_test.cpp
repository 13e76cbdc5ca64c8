// The record of an install begun before a start: the running agent finds that the install did
// not take effect, drops the record and shows the failed update status to its /rpc clients.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;

// The "update" member of the agent's snapshot, or null.
boost::json::value update_status_of(WsTestClient& client, std::int64_t id) {
    const auto reply = client.call(id, "system.snapshot");
    const auto* result = reply.as_object().if_contains("result");
    if (result == nullptr) return nullptr;
    // The agent's snapshot sits under its role tag; find the member wherever the body puts it.
    std::vector<const boost::json::value*> open{result};
    while (!open.empty()) {
        const auto* value = open.back();
        open.pop_back();
        if (const auto* object = value->if_object()) {
            if (const auto* update = object->if_contains("update"); update != nullptr && update->is_object() &&
                                                                   update->as_object().contains("phase")) {
                return *update;
            }
            for (const auto& member : *object) open.push_back(&member.value());
        }
    }
    return nullptr;
}

TEST(UpdatePendingRecordAtStart, AnIncompleteInstallIsReportedAndItsRecordDropped) {
    AgentDirs dirs;
    const auto updates = dirs.agent_dir() / "updates";
    std::filesystem::create_directories(updates);
    ::chmod(dirs.agent_dir().c_str(), 0700);
    std::ofstream(updates / "pending.json")
        << "{\n  \"targetVersion\": \"v999.0.0\",\n  \"fromVersion\": \"0.0.1\",\n  \"assetName\": \"q.dmg\",\n"
           "  \"createdAtMs\": 1700000000000,\n  \"channel\": \"frontier\"\n}";

    auto process = dirs.start();
    const auto connected = dirs.client_after_hello();
    ASSERT_TRUE(connected);
    WsTestClient& client = *connected;

    std::int64_t id = 10;
    boost::json::value status;
    ASSERT_TRUE(eventually([&] {
        status = update_status_of(client, ++id);
        return status.is_object() && status.at("phase") == "failed";
    })) << boost::json::serialize(status);
    EXPECT_EQ(status.at("failure"), "installIncomplete");
    EXPECT_EQ(status.at("latestVersion"), "v999.0.0");
    EXPECT_EQ(status.at("channel"), "frontier");
    EXPECT_EQ(status.at("hasUpdate"), true);
    const std::string detail(status.at("errorDetail").as_string());
    const std::string running(status.at("currentVersion").as_string());
    EXPECT_EQ(detail, "running version " + running + " after installing v999.0.0");
    EXPECT_FALSE(std::filesystem::exists(updates / "pending.json"));
    EXPECT_NE(dirs.log().find("previous update did not complete"), std::string::npos);

    client.close();
    process->signal(SIGTERM);
    EXPECT_TRUE(process->wait_exit(kStartLimit).has_value());
}

}  // namespace
}  // namespace quorvale::e2e
