// remote_progress_bench.cpp: how fast a running tray agent carries progress to ten /rpc clients.
// One round is 1,000 task updates that every client has received: on the remote side one cloud
// "task.progress" event with 1,000 items, which each client sees as one remoteTasksChanged; on the
// engine side 1,000 "taskProgress" reports of the stand-in engine, forwarded one by one. Both are
// measured against the same agent and the same clients in the same run, each fed in bursts as fast
// as the agent takes them, and the rate of a burst is the rounds after its first frame divided by the
// time from that frame at any client to the burst's last frame at the slowest client.
// A client closed with 4009 ("event-gap") fell behind; the run counts them, and there must be none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent_dirs.hpp"
#include "cloud_stand_in.hpp"
#include "tray_agent.hpp"

namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace quorvale::e2e;
using quorvale::agent::gateway::testing::Received;
using quorvale::agent::gateway::testing::WsTestClient;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTasks = 1000;
constexpr std::size_t kClients = 10;
// Each engine tick (every 250 ms) reports every running transfer this many times at once, 1 unless
// QUORVALE_BENCH_ENGINE_ROUNDS says more. A tick's burst drains at the agent's own pace, so one round
// per tick already measures it; more rounds suit an agent that drains a round well within a tick. An
// agent that takes less than the ticks offer falls behind for the few ticks of a phase, and once the
// engine's backlog passes its 8,192 frames the engine drops the link (frames then go missing).
std::size_t engine_rounds() {
    const char* asked = std::getenv("QUORVALE_BENCH_ENGINE_ROUNDS");
    const long rounds = asked == nullptr ? 1 : std::strtol(asked, nullptr, 10);
    return rounds >= 1 && rounds <= 8 ? static_cast<std::size_t>(rounds) : 1;
}
const std::size_t kEngineRounds = engine_rounds();
const std::size_t kEngineFramesPerBurst = kEngineRounds * kTasks;
// Events pushed to the cloud's stream at once.
constexpr std::size_t kRemoteRounds = 8;
constexpr std::size_t kBurstsPerIteration = 10;
// Engine ticks come whether or not the agent took the last one: six ticks of 1,000 frames stay within
// the engine's backlog of 8,192 frames even when the agent falls behind all along.
constexpr std::size_t kEngineBurstsPerIteration = 5;
constexpr const char* kDeviceId = "bench-device";
// Remote rounds set every task's downloaded bytes to this plus the round's number, a figure no
// other member of the list can hold, so the last frame of a burst shows that its last event landed.
constexpr std::int64_t kRoundMarkBase = 7'000'000'000;
constexpr auto kWaitLimit = std::chrono::seconds(60);

bool prefix_holds(std::string_view text, std::string_view needle) {
    return text.substr(0, 512).find(needle) != std::string_view::npos;
}

// One /rpc client that only reads, on a thread of its own, noting when each progress frame came.
class ProgressReader {
public:
    explicit ProgressReader(std::unique_ptr<WsTestClient> client) : client_(std::move(client)) {
        // The agent stays quiet between phases for longer than a read step.
        client_->read_step = std::chrono::seconds(3600);
        thread_ = std::thread([this] { read_all(); });
    }
    ~ProgressReader() {
        if (thread_.joinable()) thread_.join();
    }
    ProgressReader(const ProgressReader&) = delete;
    ProgressReader& operator=(const ProgressReader&) = delete;

    // Joins the reading thread once the agent is gone and the socket closed.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    struct Seen {
        std::vector<SteadyClock::time_point> engine;
        std::vector<SteadyClock::time_point> remote;
        std::string last_remote;
        std::optional<std::uint16_t> close_code;
        bool failed = false;
    };

    Seen take() {
        std::lock_guard lock(mutex_);
        Seen out = std::move(seen_);
        seen_ = Seen{.close_code = out.close_code, .failed = out.failed};
        return out;
    }
    std::size_t engine_count() const {
        std::lock_guard lock(mutex_);
        return seen_.engine.size();
    }
    std::size_t remote_count() const {
        std::lock_guard lock(mutex_);
        return seen_.remote.size();
    }
    bool gone() const {
        std::lock_guard lock(mutex_);
        return seen_.close_code.has_value() || seen_.failed;
    }
    std::optional<std::uint16_t> close_code() const {
        std::lock_guard lock(mutex_);
        return seen_.close_code;
    }

