// Engine progress fanned out to a hundred /rpc subscribers, one of which reads slowly: however far
// the sessions fall behind, the agent keeps reading the engine's events, so the engine never drops
// its link for falling behind (after which the tables would be read-only until a full reload).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;

constexpr std::string_view kFanoutLinkDrop = "link fell behind the event stream; dropping it";

// A subscriber reading on a thread of its own, every message at once or one each `pause`. A
// session the agent closes with 4009 (event gap: the session fell behind what the hub published)
// is opened again, as a client does, through `reopen`; a machine too loaded for a hundred
// sessions closes some of them so, and the engine link must hold all the same.
class FanoutSubscriber {
public:
    using Reopen = std::function<std::unique_ptr<WsTestClient>()>;

    FanoutSubscriber(std::unique_ptr<WsTestClient> client, std::chrono::milliseconds pause, Reopen reopen)
        : client_(std::move(client)), pause_(pause), reopen_(std::move(reopen)) {
        thread_ = std::thread([this] {
            // The slow one stops when told: draining what the socket holds would take it minutes.
            while (!stop_.load()) {
                Received received = client_->read_waiting();
                if (received.kind == Received::Kind::closed && received.close_code == kEventGap && !stop_.load() &&
                    reopened_.load() < kMostReopens) {
                    reopened_.fetch_add(1);
                    reopening_.store(true);
                    client_ = reopen_();
                    reopening_.store(false);
                    if (client_ == nullptr) break;
                    continue;
                }
                if (received.kind != Received::Kind::text) break;
                if (received.text.find("\"taskProgress\"") != std::string::npos) progress_.fetch_add(1);
                if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
            }
        });
    }
    ~FanoutSubscriber() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Opens no further session; whether one is being opened now.
    void stop() { stop_.store(true); }
    bool reopening() const { return reopening_.load(); }
    FanoutSubscriber(const FanoutSubscriber&) = delete;
    FanoutSubscriber& operator=(const FanoutSubscriber&) = delete;

    std::uint64_t progress() const { return progress_.load(); }
    std::uint32_t reopened() const { return reopened_.load(); }

private:
    static constexpr std::uint16_t kEventGap = 4009;
    static constexpr std::uint32_t kMostReopens = 20;

    std::unique_ptr<WsTestClient> client_;
    const std::chrono::milliseconds pause_;
    const Reopen reopen_;
    std::atomic<std::uint64_t> progress_{0};
    std::atomic<std::uint32_t> reopened_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> reopening_{false};
    std::thread thread_;
};

std::uint32_t reopened(const std::vector<std::unique_ptr<FanoutSubscriber>>& subscribers) {
    std::uint32_t total = 0;
    for (const auto& subscriber : subscribers) total += subscriber->reopened();
    return total;
}

// The sequence of the last event the agent's hub published, as a snapshot on `client` tells it.
std::uint64_t hub_sequence(WsTestClient& client, std::int64_t id) {
    const auto reply = client.call(id, "system.snapshot");
    const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
    const auto* sequence = result != nullptr && result->is_object() ? result->as_object().if_contains("sequence") : nullptr;
    return sequence != nullptr ? sequence->to_number<std::uint64_t>() : 0;
}

// Whether the hub stops publishing (its sequence stays put for half a second) within a minute.
bool hub_goes_quiet(WsTestClient& client) {
    std::int64_t id = 7000;
    std::uint64_t last = 0;
    return eventually(
        [&] {
            const std::uint64_t now = hub_sequence(client, ++id);
            const bool quiet = now != 0 && now == last;
            last = now;
            if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return quiet;
        },
        std::chrono::seconds(60));
}

