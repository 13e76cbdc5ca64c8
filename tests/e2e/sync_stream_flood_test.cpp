// A sync event stream that floods the agent: the agent against the stand-in cloud, which sends
// whatever the test pushes down the open stream. A burst of revision lines brings one pull, not
// one per line; a flood of lines ends the stream, which comes back after the back-off, while the
// agent keeps answering and spends little CPU on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Processor time `pid` has used, user and system, in seconds.
double flood_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t flood_requests(const CloudStandIn& cloud, const std::string& method, const std::string& path) {
    return cloud.requests_to(method, path).size();
}

std::int64_t flood_push(const CloudStandIn& cloud, const std::string& bytes) {
    const auto answer = cloud_test_route(cloud, http::verb::post, "/_test/sync/events", bytes);
    return answer.is_object() ? answer.at("streams").to_number<std::int64_t>() : -1;
}

TEST(SyncStreamFlood, RevisionLinesCoalesceAndAFloodEndsTheStreamUntilTheBackOff) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    TrayAgent agent({.cloud_url = cloud.base_url,
                     .state_json = R"({"deviceId":"dev-1","deviceName":"Desk","platform":"linux"})"});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(eventually([&] { return flood_push(cloud, "") == 1; }, 30s)) << agent.dirs.log();
    const std::uint16_t port = agent.dirs.wait_for_port();

    // A burst of revision lines, each newer than the stored revision: one pull follows it.
    ASSERT_TRUE(eventually([&] {
        const auto before = flood_requests(cloud, "GET", "/api/v1/sync/items");
        std::this_thread::sleep_for(300ms);
        return flood_requests(cloud, "GET", "/api/v1/sync/items") == before;
    }));
    const std::size_t pulls_before = flood_requests(cloud, "GET", "/api/v1/sync/items");
    std::string burst;
    for (int revision = 1000; revision < 1200; ++revision) burst += "data: {\"revision\": " + std::to_string(revision) + "}\n";
    ASSERT_EQ(flood_push(cloud, burst), 1);
    ASSERT_TRUE(eventually([&] { return flood_requests(cloud, "GET", "/api/v1/sync/items") > pulls_before; }, 30s));
    std::this_thread::sleep_for(1s);
    const std::size_t pulls = flood_requests(cloud, "GET", "/api/v1/sync/items") - pulls_before;
    EXPECT_GE(pulls, 1u);
    EXPECT_LE(pulls, 2u) << "one pull for the burst, not one per line";
    EXPECT_EQ(flood_requests(cloud, "GET", "/api/v1/sync/events"), 1u) << "a burst under the flood budget keeps the stream";

    // A flood of junk lines: the agent ends the stream, keeps answering, and reconnects later.
    const double cpu_before = flood_cpu_seconds(agent.process->pid());
    const auto flood_start = std::chrono::steady_clock::now();
    std::string junk;
    // Under the stand-in's request body limit (1 MiB).
    for (int i = 0; i < 90'000; ++i) junk += "junk line\n";
    std::chrono::milliseconds slowest_ping{0};
    for (int round = 0; round < 8; ++round) {
        flood_push(cloud, junk);
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = agent::gateway::testing::http_call(port, http::verb::get, "/ping");
        EXPECT_EQ(reply.status, 200u);
        slowest_ping = std::max(slowest_ping, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
    }
    ASSERT_TRUE(eventually([&] { return flood_push(cloud, "") == 0 ||
                                        flood_requests(cloud, "GET", "/api/v1/sync/events") >= 2; }, 30s))
        << "the flooded stream was never ended\n" << agent.dirs.log();
    const double cpu_used = flood_cpu_seconds(agent.process->pid()) - cpu_before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    std::printf("[ figures ] flood: %.2f s CPU in %.2f s (%.0f %%), slowest /ping %lld ms\n", cpu_used, elapsed,
                100.0 * cpu_used / elapsed, static_cast<long long>(slowest_ping.count()));
    EXPECT_NE(agent.dirs.log().find("sync SSE flood"), std::string::npos);
    // The stream comes back after the back-off, and a pull runs with it.
    ASSERT_TRUE(eventually([&] { return flood_requests(cloud, "GET", "/api/v1/sync/events") >= 2; }, 60s)) << agent.dirs.log();
    EXPECT_TRUE(eventually([&] { return flood_push(cloud, "") == 1; }, 30s));
    EXPECT_LT(slowest_ping, 2000ms);
}

}  // namespace
}  // namespace quorvale::e2e
