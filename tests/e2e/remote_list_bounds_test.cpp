// An account with far more remote tasks than anyone looks at: the agent against the stand-in
// cloud holding 100,000 tasks of other devices and a few of this one. What the agent keeps, stores
// and sends to its clients is bounded, this device's tasks first, and a client that does not read
// for a while stays connected and finds only the latest list waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The resident memory of `pid` in KiB (VmRSS); 0 when unreadable.
long list_bounds_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

std::size_t list_bounds_state_bytes(const TrayAgent& agent) {
    std::error_code error;
    const auto size = fs::file_size(agent.dirs.agent_dir() / "agent-state.json", error);
    return error ? 0 : static_cast<std::size_t>(size);
}

TEST(RemoteListBounds, AHundredThousandTasksKeepMemoryDiskAndClientsBounded) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    TrayAgentOptions options{.cloud_url = cloud.base_url, .state_json = R"({"syncUserDisabled":true})"};
#if defined(QUORVALE_SANITIZED)
    // Freed memory held back in the sanitizer's quarantine, or kept by its allocator instead of
    // going back to the system, would read as memory the agent holds: each list call reads the
    // cloud's whole answer before bounding it.
    options.env["ASAN_OPTIONS"] =
        "detect_leaks=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=100";
#endif
    TrayAgent agent(std::move(options));
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    ASSERT_TRUE(agent.signed_in());
    const std::string device_id(agent.state().at("deviceId").as_string());
    // A client that reads nothing until the end, as a busy or stalled window would.
    auto slow = agent.dirs.client_after_hello(json::array{"client.selections"});
    ASSERT_TRUE(slow);

    // Warm: the first list read, the state written.
    ASSERT_TRUE(agent.result("agent.remote.list").is_array());
    const long rss_before = list_bounds_rss_kib(agent.process->pid());
    const std::size_t state_before = list_bounds_state_bytes(agent);

    const auto seed = [&](std::int64_t count, const std::string& to, const char* status) {
        return cloud_test_route(cloud, http::verb::post, "/_test/tasks/seed",
                                json::serialize(json::object{{"count", count}, {"toDevice", to}, {"status", status}}));
    };
    seed(100'000, "some-other-device", "completed");
    // This device's own come after all of them in the cloud's list.
    seed(5, device_id, "completed");

    // Each list call reads the cloud's whole answer (some 30 MB) before bounding it, which takes
    // seconds in a sanitizer build on a loaded machine.
    agent.client->read_step = std::chrono::seconds(120);
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        // Serving and reading some 30 MB may pass the cloud client's 15 s request limit on a loaded
        // machine (both sides are sanitizer builds): that round, answered as retryable, is asked again.
        json::value listed;
        for (int attempt = 0; attempt < 6; ++attempt) {
            listed = agent.call("agent.remote.list");
            const auto* error = listed.as_object().if_contains("error");
            const auto* data = error != nullptr && error->is_object() ? error->as_object().if_contains("data") : nullptr;
            if (data == nullptr || !data->is_object() || data->as_object().if_contains("retryable") == nullptr ||
                data->at("retryable") != json::value(true)) {
                break;
            }
        }
        std::printf("[ figures ] list call %d: %lld ms\n", round,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started).count()));
        ASSERT_TRUE(listed.as_object().contains("result")) << json::serialize(listed).substr(0, 400);
        const auto& tasks = listed.at("result").as_array();
        EXPECT_LE(tasks.size(), 1000u);
        std::size_t own = 0;
        for (const auto& task : tasks) own += task.at("toDevice") == json::value(device_id) ? 1 : 0;
        EXPECT_EQ(own, 5u) << "this device's tasks are kept first";
    }
    const std::size_t state_after = list_bounds_state_bytes(agent);
    EXPECT_LT(state_after, 2u * 1024 * 1024);
    const auto stored = agent.state().at("remoteTasks").as_array();
    EXPECT_LE(stored.size(), 1000u);
    EXPECT_GE(stored.size(), 5u);
    // Well under what keeping every task took (several hundred MiB), with room for a loaded machine:
    // what the last call read and let go may take a moment to go back to the system.
    long rss_after = 0;
    const bool settled = eventually([&] {
        agent.call("system.ping");
        rss_after = list_bounds_rss_kib(agent.process->pid());
        return rss_after - rss_before < 120L * 1024;
    }, 30s);
    std::printf("[ figures ] RSS %ld KiB -> %ld KiB; agent-state.json %zu -> %zu bytes\n", rss_before, rss_after,
                state_before, state_after);
    EXPECT_TRUE(settled) << "RSS grew by " << (rss_after - rss_before) << " KiB";

    // The slow client is still connected; of the lists sent meanwhile it is handed few, the
    // latest last, each bounded.
    const auto pong = slow->call(900, "system.ping");
    ASSERT_TRUE(pong.as_object().contains("result")) << json::serialize(pong).substr(0, 200);
    std::size_t lists = 0;
    std::size_t longest = 0;
    for (const auto& frame : slow->notifications) {
        const std::string text = json::serialize(frame);
        if (text.find("\"remoteTasksChanged\"") == std::string::npos) continue;
        ++lists;
        longest = std::max(longest, text.size());
    }
    EXPECT_GE(lists, 1u);
    EXPECT_LT(longest, 1024u * 1024) << "one list event";
    EXPECT_TRUE(process_alive(agent.process->pid()));
}

}  // namespace
}  // namespace quorvale::e2e