private:
    void read_all() {
        for (;;) {
            Received received = client_->read();
            const auto at = SteadyClock::now();
            std::lock_guard lock(mutex_);
            if (received.kind == Received::Kind::closed) {
                seen_.close_code = received.close_code;
                return;
            }
            if (received.kind != Received::Kind::text) {
                seen_.failed = true;
                return;
            }
            // The event's type comes first in every notification; the rest of a frame is not read.
            if (prefix_holds(received.text, "\"remoteTasksChanged\"")) {
                seen_.remote.push_back(at);
                seen_.last_remote = std::move(received.text);
            } else if (prefix_holds(received.text, "\"taskProgress\"")) {
                seen_.engine.push_back(at);
            }
        }
    }

    std::unique_ptr<WsTestClient> client_;
    mutable std::mutex mutex_;
    Seen seen_;
    std::thread thread_;
};

struct BurstTimes {
    std::vector<double> rates;       // rounds per second, one per burst
    std::size_t frames_missing = 0;  // frames some client never got (dropped or coalesced)
    std::string failure;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The rate of each burst of `per_burst` frames that every client received: the rounds after the
// burst's first frame over the time from that frame at the first client to the last at the slowest.
std::vector<double> burst_rates(const std::vector<std::vector<SteadyClock::time_point>>& arrivals, std::size_t per_burst,
                                double rounds_per_frame) {
    std::size_t complete = SIZE_MAX;
    for (const auto& one : arrivals) complete = std::min(complete, one.size() / per_burst);
    std::vector<double> rates;
    for (std::size_t burst = 0; burst < complete; ++burst) {
        auto first = SteadyClock::time_point::max();
        auto last = SteadyClock::time_point::min();
        for (const auto& one : arrivals) {
            first = std::min(first, one[burst * per_burst]);
            last = std::max(last, one[(burst + 1) * per_burst - 1]);
        }
        const double seconds = std::chrono::duration<double>(last - first).count();
        if (seconds > 0) rates.push_back(static_cast<double>(per_burst - 1) * rounds_per_frame / seconds);
    }
    return rates;
}

class ProgressBench {
public:
    ProgressBench() {
        if (cloud.base_url.empty()) {
            failure = "the stand-in cloud did not start";
            return;
        }
        // The remote tasks wait in the cloud before the sign-in, addressed to this device, so the
        // agent's first list refresh brings all of them.
        const auto seeded = cloud_test_route(cloud, http::verb::post, "/_test/tasks/seed",
                                             json::serialize(json::object{{"count", kTasks}, {"toDevice", kDeviceId},
                                                                          {"status", "downloading"}}));
        const auto listed = cloud_test_route(cloud, http::verb::get, "/_test/tasks");
        if (!seeded.is_object() || !listed.is_object() || listed.at("tasks").as_array().size() != kTasks) {
            failure = "the stand-in cloud did not take the remote tasks";
            return;
        }
        for (const auto& task : listed.at("tasks").as_array()) remote_ids.emplace_back(task.at("id").as_string());

        TrayAgentOptions options;
        options.cloud_url = cloud.base_url;
        options.state_json = json::serialize(json::object{{"deviceId", kDeviceId}, {"deviceName", "Bench"}, {"platform", "linux"}});
        // A day-long transfer never finishes within the run.
        options.engine_scenario = json::serialize(json::object{{"transferMs", 86'400'000}, {"progressRounds", kEngineRounds}});
        // What a user runs: debug lines would measure the log file.
        options.env = {{"QUORVALE_LOG_LEVEL", "info"}};
        agent = std::make_unique<TrayAgent>(std::move(options));
        if (!agent->client || !agent->engine_up()) {
            failure = "the agent did not come up on its engine";
            return;
        }
        if (!prepare_engine_tasks()) return;
        for (std::size_t i = 0; i < kClients; ++i) {
            auto client = std::make_unique<WsTestClient>(agent->dirs.wait_for_port(), bearer(agent->dirs.token()));
            if (!client->upgraded() || !client->hello(1, json::array{"client.selections"}).as_object().contains("result")) {
                failure = "a reading client was refused";
                return;
            }
            readers.push_back(std::make_unique<ProgressReader>(std::move(client)));
        }
        if (!agent->signed_in()) {
            failure = "the sign-in failed";
            return;
        }
        const bool listed_here = until([&] {
            const auto state = agent->state();
            const auto* tasks = state.as_object().if_contains("remoteTasks");
            return tasks != nullptr && tasks->is_array() && tasks->as_array().size() == kTasks;
        });
        if (!listed_here) {
            failure = "the agent never held the 1,000 remote tasks";
            return;
        }
        // The list refresh published once to every client; what follows counts from nothing.
        until([&] { return std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->remote_count() >= 1; }); });
        for (auto& reader : readers) (void)reader->take();
        // A client that reads only for its calls would fall behind the bursts: from here on each
        // call has a client of its own, gone once answered.
        agent->client.reset();
    }

    ~ProgressBench() {
        if (agent) {
            // The readers end when the agent closes their sockets.
            agent->client.reset();
            agent->process->signal(SIGTERM);
            agent->process->wait_exit(kStartLimit);
        }
        for (auto& reader : readers) reader->join();
    }

    // Bursts of engine progress: the transfers run for kEngineBurstsPerIteration ticks after the first, then pause.
    BurstTimes engine_bursts() {
        BurstTimes out;
        if (!control_call("daemon.task.resumeAll", json::object{})) {
            out.failure = "resuming the transfers failed: " + last_reply;
            return out;
        }
        const std::size_t wanted = (kEngineBurstsPerIteration + 1) * kEngineFramesPerBurst;
        const bool ran = until([&] {
            return std::all_of(readers.begin(), readers.end(),
                               [&](const auto& r) { return r->engine_count() >= wanted || r->gone(); });
        });
        if (!control_call("daemon.task.pauseAll", json::object{})) out.failure = "pausing the transfers failed: " + last_reply;
        if (!ran) out.failure = "the clients did not receive the engine's progress: " + counts_text(true);
        // A tick is whole on either side of the pause: wait until every client has the last one.
        const std::size_t most = settled_engine_count();
        std::vector<std::vector<SteadyClock::time_point>> arrivals;
        for (auto& reader : readers) {
            auto seen = reader->take();
            out.frames_missing += most - std::min(most, seen.engine.size());
            arrivals.push_back(std::move(seen.engine));
        }
        // The first burst follows the transfers' start, with their status changes: left out.
        out.rates = burst_rates(arrivals, kEngineFramesPerBurst, 1.0 / static_cast<double>(kTasks));
        if (!out.rates.empty()) out.rates.erase(out.rates.begin());
        return out;
    }

    // Bursts of remote progress: kRemoteRounds events of 1,000 items each, pushed at once.
    BurstTimes remote_bursts() {
        BurstTimes out;
        for (std::size_t burst = 0; burst < kBurstsPerIteration && out.failure.empty(); ++burst) {
            std::string lines;
            for (std::size_t round = 0; round < kRemoteRounds; ++round) lines += progress_line(++remote_round);
            const auto pushed = cloud_test_route(cloud, http::verb::post, "/_test/tasks/events", lines);
            const auto* streams = pushed.is_object() ? pushed.as_object().if_contains("streams") : nullptr;
            if (streams == nullptr || !streams->is_number() || streams->to_number<std::uint64_t>() != 1) {
                out.failure = "the agent's remote event stream was not open";
                break;
            }
            const std::size_t wanted = (burst + 1) * kRemoteRounds;
            const bool delivered = until([&] {
                return std::all_of(readers.begin(), readers.end(),
                                   [&](const auto& r) { return r->remote_count() >= wanted || r->gone(); });
            });
            if (!delivered) out.failure = "the clients did not receive the remote progress: " + counts_text(false);
        }
        const std::string mark = std::to_string(kRoundMarkBase + static_cast<std::int64_t>(remote_round));
        std::vector<std::vector<SteadyClock::time_point>> arrivals;
        for (auto& reader : readers) {
            auto seen = reader->take();
            if (out.failure.empty() && seen.last_remote.find(mark) == std::string::npos) {
                out.failure = "a client's last remote task list lacks the last event's figures";
            }
            out.frames_missing += kBurstsPerIteration * kRemoteRounds - std::min(kBurstsPerIteration * kRemoteRounds, seen.remote.size());
            arrivals.push_back(std::move(seen.remote));
        }
        out.rates = burst_rates(arrivals, kRemoteRounds, 1.0);
        return out;
    }

    // Clients closed with 4009, and clients lost any other way.
    std::pair<std::size_t, std::size_t> closed_clients() const {
        std::size_t gap = 0;
        std::size_t other = 0;
        for (const auto& reader : readers) {
            if (!reader->gone()) continue;
            (reader->close_code() == std::uint16_t{4009} ? gap : other) += 1;
        }
        return {gap, other};
    }

    CloudStandIn cloud;
    std::unique_ptr<TrayAgent> agent;
    std::vector<std::unique_ptr<ProgressReader>> readers;
    std::vector<std::string> remote_ids;
    std::size_t remote_round = 0;
    std::string failure;

