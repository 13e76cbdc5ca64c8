// progress_fanout_bench.cpp: engine progress fanned out to many /rpc subscribers of a running tray
// agent. The stand-in engine runs 1,000 transfers and reports each one's progress 4 or 8 times a
// second, once per tick of 250 or 125 ms: a task's reports are spread in time as a real engine's
// are, not sent back to back, where the agent keeps only the newest of a task's pending reports for
// a subscriber. 10 or 100 subscribers only read. Over a measured window each case gives what the
// engine offered (progress events a second), what the subscribers received (the slowest, the
// median), the engine links dropped because the agent fell behind ("link fell behind the event
// stream; dropping it" in the engine's log) and the agent's CPU seconds per second.
// BENCH_SERVER_CPUS and BENCH_ENGINE_CPUS (taskset lists such as "2-5") pin the agent and the
// engine; BENCH_CLIENT_CPUS the subscribers. FANOUT_SECONDS is the window (12), FANOUT_WARM_UP
// the seconds before it (3).
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent_dirs.hpp"

namespace {

namespace json = boost::json;
using namespace quorvale::e2e;
using quorvale::agent::gateway::testing::Received;
using quorvale::agent::gateway::testing::WsTestClient;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTasks = 1000;
constexpr std::string_view kLinkDrop = "link fell behind the event stream; dropping it";

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text == nullptr || *text == '\0' ? fallback : std::strtol(text, nullptr, 10);
}

// The processors of a taskset list in the environment variable `name`, or nothing when unset.
std::optional<cpu_set_t> fanout_cpus(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto dash = item.find('-');
        const int first = std::stoi(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    }
    return cpus;
}

// Pins every thread of process `pid` (those it starts later inherit it from the thread that starts them).
void pin_process(pid_t pid, const char* variable) {
    const auto cpus = fanout_cpus(variable);
    if (!cpus || pid <= 0) return;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof(cpu_set_t), &*cpus);
    }
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// One subscriber that only reads, on a thread of its own, counting the progress events it gets.
class FanoutReader {
public:
    explicit FanoutReader(std::unique_ptr<WsTestClient> client) : client_(std::move(client)) {
        client_->read_step = std::chrono::seconds(3600);
        thread_ = std::thread([this] { read_all(); });
    }
    ~FanoutReader() {
        if (thread_.joinable()) thread_.join();
    }
    FanoutReader(const FanoutReader&) = delete;
    FanoutReader& operator=(const FanoutReader&) = delete;

    std::uint64_t progress() const { return progress_.load(); }
    bool gone() const { return gone_.load(); }

private:
    void read_all() {
        for (;;) {
            Received received = client_->read();
            if (received.kind != Received::Kind::text) break;
            // The event's type comes early in every notification; the rest is not read.
            if (std::string_view(received.text).substr(0, 512).find("\"taskProgress\"") != std::string_view::npos) {
                progress_.fetch_add(1);
            }
        }
        gone_.store(true);
    }

    std::unique_ptr<WsTestClient> client_;
    std::atomic<std::uint64_t> progress_{0};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

struct FanoutFigures {
    double offered = 0;        // progress events a second the engine sent
    double slowest = 0;        // events a second the slowest subscriber received
    double median = 0;         // the median subscriber's
    std::size_t link_drops = 0;
    double cpu = 0;            // agent CPU seconds a second
    std::size_t subscribers_lost = 0;
    std::string failure;
};

class FanoutRun {
public:
    FanoutRun(std::size_t rounds_per_second, std::size_t subscribers) {
        offered_ = static_cast<double>(rounds_per_second * kTasks);
        const auto scenario = dirs_.agent_data.path() / "scenario.json";
        // A day-long transfer never finishes within the run.
        std::ofstream(scenario) << json::serialize(
            json::object{{"transferMs", 86'400'000}, {"progressRounds", 1}, {"tickMs", 1000 / rounds_per_second}});
        auto env = dirs_.env();
        env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
        // What a user runs: debug lines would measure the log file.
        env["QUORVALE_LOG_LEVEL"] = "info";
        agent_ = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
        auto control = dirs_.holding_client();
        if (!control || !until([&] { return engine_linked(*control); })) {
            failure = "the agent did not come up on its engine";
            return;
        }
        pin_process(agent_->pid(), "BENCH_SERVER_CPUS");
        pin_process(find_engine(dirs_.engine_data.path()), "BENCH_ENGINE_CPUS");
        for (std::size_t i = 0; i < kTasks; ++i) {
            json::object request{{"url", "https://files.example/fanout/part-" + std::to_string(i) + ".bin"}, {"startPaused", true}};
            const auto reply = control->call(static_cast<std::int64_t>(100 + i), "daemon.task.create",
                                             json::object{{"request", std::move(request)}});
            if (!reply.is_object() || !reply.as_object().contains("result")) {
                failure = "creating the engine's transfers failed: " + json::serialize(reply);
                return;
            }
        }
        json::object values{{"max_concurrent_tasks", std::to_string(kTasks)}};
        auto patched = control->call(5000, "daemon.config.patch", json::object{{"expectedRevision", 0}, {"values", values}});
        if (const auto* error = patched.as_object().if_contains("error")) {
            const auto* data = error->as_object().if_contains("data");
            const auto* revision = data != nullptr && data->is_object() ? data->as_object().if_contains("revision") : nullptr;
            if (revision != nullptr) {
                patched = control->call(5001, "daemon.config.patch", json::object{{"expectedRevision", *revision}, {"values", values}});
            }
        }
        if (!patched.as_object().contains("result")) {
            failure = "the engine refused the concurrency: " + json::serialize(patched);
            return;
        }
        if (const auto cpus = fanout_cpus("BENCH_CLIENT_CPUS")) ::sched_setaffinity(0, sizeof(cpu_set_t), &*cpus);
        for (std::size_t i = 0; i < subscribers; ++i) {
            auto client = dirs_.holding_client();
            if (!client) {
                failure = "a subscriber was refused";
                return;
            }
            readers_.push_back(std::make_unique<FanoutReader>(std::move(client)));
        }
        const auto resumed = control->call(6000, "daemon.task.resumeAll", json::object{});
        if (!resumed.is_object() || !resumed.as_object().contains("result")) {
            failure = "resuming the transfers failed: " + json::serialize(resumed);
            return;
        }
        // The control client reads nothing from here on: it leaves, the subscribers hold the agent.
        control.reset();
    }

