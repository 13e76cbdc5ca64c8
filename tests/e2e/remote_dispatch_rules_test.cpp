// What another device of the account may make this agent download: the agent against the
// stand-in cloud and the stand-in engine (which writes each finished file). A file name that
// would be hidden or holds control characters, and an address no capture would take (another
// scheme, control characters, past the length every capture entry keeps to), never reach the
// engine: the cloud is told why the task failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cloud_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The status and error the cloud holds for remote task `id`; empty when it has none.
std::pair<std::string, std::string> dispatch_rules_cloud_task(const CloudStandIn& cloud, const std::string& id) {
    const auto all = cloud_test_route(cloud, http::verb::get, "/_test/tasks");
    if (!all.is_object()) return {};
    for (const auto& task : all.at("tasks").as_array()) {
        if (task.at("id") != json::value(id)) continue;
        const auto& error = task.at("error");
        return {std::string(task.at("status").as_string()), error.is_string() ? std::string(error.as_string()) : ""};
    }
    return {};
}

TEST(RemoteDispatchRules, HiddenNamesAndAddressesNoCaptureTakesAreReportedFailedAndNeverDownloaded) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    CloudAgent agent(cloud.base_url, CloudAgentOptions{.state_json = R"({"syncUserDisabled":true})",
                                                       .engine_scenario = R"({"transferMs":300})"});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    ASSERT_TRUE(agent.signed_in());
    const std::string device_id(agent.state().at("deviceId").as_string());
    ASSERT_TRUE(eventually([&] {
        const auto answer = cloud_test_route(cloud, http::verb::post, "/_test/tasks/events", "");
        return answer.is_object() && answer.at("streams").to_number<std::int64_t>() > 0;
    }, 30s));
    const fs::path home = agent.dirs.agent_data.path();

    struct Row {
        std::string url;
        std::string file_name;
        const char* reason;  // in the failure the cloud is told; empty when accepted
    };
    const std::vector<Row> rows = {
        // Accepted beside the others, so the engine is seen writing what it is given.
        {"https://downloads.example/plain.bin", "plain.bin", ""},
        {"https://downloads.example/rc", ".bashrc", "not a plain file name"},
        {"https://downloads.example/rc", ".ssh", "not a plain file name"},
        {"https://downloads.example/bell", std::string("ring\x07.bin"), "not a plain file name"},
        {"file:///etc/passwd", "", "not a download link"},
        {"FILE:///etc/passwd", "passwd.txt", "not a download link"},
        {"javascript:alert(1)", "", "not a download link"},
        {"https://downloads.example/a\0b.bin"s, "", "control characters"},
        {"https://downloads.example/a\r\nX-Evil: 1", "", "control characters"},
        {"https://downloads.example/" + std::string(69'996, 'a'), "", "longer than 65536 bytes"},
    };
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        json::object fields{{"toDevice", device_id}, {"url", row.url}, {"saveDir", home.string()}};
        if (!row.file_name.empty()) fields["fileName"] = row.file_name;
        const auto dispatched = cloud_test_route(cloud, http::verb::post, "/_test/tasks/dispatch", json::serialize(fields));
        ASSERT_TRUE(dispatched.is_object()) << row.url.substr(0, 60);
        ids.emplace_back(dispatched.at("task").at("id").as_string());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].url.substr(0, 60) + " " + rows[i].file_name);
        const std::string wanted = *rows[i].reason == '\0' ? "completed" : "failed";
        std::pair<std::string, std::string> seen;
        ASSERT_TRUE(eventually([&] { return (seen = dispatch_rules_cloud_task(cloud, ids[i])).first == wanted; }, 30s))
            << seen.first << " " << seen.second << "\n" << agent.dirs.log();
        if (*rows[i].reason != '\0') {
            EXPECT_NE(seen.second.find(rows[i].reason), std::string::npos) << seen.second;
        }
    }

    EXPECT_TRUE(fs::exists(home / "plain.bin"));
    for (const char* hidden : {".bashrc", ".ssh"}) EXPECT_FALSE(fs::exists(home / hidden)) << hidden;
    // The engine was handed none of the refused addresses.
    const std::string tasks = json::serialize(agent.result("daemon.task.list"));
    EXPECT_NE(tasks.find("plain.bin"), std::string::npos) << tasks.substr(0, 400);
    for (const char* never : {"passwd", "X-Evil", "a\\u0000b", "javascript", "aaaaaaaaaaaaaaaa", "/rc", "/bell"}) {
        EXPECT_EQ(tasks.find(never), std::string::npos) << never;
    }
    for (const auto& entry : fs::directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find_first_of(std::string("\0\r\n\x07", 4)), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace quorvale::e2e