private:
    // Polls `done` until it holds; meanwhile the agent's standard error is read, so a full pipe
    // never stops it.
    template <typename Done>
    bool until(Done done) {
        const auto deadline = SteadyClock::now() + kWaitLimit;
        while (!done()) {
            if (SteadyClock::now() >= deadline) return false;
            (void)agent->process->wait_for_stderr("\x01", std::chrono::milliseconds(2));
        }
        return true;
    }

    bool control_call(const std::string& method, json::value params) {
        if (agent->client) {
            const auto reply = agent->call(method, std::move(params));
            return reply.is_object() && reply.as_object().contains("result");
        }
        WsTestClient client(agent->dirs.wait_for_port(), bearer(agent->dirs.token()));
        if (!client.upgraded()) return false;
        client.read_step = std::chrono::seconds(30);
        (void)client.hello(1, json::array{"client.selections"});
        // The reply may come behind many progress frames: read past them, however many.
        client.send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", std::move(params)}}));
        for (;;) {
            Received received = client.read();
            if (received.kind != Received::Kind::text) {
                last_reply = "the call's client ended: close " + std::to_string(received.close_code) + " " +
                             received.close_reason + " " + received.error.message();
                return false;
            }
            if (prefix_holds(received.text, "\"service.event\"")) continue;
            const auto reply = json::parse(received.text);
            if (!reply.is_object() || reply.as_object().if_contains("id") == nullptr || reply.at("id") != json::value(2)) continue;
            client.close();
            last_reply = json::serialize(reply);
            return reply.as_object().contains("result");
        }
    }
    std::string last_reply;

    // 1,000 paused transfers, all allowed to run at once.
    bool prepare_engine_tasks() {
        for (std::size_t i = 0; i < kTasks; ++i) {
            json::object request{{"url", "https://files.example/bench/part-" + std::to_string(i) + ".bin"}, {"startPaused", true}};
            if (!control_call("daemon.task.create", json::object{{"request", std::move(request)}})) {
                failure = "creating the engine's transfers failed";
                return false;
            }
        }
        json::object values{{"max_concurrent_tasks", std::to_string(kTasks)}};
        auto reply = agent->call("daemon.config.patch", json::object{{"expectedRevision", 0}, {"values", values}});
        if (const auto* error = reply.as_object().if_contains("error")) {
            const auto* data = error->as_object().if_contains("data");
            const auto* revision = data != nullptr && data->is_object() ? data->as_object().if_contains("revision") : nullptr;
            if (revision == nullptr) {
                failure = "the engine refused the concurrency: " + json::serialize(reply);
                return false;
            }
            reply = agent->call("daemon.config.patch", json::object{{"expectedRevision", *revision}, {"values", values}});
        }
        if (!reply.as_object().contains("result")) {
            failure = "the engine refused the concurrency: " + json::serialize(reply);
            return false;
        }
        return true;
    }

    // Each client's count of frames of one side, and how it ended when it did.
    std::string counts_text(bool engine) const {
        std::string text;
        for (const auto& reader : readers) {
            if (!text.empty()) text += ", ";
            text += std::to_string(engine ? reader->engine_count() : reader->remote_count());
            if (const auto code = reader->close_code()) text += " (closed " + std::to_string(*code) + ")";
            else if (reader->gone()) text += " (lost)";
        }
        return text;
    }

    // The most engine frames any client has once no client's count moved for half a second.
    std::size_t settled_engine_count() {
        std::vector<std::size_t> counts(readers.size(), 0);
        auto still_since = SteadyClock::now();
        const auto deadline = still_since + kWaitLimit;
        while (SteadyClock::now() - still_since < std::chrono::milliseconds(500) && SteadyClock::now() < deadline) {
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const std::size_t now = readers[i]->engine_count();
                if (now != counts[i]) {
                    counts[i] = now;
                    still_since = SteadyClock::now();
                }
            }
            (void)agent->process->wait_for_stderr("\x01", std::chrono::milliseconds(10));
        }
        return *std::max_element(counts.begin(), counts.end());
    }

    std::string progress_line(std::size_t round) const {
        const std::int64_t mark = kRoundMarkBase + static_cast<std::int64_t>(round);
        json::array items;
        items.reserve(remote_ids.size());
        for (const auto& id : remote_ids) {
            items.push_back(json::object{{"taskId", id},
                                         {"downloadedBytes", mark},
                                         {"speed", static_cast<std::int64_t>(round)},
                                         {"progress", static_cast<double>(round % 100) / 100.0},
                                         {"totalBytes", 2 * kRoundMarkBase}});
        }
        return "data: " + json::serialize(json::object{{"type", "task.progress"}, {"items", std::move(items)}}) + "\n\n";
    }
};

