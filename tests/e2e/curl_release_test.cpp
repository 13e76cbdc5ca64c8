// libcurl in a running agent: loaded for the notification catalog the agent fetches at start
// while signed out, closed again once the agent has nothing left to fetch, and loaded anew, with
// a working client, by the next request a local client asks for.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;

// Whether libcurl is mapped into the process `pid`.
bool curl_release_mapped(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/maps").find("/libcurl.so") != std::string::npos;
}

TEST(CurlRelease, TheAgentClosesLibcurlWhenIdleAndLoadsItAgainForTheNextRequest) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    TrayAgent agent({.cloud_url = cloud.base_url});
    ASSERT_TRUE(agent.client);
    const pid_t pid = agent.process->pid();

    // The catalog fetched at start, signed out.
    ASSERT_TRUE(eventually([&] { return agent.result("agent.cloudNotify.get").at("catalog").is_array(); }))
        << json::serialize(agent.result("agent.cloudNotify.get"));
    EXPECT_EQ(cloud.requests_to("GET", "/api/v1/notifications/catalog").size(), 1u);

    // The cloud client keeps its connection for 15 s; then nothing holds libcurl.
    ASSERT_TRUE(eventually([&] { return !curl_release_mapped(pid); }, std::chrono::seconds(30)))
        << "libcurl still mapped in the idle agent";

    // A refresh asked for by a local client loads it again and fetches the catalog anew.
    const auto refreshed = agent.result("agent.cloudNotify.refresh");
    ASSERT_TRUE(refreshed.is_object()) << json::serialize(refreshed);
    EXPECT_TRUE(refreshed.at("catalog").is_array());
    EXPECT_EQ(cloud.requests_to("GET", "/api/v1/notifications/catalog").size(), 2u);
    EXPECT_TRUE(eventually([&] { return !curl_release_mapped(pid); }, std::chrono::seconds(30)));
    EXPECT_TRUE(agent.engine_up());
}

}  // namespace
}  // namespace quorvale::e2e
