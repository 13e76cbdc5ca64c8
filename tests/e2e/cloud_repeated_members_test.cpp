// Cloud answers that name a member twice: the agent against the stand-in cloud answering with a
// repeated member. Such an answer is refused with "duplicate field", never read as one of its
// values; an answer without the repetition reads.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(CloudRepeatedMembers, ASyncPullAnswerWithARepeatedMemberIsRefused) {
    struct Row {
        const char* name;
        const char* body;
        bool refused;
    };
    const Row rows[] = {
        {"revision twice", R"({"revision": 7, "resync": false, "items": [], "revision": 9})", true},
        {"items twice", R"({"revision": 7, "items": [], "items": []})", true},
        {"each once", R"({"revision": 7, "resync": false, "items": []})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new cloud and agent for each row, so an error or revision left by one row cannot
        // satisfy the next.
        CloudStandIn cloud;
        ASSERT_FALSE(cloud.base_url.empty());
        // The body goes as raw text because a json::object holds a key once and could not carry
        // the repetition. The route is set before the agent starts, so its first pull already
        // meets this row's answer.
        cloud.routes(json::array{json::object{{"method", "GET"}, {"path", "/api/v1/sync/items"}, {"status", 200},
                                              {"rawBody", row.body}, {"headers", json::object{{"Content-Type", "application/json"}}}}});
        TrayAgent agent({.cloud_url = cloud.base_url,
                         .state_json = R"({"deviceId":"dev-1","deviceName":"Desk","platform":"linux"})"});
        ASSERT_TRUE(agent.client) << agent.dirs.log();
        ASSERT_TRUE(agent.engine_up());
        ASSERT_TRUE(agent.signed_in());
        json::value status;
        ASSERT_TRUE(eventually([&] {
            status = agent.result("agent.sync.get");
            if (!status.is_object()) return false;
            return row.refused ? status.at("lastError").is_string() : status.at("connected") == json::value(true);
        }, 30s)) << json::serialize(status) << "\n" << agent.dirs.log();
        if (row.refused) {
            const std::string error(status.at("lastError").as_string());
            EXPECT_NE(error.find("duplicate field"), std::string::npos) << error;
            // In the first row 9 is the later of the two revisions, the one a reader that lets the
            // last value win would keep.
            EXPECT_NE(status.at("revision"), json::value(9));
        } else {
            EXPECT_EQ(status.at("revision"), json::value(7));
        }
    }
}

TEST(CloudRepeatedMembers, NotificationAnswersWithARepeatedMemberAreRefused) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    TrayAgent agent({.cloud_url = cloud.base_url, .state_json = R"({"syncUserDisabled":true})"});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    // Each call replaces the whole route list, so just the latest path and body are in force.
    const auto answering = [&](const char* path, const char* body) {
        cloud.routes(json::array{json::object{{"method", "GET"}, {"path", path}, {"status", 200}, {"rawBody", body},
                                              {"headers", json::object{{"Content-Type", "application/json"}}}}});
    };
    // The deliveries page: its answer is the method's answer.
    answering("/api/v1/notifications/deliveries", R"({"items": [], "nextCursor": null, "items": []})");
    const auto refused = agent.call("agent.cloudNotify.deliveries", json::object{});
    EXPECT_FALSE(refused.as_object().contains("result")) << json::serialize(refused);
    // Checked before the route changes, so the logged error can only come from answers given so
    // far.
    EXPECT_NE(agent.dirs.log().find("duplicate field"), std::string::npos) << agent.dirs.log();
    answering("/api/v1/notifications/deliveries", R"({"items": [], "nextCursor": null})");
    const auto read = agent.call("agent.cloudNotify.deliveries", json::object{});
    EXPECT_TRUE(read.as_object().contains("result")) << json::serialize(read);
}

}  // namespace
}  // namespace quorvale::e2e