void BM_RemoteProgressBesideEngineProgress(benchmark::State& state) {
    ProgressBench bench;
    if (!bench.failure.empty()) {
        state.SkipWithError(bench.failure.c_str());
        return;
    }
    std::vector<double> engine_rates;
    std::vector<double> remote_rates;
    std::size_t engine_missing = 0;
    std::size_t remote_missing = 0;
    for (auto _ : state) {
        auto engine = bench.engine_bursts();
        auto remote = bench.remote_bursts();
        for (const auto* phase : {&engine, &remote}) {
            if (!phase->failure.empty()) state.SkipWithError(phase->failure.c_str());
        }
        if (!engine.failure.empty() || !remote.failure.empty()) break;
        engine_rates.insert(engine_rates.end(), engine.rates.begin(), engine.rates.end());
        remote_rates.insert(remote_rates.end(), remote.rates.begin(), remote.rates.end());
        engine_missing += engine.frames_missing;
        remote_missing += remote.frames_missing;
        // The time of one remote round at the median rate.
        const double remote_median = median(remote.rates);
        state.SetIterationTime(remote_median > 0 ? 1.0 / remote_median : 0);
    }
    const double engine_rate = median(engine_rates);
    const double remote_rate = median(remote_rates);
    const auto [gap_closed, other_lost] = bench.closed_clients();
    state.counters["engine_rounds_per_s"] = engine_rate;
    state.counters["remote_rounds_per_s"] = remote_rate;
    state.counters["remote_to_engine"] = engine_rate > 0 ? remote_rate / engine_rate : 0;
    state.counters["closed_4009"] = static_cast<double>(gap_closed);
    state.counters["clients_lost"] = static_cast<double>(other_lost);
    state.counters["engine_frames_missing"] = static_cast<double>(engine_missing);
    state.counters["remote_frames_missing"] = static_cast<double>(remote_missing);
    char label[160];
    std::snprintf(label, sizeof label, "remote/engine %.2f (aim >= 0.25: %s); clients closed with 4009: %zu",
                  engine_rate > 0 ? remote_rate / engine_rate : 0.0,
                  engine_rate > 0 && remote_rate >= engine_rate / 4 ? "met" : "missed", gap_closed);
    state.SetLabel(label);
}

BENCHMARK(BM_RemoteProgressBesideEngineProgress)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