    ~FanoutRun() {
        if (agent_) {
            agent_->signal(SIGTERM);
            agent_->wait_exit(kStartLimit);
        }
        readers_.clear();
    }

    FanoutFigures measure(std::chrono::seconds warm_up, std::chrono::seconds window) {
        FanoutFigures figures;
        figures.offered = offered_;
        wait(warm_up);
        const std::size_t drops_before = link_drops();
        std::vector<std::uint64_t> before;
        for (const auto& reader : readers_) before.push_back(reader->progress());
        const double cpu_before = cpu_seconds(agent_->pid());
        const auto began = SteadyClock::now();
        wait(window);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
        figures.cpu = (cpu_seconds(agent_->pid()) - cpu_before) / seconds;
        std::vector<double> rates;
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            rates.push_back(static_cast<double>(readers_[i]->progress() - before[i]) / seconds);
            if (readers_[i]->gone()) ++figures.subscribers_lost;
        }
        std::sort(rates.begin(), rates.end());
        figures.slowest = rates.empty() ? 0 : rates.front();
        figures.median = rates.empty() ? 0 : rates[rates.size() / 2];
        figures.link_drops = link_drops() - drops_before;
        return figures;
    }

    std::string failure;

private:
    std::size_t link_drops() const {
        return occurrences(read_file((dirs_.agent_dir() / "logs" / "vezazazoz.stderr.log").string()), kLinkDrop);
    }

    // Sleeps while reading the agent's standard error, so a full pipe never stops it.
    void wait(std::chrono::seconds length) {
        const auto until_time = SteadyClock::now() + length;
        while (SteadyClock::now() < until_time) (void)agent_->wait_for_stderr("\x01", std::chrono::milliseconds(50));
    }

    template <typename Done>
    bool until(Done done) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (SteadyClock::now() >= deadline) return false;
            (void)agent_->wait_for_stderr("\x01", std::chrono::milliseconds(20));
        }
        return true;
    }

    AgentDirs dirs_;
    std::unique_ptr<ChildProcess> agent_;
    std::vector<std::unique_ptr<FanoutReader>> readers_;
    double offered_ = 0;
};

void BM_ProgressFanout(benchmark::State& state) {
    const auto rounds = static_cast<std::size_t>(state.range(0));
    const auto subscribers = static_cast<std::size_t>(state.range(1));
    FanoutRun run(rounds, subscribers);
    if (!run.failure.empty()) {
        state.SkipWithError(run.failure.c_str());
        return;
    }
    FanoutFigures figures;
    const auto warm_up = std::chrono::seconds(env_number("FANOUT_WARM_UP", 3));
    const auto window = std::chrono::seconds(env_number("FANOUT_SECONDS", 12));
    for (auto _ : state) {
        figures = run.measure(warm_up, window);
        state.SetIterationTime(static_cast<double>(window.count()));
    }
    state.counters["offered_per_s"] = figures.offered;
    state.counters["slowest_per_s"] = figures.slowest;
    state.counters["median_per_s"] = figures.median;
    state.counters["slowest_to_offered"] = figures.offered > 0 ? figures.slowest / figures.offered : 0;
    state.counters["link_drops"] = static_cast<double>(figures.link_drops);
    state.counters["agent_cpu_s_per_s"] = figures.cpu;
    state.counters["subscribers_lost"] = static_cast<double>(figures.subscribers_lost);
    char label[160];
    std::snprintf(label, sizeof label, "slowest %.2fx offered (aim >= 0.95: %s), engine link drops %zu",
                  figures.offered > 0 ? figures.slowest / figures.offered : 0.0,
                  figures.offered > 0 && figures.slowest >= 0.95 * figures.offered ? "met" : "missed", figures.link_drops);
    state.SetLabel(label);
}

BENCHMARK(BM_ProgressFanout)
    ->ArgNames({"rounds_per_s", "subscribers"})
    ->Args({4, 10})
    ->Args({4, 100})
    ->Args({8, 10})
    ->Args({8, 100})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