TEST(ProgressFanout, AHundredSubscribersWithASlowReaderNeverMakeTheEngineDropTheLink) {
    constexpr std::size_t kTasks = 1000;
    constexpr std::size_t kSubscribers = 100;
    AgentDirs dirs;
    const auto scenario = dirs.agent_data.path() / "scenario.json";
    // Transfers that outlast the test, each reporting its progress at every tick (4 a second).
    std::ofstream(scenario) << R"({"transferMs":86400000,"progressRounds":1})";
    auto env = dirs.env();
    env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
    env["QUORVALE_LOG_LEVEL"] = "info";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    auto control = dirs.holding_client();
    ASSERT_NE(control, nullptr) << dirs.log();
    control->read_step = std::chrono::seconds(60);
    ASSERT_TRUE(eventually([&] { return engine_linked(*control); })) << dirs.log();
    for (std::size_t i = 0; i < kTasks; ++i) {
        json::object request{{"url", "https://files.example/fanout/part-" + std::to_string(i) + ".bin"}, {"startPaused", true}};
        const auto reply = control->call(static_cast<std::int64_t>(100 + i), "daemon.task.create",
                                         json::object{{"request", std::move(request)}});
        ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result")) << json::serialize(reply);
    }
    const json::object values{{"max_concurrent_tasks", std::to_string(kTasks)}};
    // The engine's settings may already have moved on at start; the conflict names their revision.
    auto patched = control->call(5000, "daemon.config.patch", json::object{{"expectedRevision", 0}, {"values", values}});
    if (const auto* error = patched.as_object().if_contains("error")) {
        const auto revision = error->at("data").at("revision");
        patched = control->call(5001, "daemon.config.patch", json::object{{"expectedRevision", revision}, {"values", values}});
    }
    ASSERT_TRUE(patched.as_object().contains("result")) << json::serialize(patched);
    // The agent hands on what the setup made (some nine thousand frames) at its own pace: on a
    // loaded machine it came while the first subscribers were connecting, faster than their new
    // sessions could take it, and closed them for an event gap before any progress flowed.
    ASSERT_TRUE(hub_goes_quiet(*control)) << dirs.log();

    std::vector<std::unique_ptr<FanoutSubscriber>> subscribers;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
        auto client = dirs.holding_client();
        ASSERT_NE(client, nullptr) << "subscriber " << i << "\n" << dirs.log();
        // The last one takes a message every 50 ms: far behind 4,000 events a second.
        const auto pause = i + 1 == kSubscribers ? std::chrono::milliseconds(50) : std::chrono::milliseconds(0);
        subscribers.push_back(
            std::make_unique<FanoutSubscriber>(std::move(client), pause, [&dirs] { return dirs.holding_client(); }));
    }
    const auto resumed = control->call(6000, "daemon.task.resumeAll", json::object{});
    ASSERT_TRUE(resumed.as_object().contains("result")) << json::serialize(resumed);
    // The control client reads nothing more; it leaves, and the subscribers hold the agent.
    control.reset();

    // Every subscriber that reads at once sees progress flowing, on its first session or on one
    // it opened again after an event gap.
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(subscribers.begin(), subscribers.end() - 1, [](const auto& s) { return s->progress() > 0; });
        },
        std::chrono::seconds(60)))
        << reopened(subscribers) << " sessions opened again after an event gap\n"
        << dirs.log();
    // Ten seconds of it: forty rounds of a thousand reports, over five times what the engine holds
    // for a link that stops reading.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) (void)agent.wait_for_stderr("\x01", std::chrono::milliseconds(100));

    const std::string engine_log = read_file((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string());
    EXPECT_EQ(engine_log.find(kFanoutLinkDrop), std::string::npos) << engine_log;
    EXPECT_EQ(dirs.log().find("daemon link dropped"), std::string::npos) << dirs.log();
    auto checker = dirs.client_after_hello();
    ASSERT_NE(checker, nullptr);
    // Its snapshot answer comes among a hundred busy sessions: on a loaded machine that takes time.
    checker->read_step = std::chrono::seconds(60);
    EXPECT_TRUE(engine_linked(*checker));

    checker.reset();
    // A session closed for an event gap just now is not opened again into the agent's shutdown,
    // whose close its hello would read instead of an answer.
    for (auto& subscriber : subscribers) subscriber->stop();
    (void)eventually([&] { return std::none_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->reopening(); }); },
                     std::chrono::seconds(60));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
    subscribers.clear();
}

}  // namespace
}  // namespace quorvale::e2e
